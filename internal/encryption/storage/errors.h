#pragma once

// Error codes of the pool password store, its unlocked-pool cache and the
// pool encryption manager. The texts are the answers callers and the API see;
// callers test for them with Error::Has.

#include <string_view>

namespace sundrel::encryption::storage {

// The password store.
inline constexpr std::string_view kErrPasswordAlreadySetUp = "password already set up";
inline constexpr std::string_view kErrInvalidPassword = "invalid password";
inline constexpr std::string_view kErrPasswordNotSet = "password has not been set yet";
inline constexpr std::string_view kErrInvalidEncryptedDataFormat = "invalid encrypted data format";
inline constexpr std::string_view kErrMasterKeyUnwrapFailed = "master key unwrap failed";
inline constexpr std::string_view kErrMasterKeyNotFound = "master key not found";
inline constexpr std::string_view kErrInvalidEncryptionKey = "invalid encryption key";
inline constexpr std::string_view kErrAuthRequired = "auth required";
inline constexpr std::string_view kErrSetCache = "set cache err";
// bcrypt reads at most 72 bytes; a longer password is refused, never cut.
inline constexpr std::string_view kErrPasswordTooLong = "password length exceeds 72 bytes";
inline constexpr std::string_view kErrInvalidPasswordDir = "invalid password dir";

// The unlocked-pool cache and the string cryptor.
inline constexpr std::string_view kErrEmptyCache = "empty cache";
inline constexpr std::string_view kErrDecryptPassword = "decrypt password err";
inline constexpr std::string_view kErrEncryptPassword = "encrypt password err";
inline constexpr std::string_view kErrMissingCryptorSecret = "missing cryptor secret";
inline constexpr std::string_view kErrCiphertextTooShort = "ciphertext too short";
inline constexpr std::string_view kErrMarshalCache = "marshal cache err";
inline constexpr std::string_view kErrUnmarshalCache = "unmarshal cache err";
inline constexpr std::string_view kErrCacheRestore = "cache restore failed";

// The pool encryption manager.
inline constexpr std::string_view kErrSystemBusy = "system is busy";
inline constexpr std::string_view kErrStoragePoolNotReady = "storage pool not ready";
inline constexpr std::string_view kErrPrivateKeyOpen = "private key readable by group or others";

// Password operations and authorisation.
inline constexpr std::string_view kErrSomeDrivesProtected = "some drives in protected state";
inline constexpr std::string_view kErrStorageLocked = "storage locked";
inline constexpr std::string_view kErrTokenRevoked = "token revoked";
inline constexpr std::string_view kErrPoolIDMismatch = "storage pool id mismatch";
inline constexpr std::string_view kErrPartialDecryption = "partial decryption failed";
inline constexpr std::string_view kErrVerifyPassword = "verify password err";
inline constexpr std::string_view kErrVerifyEncryptionKey = "verify encryption key err";
// A pool password kept because the drive task manager cannot be asked.
inline constexpr std::string_view kErrDriveStatusUnavailable = "drive encryption status unavailable";

// Drive batches, drive locks and the overview.
inline constexpr std::string_view kErrDriveStillLocked = "drive still locked";
inline constexpr std::string_view kErrPersonalDriveNotFound = "personal drive not found";
inline constexpr std::string_view kErrSharedDriveNotFound = "shared drive not found";
inline constexpr std::string_view kErrEncryptionNotAvailable = "drive encryption is not available";

}  // namespace sundrel::encryption::storage
