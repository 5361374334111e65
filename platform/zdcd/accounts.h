#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sundrel::platform::zdcd {

// The system account files of one folder ("passwd", "group", "shadow"), as
// the daemon's account operations change them. Each change reads the files,
// edits them and writes them back in place, not by renaming: inside a
// sandbox the files are bind mounts over "/etc", and a renamed file would
// leave the mount showing the old one. Passwords reach the shadow file only
// hashed.
//
// Errors are vask::errors::Error: kInvalid for a user name that could not
// stand in the files, kNotFound for an unknown account, kConflict for one
// that exists already, kInternal when a file cannot be read or written.
class AccountFiles {
 public:
  explicit AccountFiles(std::string dir) : dir_(std::move(dir)) {}

  struct Account {
    std::string name;
    unsigned uid = 0;
    unsigned gid = 0;
  };

  // Adds the account with a group of its own name, a home it never logs in
  // to and the shadow entry: the hash, or locked without a password.
  Account Add(const std::string& name, const std::string& password_hash);
  // Removes the account, its own group and its group memberships.
  void Remove(const std::string& name);
  // Renames the account (and its own group); kConflict when `to` exists.
  void Rename(const std::string& from, const std::string& to);
  // Sets the shadow hash; an empty hash locks the account.
  void SetPasswordHash(const std::string& name, const std::string& hash);
  std::optional<Account> Find(const std::string& name) const;
  // The shadow hash of the account ("!" when locked).
  std::string PasswordHash(const std::string& name) const;

  const std::string& dir() const { return dir_; }

 private:
  std::vector<std::string> Read(const char* file) const;
  void Write(const char* file, const std::vector<std::string>& lines, unsigned create_mode) const;

  std::string dir_;
};

// True when each account file of `dir` is the very file of the same name in
// `copies` (a sandbox's copies bound over "/etc"): only then may a daemon
// rooted at "/" change them.
bool AccountFilesAreCopies(const std::string& dir, const std::string& copies);

// True for a name an account may have: a lower-case letter or "_" first,
// then letters, digits, "_", "-" or ".", at most 32 bytes (nothing that could
// break a line of the account files or read as an option).
bool IsAccountName(std::string_view name);

}  // namespace sundrel::platform::zdcd
