/*
 * Checks the mapping from exit code, error output and transport to a typed error, and the way back
 * from an error's text to its fields. The errors are built directly from sample strings, so no
 * rsync is run. The table pins which phrase wins when several could apply, and the second test
 * wraps errors to show that lookups follow the cause chain.
 */
#include "internal/rsyncclient/errors.h"

#include <gtest/gtest.h>

namespace sundrel::rsyncclient {
namespace {

TEST(ClassifyExit, Table) {
  struct Case {
    int code;
    const char* err;
    const char* transport;
    std::string_view want_code;  // empty: a plain error
    const char* text_has;
  };
  // Several rows differ in one input only. The "rather than greeting" text is a login failure for
  // the empty transport, which means ssh, and a connection failure for "daemon"; adding
  // "Connection refused" makes it a connection failure over ssh too.
  const std::vector<Case> cases = {
      {3, "rsync: change_dir \"/x\" failed: No such file or directory", "", kSrcNotFoundErrorCode, "source not found"},
      {3, "Permission denied, please try again.", "", kAuthErrorCode, "rsync auth failed: "},
      {3, "something else", "", "", "rsync/sshpass error (exit code 3): something else"},
      {5, "@ERROR: auth failed on module media", "daemon", kAuthErrorCode, "auth failed"},
      {5, "@ERROR: Unknown module 'nope'", "daemon", kSrcNotFoundErrorCode, "Unknown module"},
      {5, "@ERROR: chdir failed", "daemon", kSrcLockedErrorCode, "chdir failed"},
      {5, "Host key verification failed.", "ssh", kConnErrorCode, "host key verification failed: Host key"},
      {5, "rsync: did not see server greeting", "ssh", kAuthErrorCode, ""},
      {5, "rsync: server sent \"SSH-2.0\" rather than greeting", "", kAuthErrorCode, ""},
      {5, "rsync: server sent \"SSH-2.0\" rather than greeting", "daemon", kConnErrorCode, ""},
      {5, "rather than greeting; Connection refused", "ssh", kConnErrorCode, ""},
      {5, "unexpected", "daemon", kAuthErrorCode, ""},
      {6, "oops", "ssh", kConnErrorCode, "host key verification failed: oops"},
      {10, "rsync: failed to connect to x: Connection refused", "daemon", kConnErrorCode, ""},
      {30, "timeout", "daemon", kConnErrorCode, ""},
      {35, "timeout", "daemon", kConnErrorCode, ""},
      {23, "write failed: No space left on device (28)", "", kDiskFullErrorCode, "rsync disk full: "},
      {23, "Disk quota exceeded", "", kDiskFullErrorCode, ""},
      {23, "rsync: change_dir \"/x\" failed: Permission denied (13)", "", kSrcLockedErrorCode, ""},
      {23, "rsync: link_stat \".\" failed: Permission denied", "", kSrcLockedErrorCode, ""},
      {23, "rsync: change_dir \"/x\" failed: No such file or directory (2)", "", kSrcNotFoundErrorCode, ""},
      {23, "some files vanished", "", kPartialTransferErrorCode, "rsync partial transfer (exit code 23): "},
      {24, "", "", kPartialTransferErrorCode, "exit code 24"},
      {255, "ssh: connect to host x port 22: Connection refused\npassword", "ssh", kConnErrorCode, ""},
      {255, "Permission denied (publickey,password).", "ssh", kAuthErrorCode, ""},
      {255, "Connection closed by remote host", "ssh", kConnErrorCode, ""},
      {-1, "", "", "", "rsync failed (exit code -1): "},
      {12, "No space left on device", "", kDiskFullErrorCode, ""},
      {12, "protocol data stream error", "", "", "rsync failed (exit code 12): protocol data stream error"},
  };
  for (const auto& c : cases) {
    const auto e = ClassifyExit(c.code, c.err, c.transport);
    // An unclassified failure must carry no code at all, so that a lookup by code cannot find it.
    if (c.want_code.empty()) {
      EXPECT_TRUE(e.code().empty()) << c.code << " " << c.err << ": " << e.code();
    } else {
      EXPECT_EQ(e.code(), c.want_code) << c.code << " " << c.err;
    }
    // An empty `text_has` matches any message, so those rows check the code alone.
    EXPECT_NE(std::string(e.what()).find(c.text_has), std::string::npos) << e.what();
  }
}

TEST(TypedErrors, FieldsSurviveWrapping) {
  // The outer error has no code of its own, so finding the fields means stepping down to its
  // cause.
  const auto e = vask::errors::Error("list modules", ConnError("protocol mismatch: port 22 runs ssh, not daemon",
                                                               "ssh", 22));
  EXPECT_STREQ(e.what(),
               "list modules: rsync connection failed: protocol mismatch: port 22 runs ssh, not daemon (detected ssh "
               "on port 22)");
  const auto f = FindConnError(e);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->stderr_text, "protocol mismatch: port 22 runs ssh, not daemon");
  EXPECT_EQ(f->detected_transport, "ssh");
  EXPECT_EQ(f->detected_port, 22);
  // Without a detected transport no suffix is written, and the lookup still succeeds, with that
  // field empty.
  const auto plain = FindConnError(ConnError("refused"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->detected_transport, "");
  EXPECT_STREQ(ConnError("refused").what(), "rsync connection failed: refused");

  EXPECT_TRUE(IsExplicitAuthError(vask::errors::Error("x", AuthError("Permission denied, please try again."))));
  // The login error here lacks the exact phrase, while the next line has the phrase under another
  // code; both must be rejected.
  EXPECT_FALSE(IsExplicitAuthError(AuthError("@ERROR: auth failed on module media")));
  EXPECT_FALSE(IsExplicitAuthError(ConnError("Permission denied")));
  // The kept output itself contains a colon, which shows that the cut is made after the exit code
  // and not at the last separator.
  EXPECT_EQ(StderrOf(PartialTransferError(23, "a: b"), kPartialTransferErrorCode), "a: b");
  // The quote, the backslash and the newline each come back as a two-character escape, inside
  // added quotes.
  EXPECT_EQ(Quote("a\"b\\c\n"), R"("a\"b\\c\n")");
}

}  // namespace
}  // namespace sundrel::rsyncclient
