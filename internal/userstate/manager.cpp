#include "internal/userstate/manager.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/model/uuid/uuid.h"
#include "internal/userstate/errors.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::userstate {

namespace db = vask::database;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

Error InvalidRequest(std::string_view why) {
  return Error(Kind::kInvalid, fmt::format("{}: {}", kErrInvalidRequest, why), std::string(kErrInvalidRequest));
}

std::string UserIdOf(std::string_view user_id) {
  auto id = model::Uuid::Parse(user_id);
  if (!id) throw Error(Kind::kInvalid, fmt::format("invalid user id: invalid UUID length: {}", user_id.size()));
  return id->String();
}

UserState FromRow(const db::Row& row) {
  UserState s;
  s.user_id = row.Get<std::string>("user_id");
  s.key = row.Get<std::string>("key");
  s.value = row.Get<std::string>("value");
  s.created_at = row.Get<db::TimePoint>("created_at");
  s.updated_at = row.Get<db::TimePoint>("updated_at");
  return s;
}

constexpr char kColumns[] = "user_id, key, value::text AS value, created_at, updated_at";

}  // namespace

Manager::Manager(std::shared_ptr<db::DB> db, std::shared_ptr<vask::logger::Logger> logger)
    : db_(std::move(db)), logger_(std::move(logger)) {}

UserState Manager::Get(const vask::ctx::Context& ctx, std::string_view user_id, std::string_view key) const {
  std::string uid = UserIdOf(user_id);
  auto row = db_->WithContext(ctx).QueryRow(
      fmt::format("SELECT {} FROM user_states WHERE user_id = $1 AND key = $2 LIMIT 1", kColumns), {uid, key});
  if (!row) {
    throw Error(Kind::kNotFound, std::string(kErrStateNotFound), db::RecordNotFound(), std::string(kErrStateNotFound));
  }
  return FromRow(*row);
}

std::vector<UserState> Manager::GetAll(const vask::ctx::Context& ctx, std::string_view user_id) const {
  std::string uid = UserIdOf(user_id);
  std::vector<UserState> out;
  for (const db::Row& row : db_->WithContext(ctx).Query(
           fmt::format("SELECT {} FROM user_states WHERE user_id = $1 ORDER BY key", kColumns), {uid})) {
    out.push_back(FromRow(row));
  }
  return out;
}

void Manager::Set(const vask::ctx::Context& ctx, std::string_view user_id, std::string_view key,
                  std::string_view value) const {
  if (key.empty()) throw InvalidRequest("key is empty");
  if (key.size() > kMaxKeyBytes) throw InvalidRequest("key too long");
  if (value.empty()) throw InvalidRequest("value is empty");
  if (value.size() > kMaxValueBytes) throw InvalidRequest("value too long");
  if (!nlohmann::json::accept(value)) throw InvalidRequest("invalid JSON");
  std::string uid = UserIdOf(user_id);

  db_->WithContext(ctx).Transaction([&](db::Executor& tx) {
    // One user's sets take turns, so the count below stays true until the
    // insert commits.
    tx.Exec("SELECT pg_advisory_xact_lock(hashtextextended('user_states:' || $1, 0))", {uid});
    std::optional<db::Row> existing;
    try {
      existing = tx.QueryRow("SELECT 1 FROM user_states WHERE user_id = $1 AND key = $2", {uid, key});
    } catch (const std::exception& e) {
      throw Error("failed to check existing state", e);
    }
    if (existing) {
      try {
        tx.Exec("UPDATE user_states SET value = $3::jsonb, updated_at = now() WHERE user_id = $1 AND key = $2",
                {uid, key, value});
      } catch (const std::exception& e) {
        throw Error("failed to update state", e);
      }
      return;
    }
    std::int64_t count = 0;
    try {
      count = tx.MustQueryRow("SELECT count(*) AS n FROM user_states WHERE user_id = $1", {uid}).Get<std::int64_t>("n");
    } catch (const std::exception& e) {
      throw Error("failed to count user states", e);
    }
    if (count >= static_cast<std::int64_t>(kMaxKeysPerUser)) {
      throw InvalidRequest(fmt::format("too many keys (max {} per user)", kMaxKeysPerUser));
    }
    try {
      tx.Exec(
          "INSERT INTO user_states (user_id, key, value, created_at, updated_at) VALUES ($1, $2, $3::jsonb, now(), now()) "
          "ON CONFLICT (user_id, key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()",
          {uid, key, value});
    } catch (const std::exception& e) {
      throw Error("failed to create state", e);
    }
  });
}

void Manager::Delete(const vask::ctx::Context& ctx, std::string_view user_id, std::string_view key) const {
  std::string uid = UserIdOf(user_id);
  db_->WithContext(ctx).Exec("DELETE FROM user_states WHERE user_id = $1 AND key = $2", {uid, key});
}

void Manager::DeleteAll(const vask::ctx::Context& ctx, std::string_view user_id) const {
  std::string uid = UserIdOf(user_id);
  db_->WithContext(ctx).Exec("DELETE FROM user_states WHERE user_id = $1", {uid});
}

}  // namespace sundrel::userstate
