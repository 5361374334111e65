#pragma once

// The encryption phase of one drive, read again from the disk whenever it is
// needed, and the reports and errors the engines hand out.

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "internal/model/basic.h"
#include "vask/errors/error.h"

namespace sundrel::encryption::system {

enum class Phase { kUnknown, kPreparing, kEncrypting, kEncrypted, kDecryptPreparing, kDecrypting, kDecrypted };

// "unknown", "preparing", "encrypting", "encrypted", "decrypt-preparing",
// "decrypting", "decrypted".
std::string_view PhaseText(Phase p);
// The drive encryption status a phase reports.
model::EncryptionStatus PhaseStatus(Phase p);

struct Encryption {
  std::string drive_path;
  model::EncryptionStatus status = model::EncryptionStatus::kUnknown;
  bool operator==(const Encryption&) const = default;
};

// One progress report of an encryption or decryption run.
struct Progress {
  Encryption encryption;
  double progress = 0;  // percent, 0 to 100
  std::chrono::seconds eta{0};
  bool is_complete = false;
  std::exception_ptr err;
};

// The failure of a copy command: "copy <src> to <dst>: <output>, err: <raw>".
// Output keeps the command's combined output, so that callers can tell a
// full disk from it.
class CopyError : public vask::errors::Error {
 public:
  CopyError(std::string src, std::string dst, std::string output, const std::exception& raw);
  const std::string& src_path() const noexcept { return src_; }
  const std::string& dst_path() const noexcept { return dst_; }
  const std::string& output() const noexcept { return output_; }

 private:
  std::string src_, dst_, output_;
};

// The CopyError anywhere in the chain of `e`, or null.
const CopyError* FindCopyError(const std::exception& e);

}  // namespace sundrel::encryption::system
