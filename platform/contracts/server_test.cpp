#include "platform/contracts/server.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <chrono>
#include <stop_token>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "internal/contracts/rpc.h"
#include "proto/norvi/core/cloud_proxy/v1/api.grpc.pb.h"
#include "proto/norvi/core/console/v1/api.grpc.pb.h"
#include "proto/norvi/firmware/accessory/v1/api.grpc.pb.h"
#include "proto/norvi/firmware/file_service/v1/api.grpc.pb.h"
#include "proto/norvi/firmware/storage/v1/api.grpc.pb.h"
#include "proto/norvi/firmware/storage/v2/api.grpc.pb.h"

namespace sundrel::platform::contracts {
namespace {

using namespace std::chrono_literals;
using sundrel::contracts::Call;
using sundrel::contracts::OpenStream;
using sundrel::contracts::StatusCodeOf;
namespace common_v1 = norvi::core::common::v1;

constexpr auto kWait = 5s;

class StandInServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Start();
    channel_ = grpc::CreateChannel(server_.Address(), grpc::InsecureChannelCredentials());
  }
  // Every test call gives up after a while rather than hanging the suite.
  vask::ctx::Context Ctx() const { return vask::ctx::Background().WithTimeout(10s); }

  StandIns state_;
  Server server_{state_};
  std::shared_ptr<grpc::Channel> channel_;
};

console_v1::ConsoleStatusResponse Status(console_v1::State state, console_v1::TramelSystemLogState logs) {
  console_v1::ConsoleStatusResponse s;
  s.set_state(state);
  s.mutable_tramel_info()->set_system_log_state(logs);
  return s;
}

TEST_F(StandInServer, ConsoleStatusStreamEndsAndResumesWithTheCurrentState) {
  auto stub = console_v1::ConsoleAPI::NewStub(channel_);
  state_.console_status.Set(Status(console_v1::STATE_RUNNING, console_v1::TRAMEL_SYSTEM_LOG_STATE_ENABLED));

  auto first = OpenStream(*stub, &console_v1::ConsoleAPI::Stub::ConsoleStatus, console_v1::ConsoleStatusRequest(), Ctx());
  auto got = first.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->tramel_info().system_log_state(), console_v1::TRAMEL_SYSTEM_LOG_STATE_ENABLED);

  state_.console_status.Set(Status(console_v1::STATE_UPDATING, console_v1::TRAMEL_SYSTEM_LOG_STATE_DISABLED));
  got = first.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state(), console_v1::STATE_UPDATING);

  state_.console_status.End();
  EXPECT_EQ(first.Recv(), std::nullopt);  // clean end of stream
  ASSERT_TRUE(state_.console_status.WaitOpen(0, kWait));

  auto resumed = OpenStream(*stub, &console_v1::ConsoleAPI::Stub::ConsoleStatus, console_v1::ConsoleStatusRequest(), Ctx());
  got = resumed.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state(), console_v1::STATE_UPDATING);
  EXPECT_EQ(got->tramel_info().system_log_state(), console_v1::TRAMEL_SYSTEM_LOG_STATE_DISABLED);
  EXPECT_EQ(state_.console_status.TimesOpened(), 2u);
}

TEST_F(StandInServer, StreamFailureCarriesItsStatusCode) {
  auto stub = console_v1::ConsoleAPI::NewStub(channel_);
  auto reader = OpenStream(*stub, &console_v1::ConsoleAPI::Stub::ConsoleStatus, console_v1::ConsoleStatusRequest(), Ctx());
  ASSERT_TRUE(state_.console_status.WaitOpen(1, kWait));
  state_.console_status.Fail(grpc::Status(grpc::StatusCode::UNAVAILABLE, "core restarting"));
  try {
    reader.Recv();
    FAIL() << "stream did not fail";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(StatusCodeOf(e), grpc::StatusCode::UNAVAILABLE);
    EXPECT_NE(std::string(e.what()).find("core restarting"), std::string::npos);
  }
}

TEST_F(StandInServer, StopTokenCancelsTheStream) {
  auto stub = file_service_v1::FileServiceAPI::NewStub(channel_);
  std::stop_source stop;
  auto reader = OpenStream(*stub, &file_service_v1::FileServiceAPI::Stub::FileServiceSession,
                           file_service_v1::FileServiceSessionRequest(), Ctx().WithStopToken(stop.get_token()));
  ASSERT_TRUE(state_.file_service_session.WaitOpen(1, kWait));
  std::jthread canceller([&] { stop.request_stop(); });
  try {
    reader.Recv();
    FAIL() << "cancelled stream delivered a reply";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(StatusCodeOf(e), grpc::StatusCode::CANCELLED);
  }
  EXPECT_TRUE(state_.file_service_session.WaitOpen(0, kWait));  // the server side let go too
}

TEST_F(StandInServer, ReplacingAReaderCancelsTheStreamItHeld) {
  auto stub = console_v1::ConsoleAPI::NewStub(channel_);
  state_.console_status.Set(Status(console_v1::STATE_RUNNING, console_v1::TRAMEL_SYSTEM_LOG_STATE_ENABLED));
  auto reader = OpenStream(*stub, &console_v1::ConsoleAPI::Stub::ConsoleStatus, console_v1::ConsoleStatusRequest(), Ctx());
  ASSERT_TRUE(reader.Recv());
  reader = OpenStream(*stub, &console_v1::ConsoleAPI::Stub::ConsoleStatus, console_v1::ConsoleStatusRequest(), Ctx());
  ASSERT_TRUE(reader.Recv());
  EXPECT_TRUE(state_.console_status.WaitOpen(1, kWait));
  EXPECT_EQ(state_.console_status.TimesOpened(), 2u);
}

TEST_F(StandInServer, FileServiceEventsFedWhileReconnectingAreNotLost) {
  auto stub = file_service_v1::FileServiceAPI::NewStub(channel_);
  auto event = [](const char* user, file_service_v1::VFSOperation op) {
    file_service_v1::FileServiceEventResponse r;
    auto* e = r.add_protocol_events();
    e->set_protocol(file_service_v1::PROTOCOL_SMB);
    e->mutable_samba()->set_user(user);
    e->mutable_samba()->set_operation(op);
    e->mutable_samba()->set_path("photos");
    e->mutable_samba()->set_succeeded(true);
    return r;
  };
  {
    auto reader = OpenStream(*stub, &file_service_v1::FileServiceAPI::Stub::FileServiceEvent,
                             file_service_v1::FileServiceEventRequest(), Ctx());
    ASSERT_TRUE(state_.file_service_event.WaitOpen(1, kWait));
    state_.file_service_event.Push(event("alice", file_service_v1::VFS_OPERATION_CONNECT));
    state_.file_service_event.End();
    auto got = reader.Recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->protocol_events(0).samba().user(), "alice");
    EXPECT_EQ(reader.Recv(), std::nullopt);
  }
  ASSERT_TRUE(state_.file_service_event.WaitOpen(0, kWait));
  state_.file_service_event.Push(event("bob", file_service_v1::VFS_OPERATION_UNLINK));

  auto resumed = OpenStream(*stub, &file_service_v1::FileServiceAPI::Stub::FileServiceEvent,
                            file_service_v1::FileServiceEventRequest(), Ctx());
  auto got = resumed.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->protocol_events(0).samba().user(), "bob");
  EXPECT_EQ(got->protocol_events(0).samba().operation(), file_service_v1::VFS_OPERATION_UNLINK);
  // The watcher's request carries no mask.
  ASSERT_EQ(state_.file_service_event.Requests().size(), 2u);
  EXPECT_FALSE(state_.file_service_event.Requests()[1].has_mask());
}

TEST_F(StandInServer, FileServiceSessionsAreTheCurrentList) {
  auto stub = file_service_v1::FileServiceAPI::NewStub(channel_);
  file_service_v1::FileServiceSessionResponse sessions;
  auto* s = sessions.add_protocol_sessions();
  s->set_protocol(file_service_v1::PROTOCOL_SMB);
  s->mutable_samba()->set_user("alice");
  s->mutable_samba()->set_machine("10.0.0.9");
  s->mutable_samba()->set_protocol_version("SMB3_11");
  sessions.add_protocol_sessions()->set_protocol(file_service_v1::PROTOCOL_NFS);
  state_.file_service_session.Set(sessions);

  auto reader = OpenStream(*stub, &file_service_v1::FileServiceAPI::Stub::FileServiceSession,
                           file_service_v1::FileServiceSessionRequest(), Ctx());
  auto got = reader.Recv();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->protocol_sessions_size(), 2);
  EXPECT_EQ(got->protocol_sessions(0).samba().protocol_version(), "SMB3_11");
  EXPECT_FALSE(got->protocol_sessions(1).has_samba());
}

TEST_F(StandInServer, TramelSystemLogsRecordsTheBatchAndAnswersAsSet) {
  auto stub = cloud_proxy_v1::CloudProxyAPI::NewStub(channel_);
  cloud_proxy_v1::TramelSystemLogsRequest batch;
  auto* entry = batch.add_logs();
  entry->set_component(common_v1::COMPONENT_TYPE_SUNDREL);
  entry->set_type("pool_created");
  entry->set_version("1.0.0");

  // Unset, the stand-in answers with an empty result: a successful upload.
  auto reply = Call<cloud_proxy_v1::TramelSystemLogsResponse>(
      *stub, &cloud_proxy_v1::CloudProxyAPI::Stub::TramelSystemLogs, batch, Ctx());
  EXPECT_EQ(reply.result_case(), cloud_proxy_v1::TramelSystemLogsResponse::RESULT_NOT_SET);

  cloud_proxy_v1::TramelSystemLogsResponse limited;
  limited.mutable_failure()->mutable_rate_limit()->set_retry_after_seconds(60);
  state_.tramel_system_logs.SetReply(limited);
  reply = Call<cloud_proxy_v1::TramelSystemLogsResponse>(
      *stub, &cloud_proxy_v1::CloudProxyAPI::Stub::TramelSystemLogs, batch, Ctx());
  EXPECT_EQ(reply.failure().rate_limit().retry_after_seconds(), 60);

  state_.tramel_system_logs.SetError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "cloud unreachable"));
  EXPECT_THROW((Call<cloud_proxy_v1::TramelSystemLogsResponse>(
                   *stub, &cloud_proxy_v1::CloudProxyAPI::Stub::TramelSystemLogs, batch, Ctx())),
               vask::errors::Error);

  auto seen = state_.tramel_system_logs.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].logs(0).type(), "pool_created");
  EXPECT_EQ(seen[0].logs(0).component(), common_v1::COMPONENT_TYPE_SUNDREL);
  EXPECT_FALSE(seen[0].logs(0).has_site_id());
}

TEST_F(StandInServer, StorageV2DiskAndSpaceStreamsKeepTheCallersMasks) {
  auto stub = storage_v2::StorageAPI::NewStub(channel_);
  storage_v2::DiskStateResponse disks;
  auto* slot = disks.add_slot();
  slot->set_index(1);
  slot->set_state(storage_v2::SLOT_STATE_PRESENT);
  slot->mutable_disk()->set_device("sda");
  slot->mutable_disk()->mutable_info()->mutable_abnormal_info()->add_risk_reasons(
      storage_v2::DISK_RISK_REASON_TOO_SHORT_LIFE_SPAN);
  disks.add_slot()->set_state(storage_v2::SLOT_STATE_EMPTY_SLOT);
  state_.disk_state.Set(disks);

  storage_v2::DiskStateRequest disk_request;
  for (const char* p : {"slot.index", "slot.state", "slot.disk.device", "slot.disk.status", "slot.disk.info",
                        "slot.disk.stats"}) {
    disk_request.mutable_mask()->add_paths(p);
  }
  auto disk_reader = OpenStream(*stub, &storage_v2::StorageAPI::Stub::DiskState, disk_request, Ctx());
  auto got = disk_reader.Recv();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->slot_size(), 2);
  EXPECT_EQ(got->slot(0).disk().device(), "sda");
  EXPECT_EQ(got->slot(0).disk().info().abnormal_info().risk_reasons(0), storage_v2::DISK_RISK_REASON_TOO_SHORT_LIFE_SPAN);
  EXPECT_FALSE(got->slot(1).has_disk());
  auto masks = state_.disk_state.Requests();
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_EQ(masks[0].mask().paths_size(), 6);
  EXPECT_EQ(masks[0].mask().paths(4), "slot.disk.info");

  storage_v2::SpaceStateResponse spaces;
  auto* space = spaces.add_space();
  space->set_device("md3");
  space->set_type(storage_v2::SPACE_TYPE_DATA);
  space->mutable_info()->mutable_filesystem()->set_uuid("fs-1");
  space->mutable_info()->mutable_cache()->mutable_cache_info()->mutable_usage()->set_used_size_kilobytes(2);
  auto space_reader = OpenStream(*stub, &storage_v2::StorageAPI::Stub::SpaceState, storage_v2::SpaceStateRequest(), Ctx());
  ASSERT_TRUE(state_.space_state.WaitOpen(1, kWait));
  state_.space_state.Set(spaces);
  auto sgot = space_reader.Recv();
  ASSERT_TRUE(sgot);
  EXPECT_EQ(sgot->space(0).info().filesystem().uuid(), "fs-1");
  EXPECT_EQ(sgot->space(0).info().cache().cache_info().usage().used_size_kilobytes(), 2u);

  // An empty list is a reply like any other.
  state_.space_state.Set(storage_v2::SpaceStateResponse());
  sgot = space_reader.Recv();
  ASSERT_TRUE(sgot);
  EXPECT_EQ(sgot->space_size(), 0);
}

TEST_F(StandInServer, CacheSlotStateCanBeUnimplemented) {
  auto stub = storage_v2::StorageAPI::NewStub(channel_);
  state_.cache_slot_state.SetOpenError(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no cache slots"));
  auto reader = OpenStream(*stub, &storage_v2::StorageAPI::Stub::CacheSlotState, storage_v2::CacheSlotStateRequest(), Ctx());
  try {
    reader.Recv();
    FAIL() << "cache slots answered";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(StatusCodeOf(e), grpc::StatusCode::UNIMPLEMENTED);
  }

  state_.cache_slot_state.SetOpenError(std::nullopt);
  storage_v2::CacheSlotStateResponse slots;
  auto* s = slots.add_slot();
  s->set_index(7);
  s->mutable_disk()->mutable_identifier()->set_by_id("nvme-CACHE1");
  state_.cache_slot_state.Set(slots);
  auto again = OpenStream(*stub, &storage_v2::StorageAPI::Stub::CacheSlotState, storage_v2::CacheSlotStateRequest(), Ctx());
  auto got = again.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->slot(0).disk().identifier().by_id(), "nvme-CACHE1");
  EXPECT_FALSE(state_.cache_slot_state.Requests()[1].has_mask());
}

TEST_F(StandInServer, AccessoryExpandabilityAndPeripheralState) {
  auto stub = accessory_v1::AccessoryAPI::NewStub(channel_);
  accessory_v1::PeripheralExpandabilityStatusResponse yes;
  yes.set_supports_storage_expansion(true);
  state_.peripheral_expandability_status.SetReply(yes);
  state_.peripheral_expandability_status.FailNext(1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "booting"));

  EXPECT_THROW((Call<accessory_v1::PeripheralExpandabilityStatusResponse>(
                   *stub, &accessory_v1::AccessoryAPI::Stub::PeripheralExpandabilityStatus,
                   accessory_v1::PeripheralExpandabilityStatusRequest(), Ctx())),
               vask::errors::Error);
  auto reply = Call<accessory_v1::PeripheralExpandabilityStatusResponse>(
      *stub, &accessory_v1::AccessoryAPI::Stub::PeripheralExpandabilityStatus,
      accessory_v1::PeripheralExpandabilityStatusRequest(), Ctx());
  EXPECT_TRUE(reply.supports_storage_expansion());

  accessory_v1::PeripheralStateResponse units;
  auto* unit = units.mutable_peripheral()->add_expansions();
  unit->set_index(1);
  unit->set_is_present(true);
  unit->mutable_info()->add_slots()->set_index(3);
  unit->mutable_status()->set_state(accessory_v1::STORAGE_EXPANSION_OPERATIONAL_STATE_RUNNING);
  units.mutable_peripheral()->add_expansions()->set_index(2);
  state_.peripheral_state.Set(units);

  accessory_v1::PeripheralStateRequest request;
  request.mutable_mask()->add_paths("peripheral.expansions.info");
  request.mutable_mask()->add_paths("peripheral.expansions.status");
  auto reader = OpenStream(*stub, &accessory_v1::AccessoryAPI::Stub::PeripheralState, request, Ctx());
  auto got = reader.Recv();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->peripheral().expansions_size(), 2);
  EXPECT_EQ(got->peripheral().expansions(0).info().slots(0).index(), 3u);
  EXPECT_FALSE(got->peripheral().expansions(1).has_info());
  EXPECT_FALSE(got->peripheral().expansions(1).has_status());
  EXPECT_EQ(state_.peripheral_state.Requests()[0].mask().paths(1), "peripheral.expansions.status");
}

TEST_F(StandInServer, StorageV1SpaceStateAndSettings) {
  auto stub = storage_v1::StorageAPI::NewStub(channel_);
  storage_v1::SpaceStateResponse spaces;
  auto* md3 = spaces.add_space();
  md3->set_device("md3");
  md3->mutable_stats()->mutable_io()->set_read_speed_kilobytes_per_second(1.5f);
  md3->mutable_stats()->mutable_io()->set_write_speed_kilobytes_per_second(2.5f);
  state_.space_state_v1.Set(spaces);

  storage_v1::SpaceStateRequest request;
  request.mutable_mask()->add_paths("space.device");
  request.mutable_mask()->add_paths("space.stats");
  auto reader = OpenStream(*stub, &storage_v1::StorageAPI::Stub::SpaceState, request, Ctx());
  auto got = reader.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->space(0).device(), "md3");
  EXPECT_FLOAT_EQ(got->space(0).stats().io().write_speed_kilobytes_per_second(), 2.5f);

  auto settings = OpenStream(*stub, &storage_v1::StorageAPI::Stub::StorageSettings,
                             storage_v1::StorageSettingsRequest(), Ctx());
  ASSERT_TRUE(state_.storage_settings_v1.WaitOpen(1, kWait));
  storage_v1::StorageSettingsResponse unknown;  // says nothing about configuration
  state_.storage_settings_v1.Push(unknown);
  storage_v1::StorageSettingsResponse configured;
  configured.mutable_is_configured()->set_value(false);
  state_.storage_settings_v1.Set(configured);
  auto first = settings.Recv();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_is_configured());
  auto second = settings.Recv();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->has_is_configured());
  EXPECT_FALSE(second->is_configured().value());
}

TEST_F(StandInServer, UncalledMethodsAnswerUnimplemented) {
  auto stub = console_v1::ConsoleAPI::NewStub(channel_);
  try {
    Call<console_v1::RestartConsoleResponse>(*stub, &console_v1::ConsoleAPI::Stub::RestartConsole,
                                             console_v1::RestartConsoleRequest(), Ctx());
    FAIL() << "restart answered";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(StatusCodeOf(e), grpc::StatusCode::UNIMPLEMENTED);
  }
}

TEST_F(StandInServer, StoppingEndsOpenStreamsAndTheServerCanStartAgain) {
  auto stub = console_v1::ConsoleAPI::NewStub(channel_);
  auto reader = OpenStream(*stub, &console_v1::ConsoleAPI::Stub::ConsoleStatus, console_v1::ConsoleStatusRequest(), Ctx());
  ASSERT_TRUE(state_.console_status.WaitOpen(1, kWait));
  server_.Stop();
  try {
    reader.Recv();
    FAIL() << "stream outlived its server";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(StatusCodeOf(e), grpc::StatusCode::UNAVAILABLE) << e.what();
  }
  server_.Stop();  // twice is fine

  server_.Start();
  state_.console_status.Set(Status(console_v1::STATE_RUNNING, console_v1::TRAMEL_SYSTEM_LOG_STATE_ENABLED));
  auto fresh = console_v1::ConsoleAPI::NewStub(grpc::CreateChannel(server_.Address(), grpc::InsecureChannelCredentials()));
  auto again = OpenStream(*fresh, &console_v1::ConsoleAPI::Stub::ConsoleStatus, console_v1::ConsoleStatusRequest(), Ctx());
  auto got = again.Recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state(), console_v1::STATE_RUNNING);
}

TEST(StandInServerHosting, HostsOnlyTheServicesAskedFor) {
  StandIns state;
  Server core(state, "127.0.0.1:0", kConsoleCore);
  core.Start();
  EXPECT_GT(core.Port(), 0);
  EXPECT_THROW(core.Start(), vask::errors::Error);
  auto stub = storage_v2::StorageAPI::NewStub(grpc::CreateChannel(core.Address(), grpc::InsecureChannelCredentials()));
  auto reader = OpenStream(*stub, &storage_v2::StorageAPI::Stub::DiskState, storage_v2::DiskStateRequest(),
                           vask::ctx::Background().WithTimeout(10s));
  try {
    reader.Recv();
    FAIL() << "console core served disks";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(StatusCodeOf(e), grpc::StatusCode::UNIMPLEMENTED);
  }
}

TEST(StandInServerHosting, ABusyAddressIsAnError) {
  StandIns state;
  Server first(state, "127.0.0.1:0");
  first.Start();
  Server second(state, first.Address());
  EXPECT_THROW(second.Start(), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::platform::contracts
