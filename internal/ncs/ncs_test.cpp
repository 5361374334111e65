/*
 * Checks how errors are classified by code, kind, status and text, that a storage status can be
 * read back through wrapping, and that error values are told apart by their code.
 */
#include "internal/ncs/ncs.h"

#include <gtest/gtest.h>

#include "vask/errors/codes.h"

namespace sundrel::ncs {
namespace {

namespace errs = vask::errors;

TEST(IsCloudUnreachable, Table) {
  struct Case {
    const char* name;
    errs::Error err;
    bool want;
  };
  // Values appear bare and wrapped, and the status boundary is tested from both sides: 500 counts
  // as unreachable, 499 does not.
  const std::vector<Case> cases = {
      {"unreachable value", ErrUnreachable(), true},
      {"wrapped unreachable", errs::Error("upload", ErrUnreachable()), true},
      {"deadline", errs::Error(errs::Kind::kTimeout, "context deadline exceeded",
                               std::string(errs::codes::kDeadlineExceeded)), true},
      {"status 0", CloudStorageError(0, "no answer"), true},
      {"status 503 wrapped", errs::Error("list", CloudStorageError(503, "busy")), true},
      {"status 500", CloudStorageError(500, "oops"), true},
      {"status 404", CloudStorageError(404, "not found"), false},
      {"status 499", CloudStorageError(499, "closed"), false},
      {"refused", errs::Internal("dial tcp 10.0.0.1:443: connect: Connection refused"), true},
      {"reset", errs::Internal("read: connection reset by peer"), true},
      {"dns", errs::Internal("Could not resolve host: cloud.example"), true},
      {"curl connect", errs::Unavailable("GET \"http://127.0.0.1:1/b\": Couldn't connect to server"), true},
      {"curl resolve", errs::Unavailable("GET \"http://x.invalid/b\": Couldn't resolve host name"), true},
      {"quota", ErrQuotaExceeded(), false},
      {"plain", errs::Internal("permission denied"), false},
      {"account API 5xx", errs::Error("get subscription", ErrServerError()), true},
      {"account API refusal", ErrNoSubscription(), false},
  };
  // The name is printed on a mismatch, since all rows share this one line.
  for (const auto& c : cases) EXPECT_EQ(IsCloudUnreachable(c.err), c.want) << c.name;
}

TEST(CloudStorageError, StatusSurvivesWrapping) {
  // Two layers of wrapping and a message with its own colon and digit show that the number behind
  // the prefix, 502, is taken and not the 7.
  const errs::Error e = errs::Error("outer", errs::Error("inner", CloudStorageError(502, "bad gateway: 7")));
  ASSERT_TRUE(CloudStorageStatus(e).has_value());
  EXPECT_EQ(*CloudStorageStatus(e), 502);
  // The text has the right form but the error lacks the storage code, so no status may be
  // reported.
  EXPECT_FALSE(CloudStorageStatus(errs::Internal("ncs: cloud storage status 500: x")).has_value());
}

TEST(NcsValues, TextsAndIdentity) {
  // These texts double as codes, so changing one also changes what HasCode matches.
  EXPECT_STREQ(ErrQuotaExceeded().what(), "ncs: quota exceeded");
  EXPECT_STREQ(ErrNoSubscription().what(), "ncs: no subscription");
  EXPECT_STREQ(ErrSubscriptionExpired().what(), "ncs: subscription expired");
  EXPECT_STREQ(ErrDeviceSuspended().what(), "ncs: device suspended");
  // Identity is the code, not the text.
  EXPECT_FALSE(errs::HasCode(errs::Internal("ncs: quota exceeded"), kQuotaExceeded));
  // The outer error is built without a code; the match must come from the cause.
  EXPECT_TRUE(errs::HasCode(errs::Error("run", ErrQuotaExceeded()), kQuotaExceeded));
}

}  // namespace
}  // namespace sundrel::ncs
