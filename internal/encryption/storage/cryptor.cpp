#include "internal/encryption/storage/cryptor.h"

#include "internal/encryption/storage/errors.h"
#include "internal/encryption/storage/secret_dir.h"
#include "internal/zdpath/service_path.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::storage {

namespace {

constexpr int kIterations = 4096;
constexpr std::size_t kPassphraseBytes = 32;
constexpr std::size_t kSaltBytes = 16;

class StrCryptor final : public StringCryptor {
 public:
  StrCryptor(const zdpath::ServicePaths& paths, std::string password_dir)
      : paths_(paths), password_dir_(std::move(password_dir)) {}

  WipedString GetPassphrase(const std::string& pool_id) override { return ReadPassphrase(pool_id); }

  std::string EncryptData(const std::string& pool_id, std::string_view plain) override {
    const WipedString phrase = ReadPassphrase(pool_id);
    const std::string salt = RandomBytes(kSaltBytes);
    const WipedString key = Pbkdf2Sha256(phrase.Get(), salt, kIterations);
    const std::string nonce = RandomBytes(kGcmNonceBytes);
    return HexEncode(salt) + ":" + HexEncode(nonce + GcmSeal(key.Get(), nonce, plain));
  }

  WipedString DecryptData(const std::string& pool_id, std::string_view sealed) override {
    WipedString phrase;
    try {
      phrase = ReadPassphrase(pool_id);
    } catch (const vask::errors::Error& e) {
      if (e.kind() == vask::errors::Kind::kNotFound) {
        throw vask::errors::NotFound(std::string(kErrMissingCryptorSecret), std::string(kErrMissingCryptorSecret));
      }
      throw;
    }
    const auto colon = sealed.find(':');
    if (colon == std::string_view::npos || sealed.find(':', colon + 1) != std::string_view::npos) {
      throw vask::errors::Invalid(std::string(kErrInvalidEncryptedDataFormat), std::string(kErrInvalidEncryptedDataFormat));
    }
    const auto salt = HexDecode(sealed.substr(0, colon));
    const auto data = HexDecode(sealed.substr(colon + 1));
    if (!salt || !data) throw vask::errors::Invalid("encoding/hex: invalid byte");
    const WipedString key = Pbkdf2Sha256(phrase.Get(), *salt, kIterations);
    if (data->size() < kGcmNonceBytes) {
      throw vask::errors::Invalid(std::string(kErrCiphertextTooShort), std::string(kErrCiphertextTooShort));
    }
    auto plain = GcmOpen(key.Get(), std::string_view(*data).substr(0, kGcmNonceBytes),
                         std::string_view(*data).substr(kGcmNonceBytes));
    if (!plain) throw vask::errors::Invalid("cipher: message authentication failed");
    return std::move(*plain);
  }

 private:
  // Kind not found (with "create passphrase err: ...") when the pool has no
  // password folder to make the file in.
  WipedString ReadPassphrase(const std::string& pool_id) {
    const std::string srv = paths_.GetServicePathByStoragePoolID(pool_id)->String();
    std::optional<SecretDir> dir;
    try {
      dir = SecretDir::Open(srv, password_dir_, false);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "create passphrase err");
    }
    if (!dir) {
      throw vask::errors::Error(vask::errors::Kind::kNotFound, "create passphrase err",
                                vask::errors::NotFound("password folder does not exist"));
    }
    auto text = dir->Read(kPassphraseFile);
    if (!text) {
      WipedString fresh{vask::encoding::Base64Encode(RandomBytes(kPassphraseBytes))};
      try {
        // Two first uses at once: the first file to land is the one both use.
        dir->CreateExclusive(kPassphraseFile, fresh.Get());
      } catch (const std::exception& e) {
        throw vask::errors::Error(vask::errors::Kind::kNotFound, "create passphrase err", e);
      }
      text = dir->Read(kPassphraseFile);
      if (!text) throw vask::errors::NotFound("create passphrase err: file vanished");
    }
    WipedString raw{std::move(*text)};
    auto decoded = vask::encoding::Base64Decode(raw.Get(), vask::encoding::Base64Alphabet::kStandard, "\r\n");
    if (!decoded) throw vask::errors::Internal("read passphrase: illegal base64 data");
    WipedString decoded_w{std::move(*decoded)};
    if (decoded_w.Get().size() < kPassphraseBytes) throw vask::errors::Internal("read passphrase: unexpected EOF");
    return WipedString(decoded_w.Get().substr(0, kPassphraseBytes));
  }

  const zdpath::ServicePaths& paths_;
  std::string password_dir_;
};

}  // namespace

std::shared_ptr<StringCryptor> NewStringCryptor(const zdpath::ServicePaths& paths, std::string password_dir) {
  return std::make_shared<StrCryptor>(paths, std::move(password_dir));
}

}  // namespace sundrel::encryption::storage
