/*
 * Runs one client against a server started in the test, and another against a CA path that is
 * empty at first and filled later. Between them they cover reuse of the channel, the wrapped error
 * of a failed dial and recovery on the same object.
 */
#include "internal/grpc/lazy_client.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/osext/run.h"
#include "platform/contracts/server.h"
#include "proto/norvi/core/cloud_proxy/v1/api.grpc.pb.h"
#include "vask/errors/error.h"

namespace sundrel::zdgrpc {
namespace {

namespace contracts = sundrel::platform::contracts;
using vask::errors::Error;

TEST(LazyClientTest, FirstCallDialsAndEveryLaterCallUsesTheSameConnection) {
  contracts::StandIns state;
  contracts::Server server(state, "127.0.0.1:0", contracts::kConsoleCore);
  server.Start();
  contracts::cloud_proxy_v1::TramelSystemLogsResponse reply;
  state.tramel_system_logs.SetReply(reply);

  // The address is read after Start because port 0 leaves the choice of port to the system.
  LazyClient client(server.Address());
  for (int i = 0; i < 2; ++i) {
    contracts::cloud_proxy_v1::TramelSystemLogsRequest request;
    contracts::cloud_proxy_v1::TramelSystemLogsResponse got;
    ::grpc::ClientContext ctx;
    ::grpc::Status status =
        client.NewStub<contracts::cloud_proxy_v1::CloudProxyAPI>()->TramelSystemLogs(&ctx, request, &got);
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  // Two recorded requests show that both stubs reached the server; the sharing itself is shown by
  // the pointer comparison below.
  EXPECT_EQ(state.tramel_system_logs.Requests().size(), 2u);
  EXPECT_EQ(client.Conn(), client.Conn());
}

TEST(LazyClientTest, FailedDialIsReportedToThatCallAndTriedAgainByTheNext) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("lazy-client-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "ca.pem").string();

  // Building the client reads nothing yet.
  LazyClient client("127.0.0.1:1", {vask::grpc::client::kTlsCustomCA, ca});
  // The second pass shows that a failure is not remembered: the CA path is read again and gives
  // the same error.
  for (int i = 0; i < 2; ++i) {
    try {
      client.NewStub<contracts::cloud_proxy_v1::CloudProxyAPI>();
      FAIL() << "dialled without a CA file";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("get connection failed: failed to load CA certificate"))
          << e.what();
      EXPECT_TRUE(e.Has(vask::grpc::client::kErrLoadCACert));
    }
  }

  auto made = osext::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                          "/CN=127.0.0.1", "-keyout", (dir / "ca.key").string(), "-out", ca});
  ASSERT_TRUE(made.Succeeded()) << made.err;
  // No server is started in this test, so Conn has to return a channel without waiting for a peer.
  std::shared_ptr<::grpc::Channel> conn = client.Conn();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(client.Conn(), conn);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sundrel::zdgrpc
