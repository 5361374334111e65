#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/errors.h"
#include "internal/api/shared/legacy_event_recorder.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/model/combined_error.h"
#include "proto/sysevent/activity_userAndDriveManagement.pb.h"
#include "vask/database/database.h"
#include "vask/database/db.h"
#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::shareddrivemgmt {
namespace {

using nlohmann::json;
namespace srv = vask::http::server;

TEST(BindCreateSharedDriveReqTest, AppliesTheBodyRules) {
  struct Case {
    const char* what;
    std::string body;
    bool ok;
  };
  const std::string members = R"("members": [{"id": "3c6e0b8a-9c2f-4d1e-8a7b-5f4e3d2c1b0a", "role": "editor"}])";
  const Case cases[] = {
      {"complete", R"({"name": "team", "quota": 5, "storagePoolId": "p", )" + members + "}", true},
      {"no limit", R"({"name": "team", "quota": -1, "storagePoolId": "p", "members": []})", true},
      {"keys in other case", R"({"NAME": "team", "Quota": 5, "storagepoolid": "p", "Members": []})", true},
      {"quota 0", R"({"name": "team", "quota": 0, "storagePoolId": "p", "members": []})", false},
      {"quota missing", R"({"name": "team", "storagePoolId": "p", "members": []})", false},
      {"quota -2", R"({"name": "team", "quota": -2, "storagePoolId": "p", "members": []})", false},
      {"members missing", R"({"name": "team", "quota": 5, "storagePoolId": "p"})", false},
      {"members null", R"({"name": "team", "quota": 5, "storagePoolId": "p", "members": null})", false},
      {"name blank", R"({"name": " \t ", "quota": 5, "storagePoolId": "p", "members": []})", false},
      {"name missing", R"({"quota": 5, "storagePoolId": "p", "members": []})", false},
      {"pool blank", R"({"name": "team", "quota": 5, "storagePoolId": "  ", "members": []})", false},
      {"pool missing", R"({"name": "team", "quota": 5, "members": []})", false},
      {"member id not a uuid", R"({"name": "team", "quota": 5, "storagePoolId": "p", "members": [{"id": "x"}]})",
       false},
      {"not json", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.ok) {
      EXPECT_NO_THROW(BindCreateSharedDriveReq(c.body));
    } else {
      EXPECT_ANY_THROW(BindCreateSharedDriveReq(c.body));
    }
  }
  auto req = BindCreateSharedDriveReq(R"({"name": "team", "quota": 5, "storagePoolId": "p", )" + members + "}");
  ASSERT_TRUE(req.members.has_value());
  ASSERT_EQ(req.members->size(), 1u);
  EXPECT_EQ(req.members->front().role, "editor");
  EXPECT_EQ(req.members->front().id.String(), "3c6e0b8a-9c2f-4d1e-8a7b-5f4e3d2c1b0a");
}

class NameCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() / ("sdmgmt-blacklist-" + std::to_string(::getpid()));
    std::ofstream(path_) << "Thumbs.db\nrecycle\n";
    checkers_ = strchecker::NewCheckerFactory(strchecker::NewBlackListChecker(path_.string()));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::filesystem::path path_;
  std::shared_ptr<strchecker::CheckerFactory> checkers_;
};

TEST_F(NameCheckTest, RefusesTheNamesOfTheTable) {
  const std::pair<std::string, bool> cases[] = {
      {"team", true},
      {"Team_2024.docs", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a b", false},
      {"a-b", false},
      {"a..b", false},
      {".hidden", false},
      {"a/b", false},
      {"a?b", false},
      {"thumbs.DB", false},
      {"RECYCLE", false},
  };
  for (const auto& [name, ok] : cases) {
    SCOPED_TRACE(name);
    if (ok) {
      EXPECT_NO_THROW(CheckSharedDriveName(*checkers_, name));
      continue;
    }
    try {
      CheckSharedDriveName(*checkers_, name);
      ADD_FAILURE() << "accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has(frame::kErrInvalidName)) << e.what();
    }
  }
}

TEST(NameCheckFailureTest, PassesAFailingCheckerUnchanged) {
  class NoCheckers : public strchecker::CheckerFactory {
   public:
    std::shared_ptr<strchecker::Checker> Get(std::string_view) const override {
      throw vask::errors::Invalid("checker not supported", std::string(strchecker::kErrCheckerNotSupported));
    }
  };
  try {
    CheckSharedDriveName(NoCheckers(), "team");
    ADD_FAILURE() << "accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_TRUE(e.Has(strchecker::kErrCheckerNotSupported));
    EXPECT_FALSE(e.Has(frame::kErrInvalidName));
  }
}

TEST(EncryptionTokenTest, CutsTheExactBearerPrefix) {
  const std::pair<const char*, const char*> cases[] = {
      {"Bearer abc", "abc"}, {"Bearer ", ""}, {"bearer abc", "bearer abc"}, {"abc", "abc"}, {"", ""},
      {"Bearer", "Bearer"},
  };
  for (const auto& [header, token] : cases) EXPECT_EQ(EncryptionToken(header), token) << header;
}

struct Answer {
  int status = 0;
  json body;
};

template <class Send>
Answer AnswerOf(Send&& send, const std::exception& err) {
  auto req = srv::testing::NewRequest("POST", "/api/v1/shared");
  srv::testing::ResponseRecorder rec;
  vask::http::router::Context c(req, rec);
  send(c, err);
  return {rec.Code(), json::parse(rec.Body())};
}

TEST(SendSharedDriveErrorTest, AnswersByTheErrorChain) {
  using vask::errors::Error;
  using vask::errors::Kind;
  struct Case {
    const char* what;
    Error err;
    int status;
    std::string msg;
    std::string metadata_error;  // "" for none
  };
  const Error conflict(Kind::kConflict, "name conflict", "name conflict");
  const Error not_ready(Kind::kConflict, "storage pool not ready", "storage pool not ready");
  const Error wrapped_conflict("created shared drive db record err", conflict);
  const Error not_found = vask::errors::NotFound("Resource Not Found", std::string(vask::database::kErrResourceNotFound));
  const Error record_missing("deleted shared drive db record err", vask::database::RecordNotFound());
  const Error wrapped_not_ready("create shared drive err", not_ready);
  const Case cases[] = {
      {"body", frame::ErrInvalidRequestBody(), 400, "Bad Request", "invalid request body"},
      {"name", frame::ErrInvalidName(), 400, "Bad Request", "invalid name"},
      {"conflict, wrapped", wrapped_conflict, 400, "Bad Request", wrapped_conflict.what()},
      {"groups", frame::ErrInvalidGroupIDs(), 400, "Bad Request", "invalid group ids"},
      {"property", frame::WrapSuffix(frame::ErrInvalidProperty(), "unknown record size value: 3K"), 400,
       "Bad Request", "invalid property: unknown record size value: 3K"},
      {"prohibited", frame::ErrProhibited(), 403, "Forbidden", ""},
      {"owner only", frame::WrapSuffix(frame::ErrNoPermission(), "operation is restricted to owner only"), 403,
       "Forbidden", ""},
      {"not found", not_found, 404, "Resource Not Found", ""},
      {"record missing", record_missing, 404, record_missing.what(), ""},
      {"pool not ready", wrapped_not_ready, 403, wrapped_not_ready.what(), ""},
      {"anything else", vask::errors::Internal("zdc quota set err: boom"), 500, "Internal Server Error",
       "zdc quota set err: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = AnswerOf(SendSharedDriveError, c.err);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body["type"], "single");
    EXPECT_EQ(a.body["err"]["msg"], c.msg);
    if (c.metadata_error.empty()) {
      EXPECT_TRUE(a.body["err"]["metadata"].is_null()) << a.body.dump();
    } else {
      EXPECT_EQ(a.body["err"]["metadata"]["error"], c.metadata_error);
    }
  }
}

TEST(SendSharedDriveErrorTest, HandsEncryptionErrorsToTheEncryptionAnswers) {
  model::CombinedError invalid_token({frame::ErrDriveSecurityEncryption(), frame::ErrInvalidEncryptionToken()});
  auto a = AnswerOf(SendSharedDriveError, invalid_token);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body["err"]["msg"], "drive security: encryption; invalid encryption token");

  // Nothing else of the encryption layer exists yet: its text stays hidden.
  model::CombinedError other({vask::errors::Internal("key store broken"), frame::ErrDriveSecurityEncryption()});
  a = AnswerOf(SendSharedDriveError, other);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body["err"]["metadata"]["error"], "internal error");
}

TEST(GetUserNameRolesTest, NamesMembersInMemberOrder) {
  model::NosUser ada;
  ada.id = model::Uuid::NewRandom();
  ada.first_name = "Ada";
  ada.last_name = "Lovelace";
  std::map<model::Uuid, model::NosUser> users{{ada.id, ada}};
  model::Member absent, known;
  absent.user.basic.id = model::Uuid::NewRandom();
  absent.role = "viewer";
  known.user.basic.id = ada.id;
  known.role = "editor";
  auto roles = GetUserNameRoles(users, {absent, known});
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0].user_id, absent.user.basic.id);
  EXPECT_EQ(roles[0].user_name, "");
  EXPECT_EQ(roles[0].role, "viewer");
  EXPECT_EQ(roles[1].user_name, "Ada Lovelace");
  EXPECT_EQ(roles[1].role, "editor");
}

// An event service that is up from the start and keeps the type of every
// message.
class KeptMessages : public eventcenter::EventService {
 public:
  bool Initialized() const override { return true; }
  void Report(std::unique_ptr<google::protobuf::Message> message) override {
    if (!message) return;
    std::lock_guard lock(mu_);
    names_.push_back(message->GetDescriptor()->name());
  }
  std::vector<std::string> Names() const {
    std::lock_guard lock(mu_);
    return names_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> names_;
};

bool Eventually(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

TEST(PermissionEventsTest, ReportsEachChangeOfRoleOnce) {
  auto u = [](int n) {
    return model::Uuid::MustParse(fmt::format("00000000-0000-4000-8000-0000000000{:02d}", n));
  };
  struct Case {
    const char* what;
    std::vector<UserNameRole> olds, news;
    int revoked, updated;
  };
  const Case cases[] = {
      {"added", {}, {{u(1), "a", "editor"}, {u(2), "b", "viewer"}}, 0, 2},
      {"removed", {{u(1), "a", "editor"}}, {}, 1, 0},
      {"same role", {{u(1), "a", "editor"}}, {{u(1), "a", "editor"}}, 0, 0},
      {"changed role", {{u(1), "a", "editor"}}, {{u(1), "a", "viewer"}}, 1, 1},
      {"later entry wins", {{u(1), "a", "viewer"}}, {{u(1), "a", "editor"}, {u(1), "a", "viewer"}}, 0, 0},
      {"mixed", {{u(1), "a", "editor"}, {u(2), "b", "viewer"}}, {{u(2), "b", "admin"}, {u(3), "c", "viewer"}}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto service = std::make_shared<KeptMessages>();
    auto center = std::make_shared<eventcenter::EventCenter>(service);
    auto legacy = std::make_shared<shared::testing::LegacyEventRecorder>();
    auto legacy_handle = center->Attach(legacy);
    vask::logger::testing::LogCapture log;
    auto handler = std::make_shared<SharedDriveMgmtAPIHandler>(Deps{.log = log.Logger(), .events = center});
    model::SharedDrive drive;
    drive.basic.id = model::Uuid::NewRandom();
    drive.name = "team";
    model::NosUser admin;
    admin.first_name = "Boss";
    handler->ReportSharedDrivePermissionEvents(c.olds, c.news, admin, drive);

    const std::size_t total = c.revoked + c.updated;
    ASSERT_TRUE(Eventually([&] { return legacy->All().size() >= total && service->Names().size() >= total; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int revoked = 0, updated = 0, revoked_msgs = 0, updated_msgs = 0;
    for (const auto& e : legacy->All()) {
      revoked += e.type == "sharedDrivePermissionDeleted";
      updated += e.type == "sharedDrivePermissionAdded";
    }
    for (const auto& n : service->Names()) {
      revoked_msgs += n == "SharedDrivePermissionRevokedV1";
      updated_msgs += n == "SharedDrivePermissionUpdatedV1";
    }
    EXPECT_EQ(legacy->All().size(), total);
    EXPECT_EQ(revoked, c.revoked);
    EXPECT_EQ(updated, c.updated);
    EXPECT_EQ(revoked_msgs, c.revoked);
    EXPECT_EQ(updated_msgs, c.updated);
  }
}

}  // namespace
}  // namespace sundrel::api::shareddrivemgmt
