#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vask/http/server/http.h"
#include "vask/http/server/out_batch.h"

namespace vask::http::server {

class Session;

// The writer of one answer. Headers go out with the first bytes: an answer
// written in one piece gets a Content-Length, one written in several pieces
// streams as chunks (or until close for HTTP/1.0 clients).
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Session& session, bool head, unsigned version, bool keep_alive)
      : session_(session), head_(head), version_(version), keep_alive_(keep_alive) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override;

  void Write(std::string_view data) override;

  void WriteOwned(std::string data) override;

  void WriteFile(FileBody body) override;

  void Flush() override;

  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }

  std::unique_ptr<vask::websocket::conn::Conn> UpgradeWebsocket(const Headers& response_headers) override;

  // After the handler returned: completes the answer. Returns whether the
  // connection may serve another request.
  bool Finish();

  // A handler failed: answers 500 when nothing went out yet, else cuts the
  // connection so that the client sees a truncated answer.
  bool Fail();

  bool hijacked() const { return hijacked_; }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  static constexpr std::size_t kOwnPieceBytes = 16 * 1024;
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  static constexpr std::size_t kNone = static_cast<std::size_t>(-2);

  // The checks every piece of the body passes. False when the piece is not
  // sent (HEAD, a status without body, nothing to send).
  bool BeginPiece(std::uint64_t size);

  void ReadDeclaredLength();

  void StartStream(OutBatch& out);

  void AppendPiece(OutBatch& out, std::string_view data);

  void AppendPiece(OutBatch& out, FileBody file);

  // The status line and headers, in a text with room for `room` more bytes
  // (a small body that joins them).
  std::string HeadBytes(Framing framing, std::size_t length, std::size_t room = 0);

  PieceEnd DeclaredEnd() const { return written_ == declared_length_ ? PieceEnd::kBodyComplete : PieceEnd::kMore; }

  void Send(OutBatch& out, PieceEnd end = PieceEnd::kMore);

  Session& session_;
  const bool head_;
  const unsigned version_;
  bool keep_alive_;
  Headers headers_;
  Headers sent_headers_;
  int status_ = 0;
  bool header_sent_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
  bool has_pending_ = false;
  std::string pending_;
  std::optional<FileBody> pending_file_;
  std::size_t discarded_ = 0;
  std::size_t declared_length_ = kUnknown;
  std::size_t written_ = 0;
  Framing framing_ = Framing::kNone;
};

}  // namespace vask::http::server
