/*
 * Turns a handler's calls into the bytes of one HTTP answer and queues them on the session.
 * WriteHeader fixes the status and a copy of the headers; body pieces then pass BeginPiece. With a
 * declared Content-Length, pieces go out as they are written. Without one the first piece is held,
 * so that Finish can send it with its exact length, while a second piece or a Flush starts a
 * stream. Finish or Fail comes last, and its result says whether the connection may be reused.
 */
#include "vask/http/server/conn_writer.h"

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/http/server/session.h"
#include "vask/websocket/conn/beast_accept.h"

namespace vask::http::server {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// The thread's copy, renewed each second.
const std::string& HttpDate() {
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now == cached_at) return cached;
  cached_at = now;
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  cached = buf;
  return cached;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' || c == ';' ||
        c == '<' || c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' ||
        c == '{' || c == '}' || c == '"') {
      return false;
    }
  }
  return true;
}

// Appends a header value; it may not end the header line early: line
// breaks become spaces.
void AppendHeaderValue(std::string& out, std::string_view v) {
  // Only the appended part is scanned: out already holds earlier header lines, whose own line
  // breaks must stay.
  const std::size_t from = out.size();
  out.append(v);
  for (std::size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
}

void AppendDecimal(std::string& out, std::uint64_t v) {
  const fmt::format_int digits(v);
  out.append(digits.data(), digits.size());
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

}  // namespace

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0 || hijacked_) return;
  if (status < 100 || status > 999) throw Error(Kind::kInvalid, fmt::format("invalid WriteHeader code {}", status));
  status_ = status;
  // Changes made through Header() after this copy do not reach the answer.
  sent_headers_ = headers_;
}

void ConnWriter::Write(std::string_view data) {
  if (!BeginPiece(data.size())) return;
  OutBatch out;
  if (declared_length_ != kNone) {
    if (!header_sent_) out.Head(HeadBytes(Framing::kLength, declared_length_));
    out.Bytes(data);
    // Counted before DeclaredEnd compares: with 10 declared, a piece of 4 goes out as kMore, and
    // one of 6 then brings written_ to 10 and goes out as kBodyComplete.
    written_ += data.size();
    Send(out, DeclaredEnd());
    return;
  }
  if (!header_sent_ && !has_pending_) {
    pending_.assign(data);
    has_pending_ = true;
    return;
  }
  if (!header_sent_) StartStream(out);
  AppendPiece(out, data);
  Send(out);
}

void ConnWriter::WriteOwned(std::string data) {
  if (!BeginPiece(data.size())) return;
  // The first piece of an answer of no declared length waits for the
  // handler's end as Write keeps it, only without a copy.
  if (declared_length_ == kNone && !header_sent_ && !has_pending_) {
    pending_ = std::move(data);
    has_pending_ = true;
    return;
  }
  // Write runs BeginPiece a second time, which is harmless: it counts only the pieces it turns
  // away, and those have already returned above.
  Write(data);
}

void ConnWriter::WriteFile(FileBody body) {
  if (!BeginPiece(body.length())) return;
  OutBatch out;
  if (declared_length_ != kNone) {
    if (!header_sent_) out.Head(HeadBytes(Framing::kLength, declared_length_));
    // The length is taken before body is handed over, since moving a FileBody sets its source's
    // length to 0.
    written_ += body.length();
    out.File(std::move(body));
    Send(out, DeclaredEnd());
    return;
  }
  if (!header_sent_ && !has_pending_) {
    pending_file_.emplace(std::move(body));
    has_pending_ = true;
    return;
  }
  if (!header_sent_) StartStream(out);
  AppendPiece(out, std::move(body));
  Send(out);
}

void ConnWriter::Flush() {
  if (hijacked_ || failed_) return;
  if (status_ == 0) WriteHeader(200);
  // Once the head is out, each piece is sent by the call that writes it, so nothing is held back
  // to flush.
  if (header_sent_) return;
  if (declared_length_ == kUnknown) ReadDeclaredLength();
  if (head_ || !BodyAllowed(status_) || declared_length_ != kNone) {
    if (head_ || !BodyAllowed(status_)) return;  // the head goes out at the end, with its length
    OutBatch out;
    out.Head(HeadBytes(Framing::kLength, declared_length_));
    Send(out);
    return;
  }
  // The final length is not known here, so even an answer that turns out to have a single piece is
  // streamed; a held piece goes out with the head.
  OutBatch out;
  StartStream(out);
  Send(out);
}

std::unique_ptr<vask::websocket::conn::Conn> ConnWriter::UpgradeWebsocket(const Headers& response_headers) {
  if (status_ != 0 || hijacked_) throw Error(Kind::kInvalid, "websocket: response already written");
  const auto& req = session_.BeastRequest();
  if (!beast::websocket::is_upgrade(req)) {
    throw Error(Kind::kInvalid, "websocket: the client is not using the websocket protocol");
  }
  if (session_.IsUnix()) throw Error(Kind::kUnsupported, "websocket: not available on a UNIX socket listener");
  std::vector<std::pair<std::string, std::string>> extra;
  for (const auto& [name, values] : response_headers.All()) {
    for (const auto& v : values) extra.emplace_back(name, v);
  }
  // The checks above come first, so that a refused upgrade leaves the connection with the session.
  auto socket = session_.Hijack();
  if (!socket) throw Error(Kind::kUnavailable, "websocket: client connection lost");
  // Set before AcceptUpgrade, so that if it throws, Finish and Fail leave the connection alone.
  hijacked_ = true;
  return vask::websocket::conn::AcceptUpgrade(std::move(*socket), req, extra);
}

bool ConnWriter::Finish() {
  if (hijacked_) return false;
  if (failed_) return false;
  if (status_ == 0) WriteHeader(200);
  if (declared_length_ == kUnknown && !header_sent_) ReadDeclaredLength();
  if (!header_sent_) {
    OutBatch out;
    if (head_) {
      // For HEAD the length is the declared one, or else the sum of the pieces turned away: writes
      // of 5 and 7 bytes give a Content-Length of 12 and no body. With neither, the header is left
      // out.
      std::size_t n = declared_length_ != kNone ? declared_length_ : discarded_;
      out.Head(HeadBytes(n > 0 || declared_length_ != kNone ? Framing::kLength : Framing::kNone, n));
    } else if (!BodyAllowed(status_)) {
      out.Head(HeadBytes(Framing::kNone, 0));
    } else if (declared_length_ != kNone) {
      // Declared but nothing written: the client waits for bytes that never come.
      if (declared_length_ > 0) keep_alive_ = false;
      // keep_alive_ has to be settled by now, since HeadBytes writes the Connection header from
      // it.
      out.Head(HeadBytes(Framing::kLength, declared_length_));
    } else if (pending_file_) {
      out.Head(HeadBytes(Framing::kLength, pending_file_->length()));
      out.File(std::move(*pending_file_));
      pending_file_.reset();
    } else {
      // A large body leaves as it is; a small one joins its head.
      const bool own = pending_.size() >= kOwnPieceBytes;
      out.Head(HeadBytes(Framing::kLength, pending_.size(), own ? 0 : pending_.size()));
      if (own) {
        out.Take(std::move(pending_));
      } else {
        out.Bytes(pending_);
      }
    }
    Send(out, PieceEnd::kHandlerDone);
    return !failed_ && keep_alive_;
  }
  if (framing_ == Framing::kChunked) {
    OutBatch out;
    out.Bytes("0\r\n\r\n");
    Send(out, PieceEnd::kHandlerDone);
  }
  if (framing_ == Framing::kUntilClose) keep_alive_ = false;
  // The client still expects the missing bytes and would take the next answer for them.
  if (framing_ == Framing::kLength && written_ < declared_length_) keep_alive_ = false;
  return !failed_ && keep_alive_;
}

bool ConnWriter::Fail() {
  if (hijacked_) return false;
  if (header_sent_ || failed_) {
    failed_ = true;
    return false;
  }
  headers_ = Headers();
  headers_.Set("Content-Type", "text/plain; charset=utf-8");
  headers_.Set("X-Content-Type-Options", "nosniff");
  // WriteHeader ignores calls while status_ is set, so it is cleared for the 500 to take effect;
  // the body the handler left pending is dropped too.
  status_ = 0;
  has_pending_ = false;
  pending_.clear();
  pending_file_.reset();
  declared_length_ = kNone;
  WriteHeader(500);
  if (!head_) {
    pending_ = "Internal Server Error\n";
    has_pending_ = true;
  }
  return Finish();
}

bool ConnWriter::BeginPiece(std::uint64_t size) {
  if (hijacked_) throw Error(Kind::kInvalid, "http: connection has been hijacked");
  if (status_ == 0) WriteHeader(200);
  if (failed_) throw Error(Kind::kUnavailable, "http: client connection lost");
  if (head_ || !BodyAllowed(status_)) {
    discarded_ += size;
    return false;
  }
  // An empty piece must not go out: as a chunk its size would be 0, which ends a chunked body. It
  // has still set the status to 200 if there was none.
  if (size == 0) return false;
  if (declared_length_ == kUnknown && !header_sent_) ReadDeclaredLength();
  // Checked before the piece is sent or counted: with 10 declared and 8 written, a piece of 3 is
  // refused whole.
  if (declared_length_ != kNone && written_ + size > declared_length_) {
    keep_alive_ = false;
    throw Error(Kind::kInvalid, "http: wrote more than the declared Content-Length");
  }
  return true;
}

// Must run after WriteHeader, as it reads the copy made there. kNone is set first, so a missing,
// overlong or non-decimal value counts as no declaration.
void ConnWriter::ReadDeclaredLength() {
  declared_length_ = kNone;
  auto v = sent_headers_.Get("Content-Length");
  // Eighteen digits stay below 10^18, so n can neither overflow a 64-bit size_t nor reach kUnknown
  // or kNone, its two largest values.
  if (v.empty() || v.size() > 18) return;
  std::size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  declared_length_ = n;
}

void ConnWriter::StartStream(OutBatch& out) {
  framing_ = version_ >= 11 ? Framing::kChunked : Framing::kUntilClose;
  // Without chunks, only the closing of the connection marks the end of the body. This comes
  // before HeadBytes so that the head announces it.
  if (framing_ == Framing::kUntilClose) keep_alive_ = false;
  out.Head(HeadBytes(framing_, 0));
  if (has_pending_) {
    if (pending_file_) {
      AppendPiece(out, std::move(*pending_file_));
      pending_file_.reset();
    } else {
      AppendPiece(out, pending_);
    }
    pending_.clear();
    has_pending_ = false;
  }
}

// The chunk size is hexadecimal and counts the data alone: 26 bytes go out as 1a, a line break,
// the data and another line break.
void ConnWriter::AppendPiece(OutBatch& out, std::string_view data) {
  if (framing_ == Framing::kChunked) out.Bytes(fmt::format("{:x}\r\n", data.size()));
  out.Bytes(data);
  if (framing_ == Framing::kChunked) out.Bytes("\r\n");
}

void ConnWriter::AppendPiece(OutBatch& out, FileBody file) {
  if (framing_ == Framing::kChunked) out.Bytes(fmt::format("{:x}\r\n", file.length()));
  out.File(std::move(file));
  if (framing_ == Framing::kChunked) out.Bytes("\r\n");
}

// Does more than format: it marks the head as sent and settles framing_ and keep_alive_, so it is
// called once per answer, with a Send to follow.
std::string ConnWriter::HeadBytes(Framing framing, std::size_t length, std::size_t room) {
  using namespace std::string_view_literals;  // lengths known, no strlen
  header_sent_ = true;
  if (framing_ == Framing::kNone) framing_ = framing;
  if (session_.Srv().shutting_down_) keep_alive_ = false;
  auto conn = sent_headers_.Get("Connection");
  if (beast::iequals(conn, "close")) keep_alive_ = false;
  std::string out = session_.TakeAnswerRoom();
  out.reserve(256 + room);
  out += "HTTP/1.1 "sv;
  AppendDecimal(out, static_cast<std::uint64_t>(status_));
  out += ' ';
  out += std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status_)));
  out += "\r\n"sv;
  for (const auto& [name, values] : sent_headers_.All()) {
    // The framing headers are written below from what was chosen here, so the handler's own values
    // cannot contradict the body sent.
    if (!ValidHeaderName(name) || name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") {
      continue;
    }
    for (const auto& v : values) {
      out += name;
      out += ": "sv;
      AppendHeaderValue(out, v);
      out += "\r\n"sv;
    }
  }
  if (!sent_headers_.Has("Date")) {
    out += "Date: "sv;
    out += HttpDate();
    out += "\r\n"sv;
  }
  if (framing == Framing::kLength) {
    out += "Content-Length: "sv;
    AppendDecimal(out, length);
    out += "\r\n"sv;
  }
  if (framing == Framing::kChunked) out += "Transfer-Encoding: chunked\r\n"sv;
  // HTTP/1.1 connections persist by default and older ones close, so only a departure from the
  // default is written.
  if (!keep_alive_) {
    out += "Connection: close\r\n"sv;
  } else if (version_ < 11) {
    out += "Connection: keep-alive\r\n"sv;
  }
  out += "\r\n"sv;
  return out;
}

void ConnWriter::Send(OutBatch& out, PieceEnd end) {
  if (failed_) throw Error(Kind::kUnavailable, "http: client connection lost");
  if (!session_.Enqueue(out.pieces(), end)) {
    // Stays set: later pieces throw in BeginPiece, and Fail returns false without trying to send a
    // 500.
    failed_ = true;
    throw Error(Kind::kUnavailable, "http: write to client failed: client connection lost");
  }
}

}  // namespace vask::http::server
