/*
 * Runs New against an in-process echo server on loopback: a test makes a channel, sends one call
 * through Say and checks the status and the reply. The same Server fixture serves plain and TLS
 * connections, with certificates generated inside each TLS test and handed to New as PEM files
 * where a CA is needed. Since New does not wait for the server, an unreachable or mistrusted
 * server shows up only in the status of a later call, while bad arguments show up as a thrown
 * error. The reconnection tests run in real time, so their deadlines are tied to the first
 * back-off step of about 1 s.
 */
#include "vask/grpc/client/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "echo.grpc.pb.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace vask::grpc::client {
namespace {

namespace echo = sundrel::testing::echo;
using namespace std::chrono_literals;

class EchoService final : public echo::Echo::Service {
 public:
  ::grpc::Status Say(::grpc::ServerContext*, const echo::EchoRequest* req, echo::EchoReply* reply) override {
    // The prefix makes the reply differ from the request, so "echo: hi" in a test proves that the
    // text went through the server.
    reply->set_text("echo: " + req->text());
    return ::grpc::Status::OK;
  }
};

// An echo server on 127.0.0.1; port 0 picks a free port.
class Server {
 public:
  explicit Server(int port = 0, std::shared_ptr<::grpc::ServerCredentials> creds = ::grpc::InsecureServerCredentials()) {
    ::grpc::ServerBuilder builder;
    // gRPC writes the bound port through &port_ during BuildAndStart, so port() and addr() mean
    // something only after the constructor. If the start fails, server_ stays null, which is why
    // tests check ok() first.
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~Server() { Stop(); }
  // Running calls get up to 1 s to finish before they are cancelled. The reset turns a second
  // Stop, such as the destructor's after an explicit one, into a no-op.
  void Stop() {
    if (server_) {
      server_->Shutdown(std::chrono::system_clock::now() + 1s);
      server_->Wait();
      server_.reset();
    }
  }
  bool ok() const { return server_ != nullptr && port_ > 0; }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  // RegisterService keeps only a pointer, so the service is declared before server_ and is
  // therefore destroyed after it.
  EchoService service_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
};

// A loopback port that was free a moment ago.
int FreePort() {
  // Binding to port 0 lets the kernel choose; getsockname then reads the choice back. The socket
  // never listens, so closing it leaves the port for a later Server or for a connection that must
  // be refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

::grpc::Status Say(const std::shared_ptr<::grpc::Channel>& ch, std::chrono::milliseconds timeout,
                   bool wait_for_ready, std::string* out = nullptr) {
  auto stub = echo::Echo::NewStub(ch);
  ::grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  // With true, the call stays queued through failed connection attempts until the deadline. With
  // false, it ends with UNAVAILABLE as soon as an attempt fails.
  ctx.set_wait_for_ready(wait_for_ready);
  echo::EchoRequest req;
  req.set_text("hi");
  echo::EchoReply reply;
  auto st = stub->Say(&ctx, req, &reply);
  // On a failed call the reply is still empty, so *out is set to "".
  if (out) *out = reply.text();
  return st;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, not a
    // temporary string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "grpcclient-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::filesystem::path path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate for localhost and 127.0.0.1.
KeyPair MakeSelfSigned(const std::string& cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The version field counts from zero: 2 means X.509 v3, the version that allows the extensions
  // added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), std::rand() + 1);
  // Valid from one hour ago to one day ahead (86400 s), so a certificate made just now is already
  // in force.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject are the same and the certificate is signed with its own key, so its PEM can
  // serve as the CA file that verifies it.
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(x, key, EVP_sha256());
  auto to_string = [](BIO* b) {
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    // The pointer refers to the BIO's own memory, so the text is copied before the BIO is freed.
    std::string s(p, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, x);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  KeyPair kp{to_string(cb), to_string(kb)};
  X509_free(x);
  EVP_PKEY_free(key);
  return kp;
}

std::shared_ptr<::grpc::ServerCredentials> TlsServerCreds(const KeyPair& kp) {
  ::grpc::SslServerCredentialsOptions opts;
  opts.pem_key_cert_pairs.push_back({kp.key_pem, kp.cert_pem});
  return ::grpc::SslServerCredentials(opts);
}

void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

TEST(GrpcClientTest, InsecureConnectionReachesServer) {
  Server server;
  ASSERT_TRUE(server.ok());
  auto ch = New(server.addr(), kInsecure);
  std::string text;
  auto st = Say(ch, 5s, true, &text);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(text, "echo: hi");
}

TEST(GrpcClientTest, NothingListeningStillGivesAConnectionWhoseCallsFail) {
  auto ch = New("127.0.0.1:" + std::to_string(FreePort()), kInsecure);
  ASSERT_NE(ch, nullptr);
  auto st = Say(ch, 500ms, false);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNAVAILABLE) << st.error_message();
  // Passing false only reads the state and does not ask for a new attempt. The channel stays in
  // this state during the back-off, which is far longer than the time since the failed call.
  EXPECT_EQ(ch->GetState(false), GRPC_CHANNEL_TRANSIENT_FAILURE);
}

TEST(GrpcClientTest, ServerThatComesUpLateIsReachedAfterBackoff) {
  int port = FreePort();
  auto ch = New("127.0.0.1:" + std::to_string(port), kInsecure);
  // This failure starts the back-off, so the server started next is found only at a later attempt.
  EXPECT_FALSE(Say(ch, 300ms, false).ok());

  Server server(port);
  ASSERT_TRUE(server.ok());
  auto started = std::chrono::steady_clock::now();
  std::string text;
  auto st = Say(ch, 15s, true, &text);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(text, "echo: hi");
  // The next attempt comes after one back-off step (1 s with jitter), not
  // at the cap.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(GrpcClientTest, LostConnectionIsMadeAgain) {
  int port = FreePort();
  auto ch = New("127.0.0.1:" + std::to_string(port), kInsecure);
  {
    // The inner scope shuts the first server down and frees the port before the second one binds
    // it.
    Server first(port);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(Say(ch, 5s, true).ok());
  }
  Server second(port);
  ASSERT_TRUE(second.ok());
  auto st = Say(ch, 15s, true);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

// Attempts against a peer that accepts and hangs up are spaced by the
// back-off: over about 2.8 s there are 2 or 3 (0 s, ~1 s, ~2.6 s), not a
// flood.
TEST(GrpcClientTest, ReconnectAttemptsAreSpacedByBackoff) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::atomic<int> accepts{0};
  std::atomic<bool> stop{false};
  std::jthread acceptor([&] {
    while (!stop) {
      // select wakes at least every 100 ms so that the loop notices stop; a plain accept could
      // block for good once no more connections come.
      timeval tv{0, 100000};
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd, &set);
      if (::select(fd + 1, &set, nullptr, nullptr, &tv) > 0) {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) {
          ++accepts;
          ::close(c);
        }
      }
    }
  });
  auto ch = New("127.0.0.1:" + std::to_string(ntohs(a.sin_port)), kInsecure);
  auto st = Say(ch, 2800ms, true);
  EXPECT_FALSE(st.ok());
  stop = true;
  // The acceptor uses fd, so it must be joined before the descriptor is closed.
  acceptor.join();
  ::close(fd);
  EXPECT_GE(accepts.load(), 2);
  // With 0.2 jitter the third attempt falls between about 2.1 s (0.8 + 1.28) and 3.1 s (1.2 +
  // 1.92), so 2 or 3 are expected and 4 leaves one spare.
  EXPECT_LE(accepts.load(), 4);
}

TEST(GrpcClientTest, TlsWithoutVerificationAcceptsSelfSignedServer) {
  auto kp = MakeSelfSigned("localhost");
  Server server(0, TlsServerCreds(kp));
  ASSERT_TRUE(server.ok());
  auto ch = New(server.addr(), kTlsSkipVerify);
  auto st = Say(ch, 5s, true);
  EXPECT_TRUE(st.ok()) << st.error_message();
}

TEST(GrpcClientTest, TlsWithCAFileVerifiesServer) {
  TempDir dir;
  auto kp = MakeSelfSigned("localhost");
  auto other = MakeSelfSigned("someone-else");
  WriteFile(dir.path() / "ca.pem", kp.cert_pem);
  WriteFile(dir.path() / "other.pem", other.cert_pem);
  Server server(0, TlsServerCreds(kp));
  ASSERT_TRUE(server.ok());

  auto good = New(server.addr(), kTlsCustomCA, (dir.path() / "ca.pem").string());
  auto st = Say(good, 5s, true);
  EXPECT_TRUE(st.ok()) << st.error_message();

  // This file holds a well-formed certificate, so New succeeds; the mismatch appears in the
  // handshake and fails the call.
  auto bad = New(server.addr(), kTlsCustomCA, (dir.path() / "other.pem").string());
  EXPECT_FALSE(Say(bad, 1500ms, false).ok());
}

TEST(GrpcClientTest, PlainClientCannotTalkToTlsServer) {
  Server server(0, TlsServerCreds(MakeSelfSigned("localhost")));
  ASSERT_TRUE(server.ok());
  EXPECT_FALSE(Say(New(server.addr(), kInsecure), 1500ms, false).ok());
}

TEST(GrpcClientTest, CAFileErrors) {
  TempDir dir;
  WriteFile(dir.path() / "junk.pem", "not a certificate\n-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n");
  WriteFile(dir.path() / "empty.pem", "");
  struct Case {
    std::string file;
    std::string_view code;
    std::string message_prefix;
  };
  for (const Case& c : {Case{"missing.pem", kErrLoadCACert, "failed to load CA certificate: open "},
                        Case{"junk.pem", kErrAddCACert, "failed to add CA certificate to certificate pool"},
                        Case{"empty.pem", kErrAddCACert, "failed to add CA certificate to certificate pool"}}) {
    SCOPED_TRACE(c.file);
    try {
      // Port 1 is never contacted: the CA file is read inside New, which throws before a call
      // could be made.
      New("127.0.0.1:1", kTlsCustomCA, (dir.path() / c.file).string());
      ADD_FAILURE() << "no error";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has(c.code)) << e.what();
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind(c.message_prefix, 0), 0u) << e.what();
    }
  }
}

TEST(GrpcClientTest, UnknownSecurityModeGivesErrorAndNoConnection) {
  // 3 is the first value past SecurityMode, and 4294967295 is the largest 32-bit unsigned value.
  for (unsigned mode : {3u, 7u, 4294967295u}) {
    SCOPED_TRACE(mode);
    try {
      auto ch = New("127.0.0.1:1", mode);
      ADD_FAILURE() << "got a connection";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has(vask::errors::codes::kNoTransportSecurity));
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
    }
  }
}

}  // namespace
}  // namespace vask::grpc::client
