/*
 * Translates a drive's phase into its text and into the coarser status that is reported, and
 * builds the error for a failed copy.
 */
#include "internal/encryption/system/phase.h"

#include <fmt/format.h>

namespace sundrel::encryption::system {

std::string_view PhaseText(Phase p) {
  switch (p) {
    case Phase::kUnknown: return "unknown";
    case Phase::kPreparing: return "preparing";
    case Phase::kEncrypting: return "encrypting";
    case Phase::kEncrypted: return "encrypted";
    case Phase::kDecryptPreparing: return "decrypt-preparing";
    case Phase::kDecrypting: return "decrypting";
    case Phase::kDecrypted: return "decrypted";
  }
  // Reached only by a value outside the enumerators; PhaseStatus ends the same way.
  return "unknown";
}

// Both preparing phases already report the running status, so seven phases fold into five
// statuses.
model::EncryptionStatus PhaseStatus(Phase p) {
  using S = model::EncryptionStatus;
  switch (p) {
    case Phase::kPreparing:
    case Phase::kEncrypting: return S::kEncrypting;
    case Phase::kEncrypted: return S::kEncrypted;
    case Phase::kDecryptPreparing:
    case Phase::kDecrypting: return S::kDecrypting;
    case Phase::kDecrypted: return S::kUnencrypted;
    case Phase::kUnknown: break;
  }
  return S::kUnknown;
}

// The base is initialized before the members, so the message is formatted while src, dst and
// output still hold their text; only then are they moved.
CopyError::CopyError(std::string src, std::string dst, std::string output, const std::exception& raw)
    : vask::errors::Error(vask::errors::KindOf(raw), fmt::format("copy {} to {}: {}, err", src, dst, output), raw,
                          "copy error"),
      src_(std::move(src)),
      dst_(std::move(dst)),
      output_(std::move(output)) {}

const CopyError* FindCopyError(const std::exception& e) { return dynamic_cast<const CopyError*>(&e); }

}  // namespace sundrel::encryption::system
