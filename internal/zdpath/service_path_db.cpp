/*
 * Resolves a drive or policy name to its storage pool id with one parameterised SELECT per lookup
 * on the shared executor. The two drive lookups pass their row through one checker that tells a
 * missing row from an empty pool, while the policy lookup reports both as having no storage pool.
 */
#include <memory>

#include "internal/zdpath/service_path.h"
#include "vask/database/db.h"

namespace sundrel::zdpath {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

class ServicePathDBImpl : public ServicePathDB {
 public:
  explicit ServicePathDBImpl(std::shared_ptr<vask::database::Executor> db) : db_(std::move(db)) {}

  std::string GetStoragePoolIDBySharedDriveName(const std::string& name) override {
    return Required(db_->QueryRow(
        "SELECT storage_pool_id FROM shared_drives WHERE name = $1 AND type = 'shared' LIMIT 1", {name}));
  }

  std::string GetStoragePoolIDByPersonalDriveUsername(const std::string& username) override {
    return Required(db_->QueryRow(
        "SELECT policies.storage_pool_id FROM policies JOIN users ON users.applied_policy_id = policies.id "
        "WHERE users.username = $1 LIMIT 1",
        {username}));
  }

  std::string GetStoragePoolIDByPolicyName(const std::string& name) override {
    // The SQL filters out rows without a pool, so an absent policy and one with an empty pool both
    // come back as no row.
    auto row = db_->QueryRow(
        "SELECT storage_pool_id FROM policies WHERE name = $1 AND storage_pool_id IS NOT NULL "
        "AND storage_pool_id <> '' LIMIT 1",
        {name});
    if (!row) throw ErrHasNoStoragePool();
    auto pool = row->Get<std::optional<std::string>>(0);
    if (!pool || pool->empty()) throw ErrHasNoStoragePool();
    return *pool;
  }

 private:
  static std::string Required(const std::optional<vask::database::Row>& row) {
    // NULL and '' both mean no pool; reading the column as optional lets NULL reach that test.
    if (!row) throw vask::database::RecordNotFound();
    auto pool = row->Get<std::optional<std::string>>(0);
    if (!pool || pool->empty()) throw ErrHasNoStoragePool();
    return *pool;
  }

  std::shared_ptr<vask::database::Executor> db_;
};

}  // namespace

std::shared_ptr<ServicePathDB> NewServicePathDB(std::shared_ptr<vask::database::Executor> db) {
  return std::make_shared<ServicePathDBImpl>(std::move(db));
}

}  // namespace sundrel::zdpath
