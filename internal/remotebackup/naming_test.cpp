/*
 * Compares destination folder names with exact expected strings, needing neither disk nor
 * database. The first test runs the whole path from stored folder to final folder for several
 * remote types, the others take placeholder resolution and name cleaning by themselves.
 */
#include "internal/remotebackup/naming.h"

#include <gtest/gtest.h>

namespace sundrel::remotebackup {
namespace {

TEST(Naming, FinalDestinations) {
  struct Case {
    const char* type;
    const char* stored;
    const char* task;
    const char* console;
    const char* want;
  };
  // "bucket1/Sundrel_" leaves no name after its prefix, so "Office" is used, while "bucket1/x/y"
  // turns its rest into "x_y" in the last element only.
  const std::vector<Case> cases = {
      {"smb", "backups/Sundrel_{consoleName}", "Daily", "Office", "backups/Sundrel_Office/Office_Daily"},
      {"s3", "bucket1/Sundrel_Lab", "Daily", "Office", "bucket1/Sundrel_Lab/Lab_Daily"},
      {"s3", "bucket1", "Daily", "Office", "bucket1/Office_Daily"},
      {"b2", "bucket1/", "Daily", "Office", "bucket1/Office_Daily"},
      {"wasabi", "bucket1/Sundrel_", "Daily", "Office", "bucket1/Sundrel_/Office_Daily"},
      {"s3", "bucket1/x/y", "Daily", "Office", "bucket1/x/y/x_y_Daily"},
      {"local", "Sundrel_{consoleName}", "Daily", "Office", "Sundrel_Office/Office_Daily"},
      {"local", "a/Sundrel_{consoleName}/b", "Daily", "Office", "a/Sundrel_{consoleName}/b/Office_Daily"},
      {"smb", "d", "a/b:c", "N", "d/N_a_b_c"},
      {"smb", "d", "x\ty\n", "N", "d/N_xy"},
      // The folders of an OAuth2 drive are relative to its root.
      {"googleDrive", "/folder", "Daily", "Office", "folder/Office_Daily"},
      {"dropbox", "//a/b/", "Daily", "Office", "a/b/Office_Daily"},
      {"oneDrive", "/", "Daily", "Office", "Office_Daily"},
      {"oneDrive", "folder", "Daily", "Office", "folder/Office_Daily"},
  };
  for (const auto& c : cases) {
    // The task comes before the stored folder in this call, unlike in the table.
    EXPECT_EQ(GenFinalDestinationDir(c.type, c.task, c.stored, c.console), c.want) << c.stored << " " << c.task;
  }
}

TEST(Naming, ConsoleNameStaysOneElement) {
  // The dots may stay: without slashes "x_.._.._d2" is an ordinary name.
  EXPECT_EQ(ResolveDestinationDir("drive1/Sundrel_{consoleName}", "x/../../d2"), "drive1/Sundrel_x_.._.._d2");
  EXPECT_EQ(ResolveDestinationDir("drive1/Sundrel_{consoleName}", "a\\b"), "drive1/Sundrel_a_b");
  EXPECT_EQ(ResolveDestinationDir("Sundrel_{consoleName}", "Büro 1"), "Sundrel_Büro 1");
  // A folder stored with an actual name does not follow a rename.
  EXPECT_EQ(ResolveDestinationDir("drive1/Sundrel_Old", "New"), "drive1/Sundrel_Old");
}

TEST(Naming, SafeFilename) {
  EXPECT_EQ(SafeFilename("a/b:c?"), "a_b_c_");
  EXPECT_EQ(SafeFilename("x\ty"), "xy");
  EXPECT_EQ(SafeFilename("!\"*/:<>?\\|"), "__________");
  EXPECT_EQ(SafeFilename("Fotos Überall 写真 ☀ é"), "Fotos Überall 写真 ☀ é");
  // Both stray bytes go, and so does U+FFFD although it is validly encoded; only "ok" and the
  // replaced "!" remain.
  EXPECT_EQ(SafeFilename(std::string("ok\xff\xfe", 4) + "\xef\xbf\xbd" + "!"), "ok_");
  EXPECT_EQ(SafeFilename("a\u200bb"), "ab");  // a format character is not graphic
}

}  // namespace
}  // namespace sundrel::remotebackup
