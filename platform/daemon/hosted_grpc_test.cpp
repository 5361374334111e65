// The gRPC streams of the console core and the firmware that platformd
// hosts, set and ended through the control API.
#include <chrono>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/contracts/rpc.h"
#include "platform/daemon/hosted_testing.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include "proto/norvi/core/console/v1/api.grpc.pb.h"
#include "proto/norvi/firmware/storage/v2/api.grpc.pb.h"
#pragma GCC diagnostic pop
#include "vask/errors/error.h"

namespace sundrel::platform::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace console_v1 = norvi::core::console::v1;
namespace storage_v2 = norvi::firmware::storage::v2;

// One stream stays open through the first half, and each control call is followed by a Recv before
// the next call, which ties every message to the change that caused it. Swapping or dropping a
// Recv would shift all later expectations by one message.
TEST_F(HostedTest, ConsoleStatusSetThroughControlArrivesOnTheStream) {
  auto channel = grpc::CreateChannel(Service("ncore", "grpc"), grpc::InsecureChannelCredentials());
  auto stub = console_v1::ConsoleAPI::NewStub(channel);
  auto stream = sundrel::contracts::OpenStream(*stub, &console_v1::ConsoleAPI::Stub::ConsoleStatus,
                                               console_v1::ConsoleStatusRequest());
  // Like a console core, the stand-in reports its state at once: a set-up,
  // running console until told otherwise.
  auto initial = stream.Recv();
  // Recv gives an empty result once a stream has ended, so the test must stop here before it
  // dereferences the message.
  ASSERT_TRUE(initial);
  EXPECT_EQ(initial->state(), console_v1::STATE_RUNNING);
  control().SetConsoleStatus({{"state", "STATE_NOT_SETUP"}});
  auto first = stream.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state(), console_v1::STATE_NOT_SETUP);
  control().SetConsoleStatus({{"state", "STATE_RUNNING"}, {"hasActiveUserSession", true}});
  auto second = stream.Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->state(), console_v1::STATE_RUNNING);
  EXPECT_TRUE(second->has_active_user_session());
  // Counted while the stream opened above is still open and before EndStream closes it, hence
  // exactly 1.
  EXPECT_EQ(control().StreamStats("console_status")["open"], 1);

  // Ended and refused: the open stream ends, a new one fails until resumed.
  control().EndStream("console_status", "OK", "", true);
  // The stream was ended with OK, so Recv returns empty here; a failing status would make it
  // throw, as the disk state test shows.
  EXPECT_FALSE(stream.Recv());
  // Opening sits outside the try block because the refusal only surfaces at the first Recv.
  auto refused = sundrel::contracts::OpenStream(*stub, &console_v1::ConsoleAPI::Stub::ConsoleStatus,
                                                console_v1::ConsoleStatusRequest());
  try {
    refused.Recv();
    ADD_FAILURE() << "a refused stream opened";
  } catch (const vask::errors::Error& e) {
    // The refusal has its own status: the open stream ended with OK, yet the new one fails as
    // unavailable.
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnavailable);
  }
  control().ResumeStream("console_status");
  auto again = sundrel::contracts::OpenStream(*stub, &console_v1::ConsoleAPI::Stub::ConsoleStatus,
                                              console_v1::ConsoleStatusRequest());
  // No status is set after the resume, so this message can only come from opening the stream.
  auto state = again.Recv();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->state(), console_v1::STATE_RUNNING) << "a new stream starts with the state";
}

TEST_F(HostedTest, FirmwareDiskStateStreamFollowsTheControlAPI) {
  auto channel = grpc::CreateChannel(Service("firmware", "storage"), grpc::InsecureChannelCredentials());
  auto stub = storage_v2::StorageAPI::NewStub(channel);
  // The state is set before any stream is open, so the first message must come from the kept
  // state. One slot entry with index 3 in the JSON is read back as slot(0).index() == 3.
  control().SetStreamState("disk_state", json::parse(R"({"slot":[{"index":3}]})"));
  auto stream = sundrel::contracts::OpenStream(*stub, &storage_v2::StorageAPI::Stub::DiskState,
                                               storage_v2::DiskStateRequest());
  auto first = stream.Recv();
  ASSERT_TRUE(first);
  // A fatal check, since slot(0) on an empty list would be out of range.
  ASSERT_EQ(first->slot_size(), 1);
  EXPECT_EQ(first->slot(0).index(), 3u);
  // The only message was already read, so the next Recv meets this status and throws with both its
  // kind and its text.
  control().EndStream("disk_state", "UNAVAILABLE", "firmware restarting");
  try {
    stream.Recv();
    ADD_FAILURE() << "the stream did not fail";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnavailable);
    EXPECT_THAT(e.what(), HasSubstr("firmware restarting"));
  }
}

}  // namespace
}  // namespace sundrel::platform::testing
