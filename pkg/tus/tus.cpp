/*
 * Turns HTTP requests on uploads into calls on the data store and answers them in tus terms. Each
 * public handler method passes its work to Impl::Run, which checks the protocol version and turns
 * a thrown exception into an error answer through Fail. Work on an existing upload takes its lock
 * before reading the record, so the offset that was checked is still the one written at. The locks
 * belong to one Handler and do not reach other processes. Headers are set along the way, and
 * WriteHeader comes last, so a failure before it can still choose the status.
 */
#include "pkg/tus/tus.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/keylock/keylock.h"
#include "vask/strings/strings.h"

namespace sundrel::tus {

using vask::errors::Error;
using vask::errors::Kind;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;

namespace {

// Builds the error and leaves throwing to the caller. The kind is only a fallback for the status:
// kInvalid with ERR_UPLOAD_SIZE_EXCEEDED is answered with 413, not 400, because Fail looks at the
// code first.
Error ProtocolError(Kind kind, std::string_view code, std::string message) {
  return Error(kind, std::move(message), std::string(code));
}

// Used when no code settled the status. Kinds not listed become 500, which Fail also logs as an
// error.
int StatusOfKind(Kind kind) {
  switch (kind) {
    case Kind::kNotFound: return 404;
    case Kind::kInvalid: return 400;
    case Kind::kConflict: return 409;
    case Kind::kForbidden: return 403;
    case Kind::kUnauthorized: return 401;
    case Kind::kUnavailable: return 503;
    case Kind::kTimeout: return 504;
    case Kind::kUnsupported: return 501;
    default: return 500;
  }
}

std::optional<int> StatusOfProtocolCode(std::string_view code) {
  static const std::map<std::string_view, int> table = {
      {kErrUnsupportedVersion, 412}, {kErrInvalidContentType, 400},   {kErrInvalidUploadLength, 400},
      {kErrInvalidOffset, 400},      {kErrMismatchedOffset, 409},     {kErrUploadNotFound, 404},
      {kErrUploadLocked, 423},       {kErrUploadSizeExceeded, 413},   {kErrInvalidUploadMetadata, 400},
      {kErrInvalidConcat, 400},      {kErrModifyFinal, 403},          {kErrUploadNotFinished, 400},
      {kErrNotImplemented, 501},
  };
  // No entry means the code is not the protocol's own; Fail then asks the configured
  // status_of_code and after that the kind.
  auto it = table.find(code);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// The code of the error or of the first error it wraps that has one.
std::string FirstCode(const Error& e) {
  // Walks from the outside in, so a code on the outer error hides those beneath it. An error
  // without a code around ERR_UPLOAD_NOT_FOUND still gives 404.
  for (const Error* p = &e; p != nullptr; p = p->cause().get()) {
    if (!p->code().empty()) return p->code();
  }
  return {};
}

// Lets a body already held in memory be read like a streamed one. It keeps a view, so the string
// must outlive the reader. At the end it returns 0.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  std::size_t Read(char* data, std::size_t size) override {
    std::size_t n = std::min(size, s_.size() - pos_);
    std::memcpy(data, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Gives at most `limit` bytes of the reader.
class LimitReader : public Reader {
 public:
  LimitReader(Reader& r, std::int64_t limit) : r_(r), left_(limit) {}
  std::size_t Read(char* data, std::size_t size) override {
    // A spent limit looks like the end of the body to the store. WriteBody has to probe the
    // underlying reader to tell the two apart.
    if (left_ <= 0) return 0;
    // The smaller value is picked in 64-bit arithmetic before the cast, so a huge limit is not cut
    // short where size_t is narrower.
    std::size_t n = r_.Read(data, static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(size))));
    left_ -= static_cast<std::int64_t>(n);
    return n;
  }
  // Also true from the start when the limit is 0.
  bool Exhausted() const { return left_ <= 0; }

 private:
  Reader& r_;
  std::int64_t left_;
};

// At most 18 digits always fit in 64 bits, so overflow cannot occur. The whole text must be the
// number: "5x", "+5" and " 5" are refused, and "-5" parses but fails the sign test.
std::optional<std::int64_t> ParseNonNegative(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// The last segment of an escaped path.
std::string LastSegment(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so "/files/abc/" gives "abc". A path of slashes alone gives
  // an empty id, which Get refuses.
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Waits up to `timeout` for the upload's lock.
vask::keylock::KeyedLock::Guard LockUpload(vask::keylock::KeyedLock& locks, const std::string& id,
                                           std::chrono::milliseconds timeout) {
  // No guard within the timeout is answered with 423. Callers keep the returned guard in a local
  // until their work is done.
  auto guard = locks.LockFor(id, timeout);
  if (!guard) throw ProtocolError(Kind::kConflict, kErrUploadLocked, "file currently locked");
  return std::move(*guard);
}

}  // namespace

// Reached when Config.terminater is on but the store's upload does not override this; the client
// gets the same 501 as with the flag off.
void Upload::Terminate(const vask::ctx::Context&) {
  throw ProtocolError(Kind::kUnsupported, kErrNotImplemented, "termination is not supported");
}
// PostFile accepts a deferred length on the strength of Config.length_deferrer alone, so that flag
// belongs with a store whose uploads override this.
void Upload::DeclareLength(const vask::ctx::Context&, std::int64_t) {
  throw ProtocolError(Kind::kUnsupported, kErrNotImplemented, "deferred length is not supported");
}
void Upload::ConcatUploads(const vask::ctx::Context&, const std::vector<std::shared_ptr<Upload>>&) {
  throw ProtocolError(Kind::kUnsupported, kErrNotImplemented, "concatenation is not supported");
}

// Empty partial uploads and storage are written as null, while empty metadata stays an empty
// object. FromJSON skips nulls, so both come back empty.
std::string ToJSON(const FileInfo& info) {
  nlohmann::json j = {
      {"ID", info.id},
      {"Size", info.size},
      {"SizeIsDeferred", info.size_is_deferred},
      {"Offset", info.offset},
      {"MetaData", info.meta_data},
      {"IsPartial", info.is_partial},
      {"IsFinal", info.is_final},
      {"PartialUploads", info.partial_uploads.empty() ? nlohmann::json(nullptr) : nlohmann::json(info.partial_uploads)},
      {"Storage", info.storage.empty() ? nlohmann::json(nullptr) : nlohmann::json(info.storage)},
  };
  return j.dump();
}

FileInfo FromJSON(std::string_view json) {
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) throw Error(Kind::kInvalid, "upload record is not a JSON object");
    FileInfo info;
    // A key that is absent or null leaves the field at its default, so shorter records still load.
    // A value of the wrong type throws and ends up as kInvalid below.
    auto get = [&](const char* key, auto& out) {
      auto it = j.find(key);
      if (it != j.end() && !it->is_null()) it->get_to(out);
    };
    get("ID", info.id);
    get("Size", info.size);
    get("SizeIsDeferred", info.size_is_deferred);
    get("Offset", info.offset);
    get("MetaData", info.meta_data);
    get("IsPartial", info.is_partial);
    get("IsFinal", info.is_final);
    get("PartialUploads", info.partial_uploads);
    get("Storage", info.storage);
    return info;
  } catch (const Error&) {
    // This handler must stand before the general one, or the error thrown above would be wrapped a
    // second time.
    throw;
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, fmt::format("bad upload record: {}", e.what()));
  }
}

// For example, "name aGkudHh0,flag" gives name = "hi.txt" and flag = "". Empty fields are skipped,
// and a repeated key keeps its last value.
std::map<std::string, std::string> ParseMetadata(std::string_view header) {
  if (header.size() > kMaxMetadataBytes) {
    throw ProtocolError(Kind::kInvalid, kErrInvalidUploadMetadata, "upload metadata is too long");
  }
  std::map<std::string, std::string> out;
  for (std::string_view field : vask::strings::Split(header, ',')) {
    auto piece = vask::strings::Trim(field, vask::strings::kBlank);
    if (piece.empty()) continue;
    auto blank = piece.find(' ');
    // Without a blank, find gives npos and substr takes the whole piece, so the key is right in
    // both cases.
    std::string key(piece.substr(0, blank));
    if (blank == std::string_view::npos) {
      out[key] = "";
      continue;
    }
    auto value = vask::encoding::Base64Decode(vask::strings::Trim(piece.substr(blank + 1), vask::strings::kBlank));
    if (!value) {
      throw ProtocolError(Kind::kInvalid, kErrInvalidUploadMetadata,
                          fmt::format("upload metadata value of \"{}\" is not base64", key));
    }
    out[key] = std::move(*value);
  }
  return out;
}

// The map's order makes the output the same for the same metadata. An empty value leaves "key "
// with its blank, which ParseMetadata trims and reads back as empty.
std::string SerializeMetadata(const std::map<std::string, std::string>& meta) {
  std::string out;
  for (const auto& [k, v] : meta) {
    if (!out.empty()) out += ",";
    out += k;
    out += " ";
    out += vask::encoding::Base64Encode(v);
  }
  return out;
}

// One instance serves all requests of a Handler. The configuration is set by the constructor and
// only read afterwards.
struct Handler::Impl {
  Config c;
  // Per-upload locks held in memory.
  vask::keylock::KeyedLock locker;

  // The id goes in unescaped and LastSegment reads it back, so a store's ids must fit a URL path
  // as they are and hold no slash: "a/b" would return as "b".
  std::string URL(const Request& r, const std::string& id) const {
    return fmt::format("http://{}{}/{}", r.host, c.base_path, id);
  }

  void Base(ResponseWriter& w) const { w.Header().Set("Tus-Resumable", std::string(kVersion)); }

  // Picks the status in order: protocol code, status_of_code, kind. An exception that is no vask
  // Error stays at 500. Headers set before the failure, such as Location or Upload-Offset, remain
  // in the answer.
  void Fail(ResponseWriter& w, const Request& r, const std::exception& e) const {
    int status = 500;
    std::string code;
    if (const auto* err = dynamic_cast<const Error*>(&e)) {
      code = FirstCode(*err);
      std::optional<int> s = code.empty() ? std::nullopt : StatusOfProtocolCode(code);
      if (!s && !code.empty() && c.status_of_code) s = c.status_of_code(code);
      status = s.value_or(StatusOfKind(err->kind()));
    }
    if (status >= 500) {
      c.logger.Errorf("tus: {} {} failed: {}", r.method, r.target, e.what());
    } else {
      c.logger.Debugf("tus: {} {} refused: {}", r.method, r.target, e.what());
    }
    // Once the header is out, the status can no longer change, so the failure is only logged.
    if (w.HeaderWritten()) return;
    Base(w);
    // Tells a client refused over its version which one is spoken here.
    if (status == 412) w.Header().Set("Tus-Version", std::string(kVersion));
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    // An answer to HEAD must not carry a body.
    if (r.method != "HEAD") w.Write(code.empty() ? std::string(e.what()) + "\n" : code + ": " + e.what() + "\n");
  }

  void CheckVersion(const Request& r) const {
    if (r.headers.Get("Tus-Resumable") != kVersion) {
      throw ProtocolError(Kind::kInvalid, kErrUnsupportedVersion, "missing, invalid or unsupported Tus-Resumable header");
    }
  }

  // The version check sits inside the try so that its refusal is answered like any other. When f
  // throws, its locals, the lock guard among them, are destroyed before Fail writes.
  template <typename F>
  void Run(ResponseWriter& w, Request& r, F f) {
    try {
      CheckVersion(r);
      f();
    } catch (const std::exception& e) {
      Fail(w, r, e);
    }
  }

  std::shared_ptr<Upload> Get(const Request& r, const std::string& id) const {
    if (id.empty()) throw ProtocolError(Kind::kNotFound, kErrUploadNotFound, "upload not found");
    auto up = c.store->GetUpload(r.context, id);
    // A store may report an unknown id by throwing or by returning null; both reach the client as
    // not found.
    if (!up) throw ProtocolError(Kind::kNotFound, kErrUploadNotFound, "upload not found");
    return up;
  }

  // The record is read again after FinishUpload, so on_complete sees it as the store left it;
  // GetInfo must therefore still work on a finished upload. A throw from FinishUpload skips the
  // callback.
  void Finish(const Request& r, Upload& up, FileInfo info) const {
    up.FinishUpload(r.context);
    info = up.GetInfo(r.context);
    if (c.on_complete) c.on_complete(info);
  }

  // Writes the request's body at the upload's offset; the new offset.
  std::int64_t WriteBody(Request& r, Upload& up, const FileInfo& info, ResponseWriter& w) {
    const std::int64_t offset = info.offset;
    std::optional<std::int64_t> declared;
    // A missing or malformed length leaves this empty; the limit on the reader then does the work
    // alone.
    if (auto cl = r.headers.Get("Content-Length"); !cl.empty()) declared = ParseNonNegative(cl);
    // With size 100 and offset 60 there is room for 40, so a declared 50 is refused before a byte
    // is stored. While the length is deferred, max_size takes the place of the size.
    std::int64_t room = info.size_is_deferred ? (c.max_size > 0 ? c.max_size - offset : INT64_MAX)
                                              : info.size - offset;
    if (declared && *declared > room) {
      throw ProtocolError(Kind::kInvalid, kErrUploadSizeExceeded, "upload's size exceeded");
    }
    StringReader whole(r.body);
    Reader& body = r.body_reader != nullptr ? *r.body_reader : static_cast<Reader&>(whole);
    LimitReader limited(body, room);
    std::int64_t written = 0;
    try {
      // The count is taken from `written`, not from the return value, so a store must set it on
      // success as well as before throwing.
      up.WriteChunk(r.context, offset, limited, written);
    } catch (...) {
      // Tells the client where to resume: 25 bytes stored from offset 60 give 85.
      w.Header().Set("Upload-Offset", std::to_string(offset + written));
      throw;
    }
    // Finds a body longer than the room when no length was declared. The probe reads past the
    // limit, so it runs only once the room is used up. With no room and an empty body it finds
    // nothing and the call succeeds, which lets a PATCH retry the finish of a complete upload.
    if (limited.Exhausted()) {
      char probe;
      if (body.Read(&probe, 1) > 0) {
        w.Header().Set("Upload-Offset", std::to_string(offset + written));
        throw ProtocolError(Kind::kInvalid, kErrUploadSizeExceeded, "upload's size exceeded");
      }
    }
    return offset + written;
  }
};

Handler::Handler(Config config) : impl_(std::make_unique<Impl>()) {
  // The trailing slashes dropped next would double up with the one URL adds: "/files/" becomes
  // "/files".
  impl_->c = std::move(config);
  while (!impl_->c.base_path.empty() && impl_->c.base_path.back() == '/') impl_->c.base_path.pop_back();
}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
Handler::~Handler() = default;

// Everything that can be checked from the request is checked before NewUpload, so a refusal there
// leaves no record behind. After that the upload exists, and a failed first chunk still reports
// its Location.
void Handler::PostFile(ResponseWriter& w, Request& r) {
  auto& m = *impl_;
  m.Run(w, r, [&] {
    FileInfo info;
    std::vector<std::shared_ptr<Upload>> partials;
    const std::string concat = r.headers.Get("Upload-Concat");
    if (!concat.empty()) {
      if (!m.c.concater) throw ProtocolError(Kind::kUnsupported, kErrNotImplemented, "concatenation is not supported");
      if (concat == "partial") {
        info.is_partial = true;
      } else if (concat.rfind("final;", 0) == 0) {
        info.is_final = true;
        // Skips the six characters of "final;".
        std::string_view urls = std::string_view(concat).substr(6);
        for (std::string_view field : vask::strings::Split(urls, ' ')) {
          auto url = vask::strings::Trim(field, vask::strings::kBlank);
          if (url.empty()) continue;
          // Only the last segment counts, so absolute URLs and bare paths both work.
          const std::string id = LastSegment(url);
          auto up = m.Get(r, id);
          auto pinfo = up->GetInfo(r.context);
          if (!pinfo.is_partial) throw ProtocolError(Kind::kInvalid, kErrInvalidConcat, "upload is not partial: " + id);
          if (!pinfo.Complete()) throw ProtocolError(Kind::kInvalid, kErrUploadNotFinished, "upload not finished: " + id);
          // The final size is the sum of its parts: 30 and 70 give 100. Both lists keep the order
          // of the header, which is the order handed to ConcatUploads.
          info.size += pinfo.size;
          info.partial_uploads.push_back(pinfo.id);
          partials.push_back(std::move(up));
        }
        if (partials.empty()) throw ProtocolError(Kind::kInvalid, kErrInvalidConcat, "final upload names no partial upload");
      } else {
        throw ProtocolError(Kind::kInvalid, kErrInvalidConcat, "invalid Upload-Concat header");
      }
    }
    // A final upload has its size from its parts, so its length headers are not read.
    if (!info.is_final) {
      const std::string length = r.headers.Get("Upload-Length");
      const std::string defer = r.headers.Get("Upload-Defer-Length");
      if (!length.empty() && defer.empty()) {
        auto n = ParseNonNegative(length);
        if (!n) throw ProtocolError(Kind::kInvalid, kErrInvalidUploadLength, "invalid Upload-Length header");
        info.size = *n;
      } else if (length.empty() && defer == "1" && m.c.length_deferrer) {
        info.size_is_deferred = true;
      } else {
        throw ProtocolError(Kind::kInvalid, kErrInvalidUploadLength, "invalid Upload-Length or Upload-Defer-Length header");
      }
    }
    // A deferred length still has size 0 here and passes; WriteBody and PatchFile apply the limit
    // to it later.
    if (m.c.max_size > 0 && info.size > m.c.max_size) {
      throw ProtocolError(Kind::kInvalid, kErrUploadSizeExceeded, "maximum size exceeded");
    }
    info.meta_data = ParseMetadata(r.headers.Get("Upload-Metadata"));

    auto up = m.c.store->NewUpload(r.context, info);
    info = up->GetInfo(r.context);
    // The lock can only be taken now, because the store has just given the upload its id.
    auto guard = LockUpload(m.locker, info.id, m.c.lock_timeout);
    w.Header().Set("Location", m.URL(r, info.id));
    if (info.is_final) {
      up->ConcatUploads(r.context, partials);
      info.offset = info.size;
      m.Finish(r, *up, info);
    } else if (r.headers.Get("Content-Type") == "application/offset+octet-stream" &&
               (r.body_reader != nullptr || !r.body.empty())) {
      info.offset = m.WriteBody(r, *up, info, w);
      w.Header().Set("Upload-Offset", std::to_string(info.offset));
      if (info.Complete()) m.Finish(r, *up, info);
    } else if (info.Complete()) {
      m.Finish(r, *up, info);
    }
    m.Base(w);
    w.WriteHeader(201);
  });
}

void Handler::HeadFile(ResponseWriter& w, Request& r) {
  auto& m = *impl_;
  m.Run(w, r, [&] {
    const std::string id = LastSegment(r.raw_path);
    // Waits for a running write to end, so the offset reported is a settled one.
    auto guard = LockUpload(m.locker, id, m.c.lock_timeout);
    auto up = m.Get(r, id);
    auto info = up->GetInfo(r.context);
    // Runs before the offset header is set, so a failed finish gives an error instead of an offset
    // that looks done.
    if (m.c.finish_on_head && info.Complete() && !info.is_partial) m.Finish(r, *up, info);
    auto& h = w.Header();
    if (!info.meta_data.empty()) h.Set("Upload-Metadata", SerializeMetadata(info.meta_data));
    if (info.is_partial) h.Set("Upload-Concat", "partial");
    if (info.is_final) {
      std::string v = "final;";
      for (std::size_t i = 0; i < info.partial_uploads.size(); ++i) {
        // The paths carry no host, as in "final;/files/a /files/b".
        v += (i ? " " : "") + m.c.base_path + "/" + info.partial_uploads[i];
      }
      h.Set("Upload-Concat", v);
    }
    if (info.size_is_deferred) {
      h.Set("Upload-Defer-Length", "1");
    } else {
      h.Set("Upload-Length", std::to_string(info.size));
    }
    h.Set("Upload-Offset", std::to_string(info.offset));
    // A cached answer would give a stale offset to resume from.
    h.Set("Cache-Control", "no-store");
    m.Base(w);
    w.WriteHeader(200);
  });
}

void Handler::PatchFile(ResponseWriter& w, Request& r) {
  auto& m = *impl_;
  m.Run(w, r, [&] {
    if (r.headers.Get("Content-Type") != "application/offset+octet-stream") {
      throw ProtocolError(Kind::kInvalid, kErrInvalidContentType, "missing or invalid Content-Type header");
    }
    // Malformed requests are refused before the lock, so they never wait for another operation.
    auto offset = ParseNonNegative(r.headers.Get("Upload-Offset"));
    if (!offset) throw ProtocolError(Kind::kInvalid, kErrInvalidOffset, "missing or invalid Upload-Offset header");
    const std::string id = LastSegment(r.raw_path);
    auto guard = LockUpload(m.locker, id, m.c.lock_timeout);
    auto up = m.Get(r, id);
    auto info = up->GetInfo(r.context);
    if (info.is_final) throw ProtocolError(Kind::kForbidden, kErrModifyFinal, "modifying a final upload is not allowed");
    // Of two PATCHes at offset 60, the second waits for the lock, then finds the offset moved on
    // and gets 409 instead of writing over the first.
    if (*offset != info.offset) {
      throw ProtocolError(Kind::kConflict, kErrMismatchedOffset, "mismatched offset");
    }
    if (auto length = r.headers.Get("Upload-Length"); !length.empty()) {
      auto n = ParseNonNegative(length);
      // A known size may only be repeated. A deferred one may not fall below what is stored: at
      // offset 60, 50 is refused and 60 is accepted.
      if (!n || (!info.size_is_deferred && *n != info.size) || (info.size_is_deferred && *n < info.offset)) {
        throw ProtocolError(Kind::kInvalid, kErrInvalidUploadLength, "invalid Upload-Length header");
      }
      if (info.size_is_deferred) {
        if (m.c.max_size > 0 && *n > m.c.max_size) {
          throw ProtocolError(Kind::kInvalid, kErrUploadSizeExceeded, "maximum size exceeded");
        }
        up->DeclareLength(r.context, *n);
        // The local copy has to follow the store, since WriteBody takes its room from it and
        // Complete tests it below.
        info.size = *n;
        info.size_is_deferred = false;
      }
    }
    info.offset = m.WriteBody(r, *up, info, w);
    w.Header().Set("Upload-Offset", std::to_string(info.offset));
    // Also when it was complete before: the store still holding a complete
    // upload means its last finish failed, and the client tries again.
    if (info.Complete()) m.Finish(r, *up, info);
    m.Base(w);
    w.WriteHeader(204);
  });
}

void Handler::DelFile(ResponseWriter& w, Request& r) {
  auto& m = *impl_;
  m.Run(w, r, [&] {
    if (!m.c.terminater) throw ProtocolError(Kind::kUnsupported, kErrNotImplemented, "termination is not supported");
    const std::string id = LastSegment(r.raw_path);
    auto guard = LockUpload(m.locker, id, m.c.lock_timeout);
    auto up = m.Get(r, id);
    // Read before Terminate, because the callback needs the record and the store may no longer
    // have it afterwards. If Terminate throws, the callback is not run.
    auto info = up->GetInfo(r.context);
    up->Terminate(r.context);
    if (m.c.on_terminate) m.c.on_terminate(info);
    m.Base(w);
    w.WriteHeader(204);
  });
}

}  // namespace sundrel::tus
