#include "vask/grpc/client/client.h"

#include "vask/errors/codes.h"
#include "vask/files/read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "vask/errors/error.h"

namespace vask::grpc::client {

namespace {

using vask::errors::Error;
using vask::errors::Kind;
namespace codes = vask::errors::codes;

// A CA bundle is small; the bound keeps a wrong path (a device, a huge file)
// from exhausting memory.
constexpr std::size_t kMaxCAFileSize = 16u << 20;

std::string ReadCAFile(const std::string& path) {
  return vask::files::ReadFileLimited(path, kMaxCAFileSize);
}

// The PEM certificates of `pem` that parse, re-encoded; other blocks are left
// out so that only real certificates become roots.
std::string ParseCertificates(const std::string& pem) {
  std::string out;
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (in == nullptr) return out;
  for (;;) {
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      // Either the end of the data or a block that is not a certificate;
      // stop at the end, skip anything else.
      if (BIO_eof(in)) break;
      unsigned long err = ERR_peek_last_error();
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
      ERR_clear_error();
      continue;
    }
    BIO* mem = BIO_new(BIO_s_mem());
    if (mem != nullptr && PEM_write_bio_X509(mem, cert) == 1) {
      char* p = nullptr;
      long n = BIO_get_mem_data(mem, &p);
      out.append(p, static_cast<std::size_t>(n));
    }
    BIO_free(mem);
    X509_free(cert);
  }
  ERR_clear_error();
  BIO_free(in);
  return out;
}

std::shared_ptr<::grpc::ChannelCredentials> Credentials(unsigned mode, const std::string& ca_path) {
  switch (mode) {
    case kInsecure:
      return ::grpc::InsecureChannelCredentials();
    case kTlsSkipVerify: {
      ::grpc::experimental::TlsChannelCredentialsOptions options;
      options.set_verify_server_certs(false);
      options.set_check_call_host(false);
      options.set_certificate_verifier(std::make_shared<::grpc::experimental::NoOpCertificateVerifier>());
      return ::grpc::experimental::TlsCredentials(options);
    }
    case kTlsCustomCA: {
      std::string pem;
      try {
        pem = ReadCAFile(ca_path);
      } catch (const Error& e) {
        throw Error(e.kind(), std::string(kErrLoadCACert), e, std::string(kErrLoadCACert));
      }
      std::string roots = ParseCertificates(pem);
      if (roots.empty()) throw Error(Kind::kInvalid, std::string(kErrAddCACert), std::string(kErrAddCACert));
      ::grpc::SslCredentialsOptions options;
      options.pem_root_certs = std::move(roots);
      return ::grpc::SslCredentials(options);
    }
    default:
      throw Error(Kind::kInvalid,
                  fmt::format("grpc: {} (security mode {})", codes::kNoTransportSecurity, mode),
                  std::string(codes::kNoTransportSecurity));
  }
}

}  // namespace

std::shared_ptr<::grpc::Channel> New(std::string_view target, unsigned security_mode,
                                     const std::string& ca_cert_path) {
  ::grpc::ChannelArguments args;
  // The multiplier (1.6) and jitter (0.2) are the runtime's own; base and
  // cap are set here. A minimum connect time-out of 0 lets each attempt last
  // as long as the current back-off step, no longer.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kBackoffBaseDelayMs);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kBackoffMaxDelayMs);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 0);
  auto creds = Credentials(security_mode, ca_cert_path);
  auto channel = ::grpc::CreateCustomChannel(std::string(target), creds, args);
  if (!channel) throw Error(Kind::kInternal, fmt::format("dial {}: failed to create channel", target));
  return channel;
}

}  // namespace vask::grpc::client
