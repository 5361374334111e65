/*
 * Gives each DriveBackup a temporary directory that holds a repository and a user database, both
 * open for its lifetime. Folder and File set the name and hand over to Put, which stores the
 * object in the bucket and then saves the row; Delete touches the database alone. Reader opens the
 * same database file a second time, so a test can go on recording items while it reads.
 */
#pragma once

// Test support: a backed-up OneDrive written directly (a real repository and
// a real user database, no Graph): items are recorded as the backup records
// them, one object "/items/{id}:{version}" each with its Graph JSON.

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/onedrive/backup_manager.h"
#include "internal/protect/m365backup/onedrive/database.h"
#include "internal/protect/m365backup/onedrive/reader.h"
#include "internal/protect/repository/v2/repository.h"

namespace sundrel::protect::m365backup::onedrive::testing {

class StringContent : public repository::v2::Source {
 public:
  explicit StringContent(std::string s) : s_(std::move(s)) {}
  // Hands out the string once, front to back: ten bytes read through a four-byte buffer come as 4,
  // 4, 2 and then 0. pos_ stays within the size, so the subtraction cannot wrap.
  std::size_t Read(std::uint8_t* buf, std::size_t n) override {
    n = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

// Deterministic content of `size` bytes.
inline std::string Bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // The + 1 makes seed 0 start from 1; a zero state would stay zero through the shifts and xors
  // below.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

class DriveBackup {
 public:
  DriveBackup() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char t[] = "/tmp/onedrive-read-XXXXXX";
    dir_ = mkdtemp(t);
    repository::v2::RepositoryOptions o;
    o.chunker = std::make_shared<repository::v2::TieredChunkerFactory>(
        std::vector<repository::v2::ChunkerTier>{{0, 16 << 10, 64 << 10, 256 << 10}});
    repo_ = repository::v2::OpenRepository(dir_ + "/repository", o);
    db_ = Database::Open(DBPath());
  }
  // Both stores are closed before the directory that holds their files is removed.
  ~DriveBackup() {
    db_->Close();
    repo_->Close();
    std::filesystem::remove_all(dir_);
  }

  std::string DBPath() const { return dir_ + "/user-drive.db"; }
  const std::string& Dir() const { return dir_; }
  repository::v2::Bucket Bucket() { return repo_->GetOrCreateBucket("/users/u1/drive"); }
  Database& DB() { return *db_; }
  std::unique_ptr<BackupReader> Reader(BackupReaderOptions o = {}) {
    return OpenBackupReader(DBPath(), Bucket(), std::move(o));
  }

  // Records the item in `version` with `metadata` (its Graph JSON; "id",
  // "name" and "parentReference" are filled in when missing).
  void Put(const std::string& id, const std::string& parent, std::uint64_t version, ItemType type,
           nlohmann::json metadata, const std::string& content = "",
           ChangeType change = ChangeType::kAdded) {
    if (!metadata.contains("id")) metadata["id"] = id;
    // An empty object rather than null: the reader takes a null facet for a missing one, and the
    // item would not count as a file.
    if (type == ItemType::kFile && !metadata.contains("file")) metadata["file"] = nlohmann::json::object();
    if (type == ItemType::kFolder && !metadata.contains("folder")) metadata["folder"] = {{"childCount", 0}};
    if (type == ItemType::kOneNote && !metadata.contains("package")) metadata["package"] = {{"type", "oneNote"}};
    StringContent src(content);
    // The object goes in before the row, so a row saved here has its object already.
    Bucket().Store({}, ObjectName(id, version), metadata.dump(), &src);
    // These tags are made from the id, while ItemDetail takes its tags from the JSON; a test that
    // checks them there sets "eTag" in the metadata.
    db_->SaveItem({id, "e-" + id, "c-" + id, version},
                  {id, version, static_cast<std::int64_t>(change), parent,
                   static_cast<std::int64_t>(content.size()), static_cast<std::int64_t>(type)});
  }
  void Folder(const std::string& id, const std::string& parent, const std::string& name, std::uint64_t v = 1,
              nlohmann::json extra = nlohmann::json::object()) {
    extra["name"] = name;
    Put(id, parent, v, ItemType::kFolder, extra);
  }
  void File(const std::string& id, const std::string& parent, const std::string& name, const std::string& content,
            std::uint64_t v = 1, nlohmann::json extra = nlohmann::json::object()) {
    extra["name"] = name;
    Put(id, parent, v, ItemType::kFile, extra, content);
  }
  // Stores no object, since the reader answers for a deletion from its row alone.
  void Delete(const std::string& id, const std::string& parent, std::uint64_t v) {
    db_->DeleteItem(id, {id, v, static_cast<std::int64_t>(ChangeType::kDeleted), parent, 0, 0});
  }

 private:
  std::string dir_;
  std::unique_ptr<repository::v2::Repository> repo_;
  std::unique_ptr<Database> db_;
};

}  // namespace sundrel::protect::m365backup::onedrive::testing
