/*
 * Converts RSA keys between PEM text and OpenSSL key objects. Both parsers share Parse and differ
 * only in the key parts they ask for; both writers share Text, which collects the output of a PEM
 * function in a memory BIO. Failures on either path take their reason from LastError, which also
 * empties the OpenSSL error queue of the thread.
 */
#include "pkg/auth/pem.h"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "vask/errors/error.h"

namespace sundrel::auth::pem {
namespace {

struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// The selection says which parts the text must supply, so a public key does not pass where a key
// pair is asked for. The decoder stores its result in key, and the returned Key takes ownership of
// it.
Key Parse(std::string_view text, int selection) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> ctx(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA", selection, nullptr, nullptr));
  if (!ctx) throw vask::errors::Internal("key decoder: " + LastError());
  // An empty passphrase: an encrypted key fails instead of asking a terminal.
  OSSL_DECODER_CTX_set_passphrase(ctx.get(), reinterpret_cast<const unsigned char*>(""), 0);
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t len = text.size();
  if (OSSL_DECODER_from_data(ctx.get(), &data, &len) != 1 || key == nullptr) {
    // Does nothing when the decoder left the pointer null.
    EVP_PKEY_free(key);
    throw vask::errors::Invalid("no PEM-encoded RSA key: " + LastError());
  }
  return Key(key);
}

// Write is called with the BIO and must return 1 on success, as the OpenSSL PEM writers do.
template <typename Write>
std::string Text(Write write) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) throw vask::errors::Internal("write PEM: " + LastError());
  char* data = nullptr;
  // data points into the buffer that the BIO still owns, so the text is copied out before the
  // buffer is wiped and freed. Wiping matters because the text may be a private key; the returned
  // copy is the caller's to clear.
  const long len = BIO_get_mem_data(bio.get(), &data);
  std::string out(data, static_cast<std::size_t>(len));
  OPENSSL_cleanse(data, static_cast<std::size_t>(len));
  return out;
}

}  // namespace

Key ParsePublicKey(std::string_view text) { return Parse(text, OSSL_KEYMGMT_SELECT_PUBLIC_KEY); }
Key ParsePrivateKey(std::string_view text) { return Parse(text, OSSL_KEYMGMT_SELECT_KEYPAIR); }

std::string PublicKeyText(EVP_PKEY* key) {
  return Text([key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key); });
}

std::string PrivateKeyText(EVP_PKEY* key) {
  // No cipher and no passphrase are given, so the key is written unencrypted.
  return Text([key](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
}

std::string LastError() {
  // Takes the most recently queued error and leaves "unknown reason" when the queue is empty.
  const unsigned long code = ERR_peek_last_error();
  std::string out = "unknown reason";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out = buf;
  }
  // Errors left in the queue would otherwise turn up as the reason for a later, unrelated failure.
  ERR_clear_error();
  return out;
}

}  // namespace sundrel::auth::pem
