/*
 * Checks the mapping from gRPC statuses to project errors and back, then the unary and streaming
 * helpers against an address where nothing listens. No server is needed, as both calls are
 * expected to end in UNAVAILABLE. The two differ in when the error shows: Call throws at once,
 * while OpenStream returns a reader that throws from Recv.
 */
#include "internal/contracts/rpc.h"

#include <chrono>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "proto/norvi/core/cloud_proxy/v1/api.grpc.pb.h"
#include "proto/norvi/firmware/file_service/v1/api.grpc.pb.h"

namespace sundrel::contracts {
namespace {

using vask::errors::Kind;

TEST(RpcStatusError, CarriesTheStatusCodeAndAPeerStyleMessage) {
  struct Case {
    grpc::StatusCode code;
    Kind kind;
    const char* name;
  };
  // One row per status: the kind and the printed name are checked separately, because several
  // codes can share a kind while each name must lead back to its own code.
  const Case cases[] = {
      {grpc::StatusCode::CANCELLED, Kind::kCanceled, "Canceled"},
      {grpc::StatusCode::UNIMPLEMENTED, Kind::kUnsupported, "Unimplemented"},
      {grpc::StatusCode::UNAVAILABLE, Kind::kUnavailable, "Unavailable"},
      {grpc::StatusCode::DEADLINE_EXCEEDED, Kind::kTimeout, "DeadlineExceeded"},
      {grpc::StatusCode::INVALID_ARGUMENT, Kind::kInvalid, "InvalidArgument"},
      {grpc::StatusCode::UNAUTHENTICATED, Kind::kUnauthorized, "Unauthenticated"},
      {grpc::StatusCode::INTERNAL, Kind::kInternal, "Internal"},
  };
  for (const auto& c : cases) {
    auto err = StatusError(grpc::Status(c.code, "no cache slots"));
    EXPECT_EQ(err.kind(), c.kind) << c.name;
    EXPECT_EQ(err.code(), c.name);
    EXPECT_EQ(std::string(err.what()), std::string("rpc error: code = ") + c.name + " desc = no cache slots");
    EXPECT_EQ(StatusCodeOf(err), c.code);
    // Still found under a context phrase.
    EXPECT_EQ(StatusCodeOf(vask::errors::Error("watch cache slots", err)), c.code);
  }
  // The word "Canceled" is not enough: StatusCodeOf also wants the message to begin with the text
  // StatusError writes.
  EXPECT_EQ(StatusCodeOf(vask::errors::Unavailable("no connection", "Canceled")), std::nullopt);
  EXPECT_EQ(StatusCodeOf(std::runtime_error("x")), std::nullopt);
}

// Port 1 of the loopback host has no listener.
std::shared_ptr<grpc::Channel> DeadChannel() {
  return grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
}

TEST(RpcCall, AFailedConnectionGivesAnErrorAndNoReply) {
  auto stub = norvi::core::cloud_proxy::v1::CloudProxyAPI::NewStub(DeadChannel());
  norvi::core::cloud_proxy::v1::TramelSystemLogsRequest request;
  request.add_logs()->set_type("pool_created");
  // Bounds the test. A refused connection should fail well before this, because gRPC calls do not
  // wait for a ready channel by default.
  auto ctx = vask::ctx::Background().WithTimeout(std::chrono::seconds(5));
  try {
    Call<norvi::core::cloud_proxy::v1::TramelSystemLogsResponse>(
        *stub, &norvi::core::cloud_proxy::v1::CloudProxyAPI::Stub::TramelSystemLogs, request, ctx);
    FAIL() << "call succeeded";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(StatusCodeOf(e), grpc::StatusCode::UNAVAILABLE) << e.what();
  }
}

TEST(RpcOpenStream, AStreamThatCannotOpenFailsAtTheFirstRecv) {
  auto stub = norvi::firmware::file_service::v1::FileServiceAPI::NewStub(DeadChannel());
  // Opening must not throw, so this line stands outside the try block.
  auto reader = OpenStream(*stub, &norvi::firmware::file_service::v1::FileServiceAPI::Stub::FileServiceEvent,
                           norvi::firmware::file_service::v1::FileServiceEventRequest(),
                           vask::ctx::Background().WithTimeout(std::chrono::seconds(5)));
  try {
    reader.Recv();
    FAIL() << "received from a dead peer";
  } catch (const vask::errors::Error& e) {
    // Expects the connection failure itself, not DEADLINE_EXCEEDED from the five-second limit.
    EXPECT_EQ(StatusCodeOf(e), grpc::StatusCode::UNAVAILABLE) << e.what();
  }
  // The reader stays finished.
  EXPECT_THROW(reader.Recv(), vask::errors::Error);
}

}  // namespace
}  // namespace sundrel::contracts
