/*
 * Stores, reads, lists and removes objects in an S3 bucket over HTTP. Methods such as Upload take
 * keys relative to the credentials' prefix, make full keys of them and hand a Call to Send, which
 * signs and performs it and leaves the judging of the status to its caller. Current keeps the one
 * session that requests share, under a mutex, and replaces it when its keys near their expiry or
 * are refused. Bad answers become errors in ThrowS3Error, with the HTTP status kept in the cause
 * chain.
 */
#include "internal/ncs/storage.h"

#include <future>
#include <set>
#include <streambuf>

#include <fmt/format.h>

#include "internal/ncs/ncs.h"
#include "vask/strings/strings.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::ncs {

namespace errs = vask::errors;
namespace http = orvane::service::http::client;

namespace {

constexpr std::string_view kMetaPrefix = "x-amz-meta-";
// Limits the part uploads that run at once. One further part may already be read into memory while
// it waits for a place.
constexpr std::size_t kPartsInFlight = 4;

// An unreadable or missing date gives 0. HTTP dates have whole seconds, so the result is always a
// multiple of 1000.
std::int64_t ParseHttpDateMs(const std::string& text) {
  const auto t = vask::timeutil::ParseHTTPDate(text, {.fixdate_prefix = true});
  return t ? std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() * 1000 : 0;
}

// Keeps milliseconds, unlike the HTTP form. Unreadable text gives 0, which ListPrefixWithMetadata
// takes as no time at all.
std::int64_t ParseIsoMs(const std::string& text) {
  try {
    const auto t = vask::timeutil::ParseRFC3339(text);
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  } catch (const errs::Error&) {
    return 0;
  }
}

std::int64_t ParseInt(const std::string& text) {
  try {
    // Text without a number and numbers out of range make stoll throw; both end as 0, like empty
    // text.
    return text.empty() ? 0 : std::stoll(text);
  } catch (const std::exception&) {
    return 0;
  }
}

// Reads an object range by range, each fetched when the reader gets there.
class RangeBuf : public std::streambuf {
 public:
  RangeBuf(std::int64_t size, std::int64_t chunk, std::function<std::string(std::int64_t, std::int64_t)> fetch)
      : size_(size), chunk_(chunk), fetch_(std::move(fetch)) {}

 protected:
  // The stream calls this when its buffer is used up, so no more than one chunk is buffered here.
  // With size 70 and chunk 32 the fetches are 32 bytes at 0, 32 at 32 and 6 at 64.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (offset_ >= size_) return traits_type::eof();
    const std::int64_t n = std::min(chunk_, size_ - offset_);
    buf_ = fetch_(offset_, n);
    if (buf_.empty()) return traits_type::eof();
    // Moves on by what arrived, not by what was asked for, so a shorter answer leaves no gap.
    offset_ += static_cast<std::int64_t>(buf_.size());
    setg(buf_.data(), buf_.data(), buf_.data() + buf_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  std::int64_t size_;
  std::int64_t chunk_;
  std::function<std::string(std::int64_t, std::int64_t)> fetch_;
  // The start of the next range to fetch, which is ahead of the reader's own position while
  // buffered bytes remain.
  std::int64_t offset_ = 0;
  // The stream's read pointers point into this string, so it may be replaced only when they have
  // reached its end.
  std::string buf_;
};

bool Ok(int status) { return status >= 200 && status < 300; }

}  // namespace

// Does not return. The storage error is the cause beneath the operation's name, so
// CloudStorageStatus still finds the HTTP status.
void ThrowS3Error(std::string_view op, const http::Response& resp) {
  const std::string code = XmlText(resp.body, "Code");
  std::string message = XmlText(resp.body, "Message");
  // Keeps a long server message from filling errors and logs.
  if (message.size() > 1024) message.resize(1024);
  // An answer without an XML code, such as one to a HEAD request, is described by its status
  // alone, as in "HTTP 403".
  const std::string text = code.empty() ? fmt::format("HTTP {}", resp.status_code) : code + ": " + message;
  const errs::Error cause = CloudStorageError(resp.status_code, text);
  if (code == "StorageQuotaExceeded" || code == "QuotaExceeded") {
    // The quota error sits between the operation and the storage error, so a test for
    // kQuotaExceeded and a look-up of the status both succeed.
    throw errs::Error(errs::Kind::kConflict, std::string(op), errs::Error(errs::Kind::kConflict, std::string(kQuotaExceeded), cause, std::string(kQuotaExceeded)));
  }
  throw errs::Error(std::string(op), cause);
}

S3Storage::S3Storage(vask::logger::Logger logger, CredentialsSource credentials, S3Options options)
    : logger_(std::move(logger)),
      credentials_(std::move(credentials)),
      options_(std::move(options)),
      http_(http::New(logger_, "sundrel-ncs", "1")) {
  http_.SetRetryCount(2).SetRetryWaitTime(std::chrono::milliseconds(200));
  // A time-out of zero or less leaves the HTTP client's own setting in place.
  if (options_.timeout.count() > 0) http_.SetTimeout(options_.timeout);
  if (options_.connect_timeout.count() > 0) http_.SetConnectTimeout(options_.connect_timeout);
  if (options_.stall_timeout.count() > 0) http_.SetStallTimeout(options_.stall_timeout);
  // S3 refuses parts below 5 MiB, except the last one, so a smaller setting is raised to 5,242,880
  // bytes.
  if (options_.part_size < (std::int64_t{5} << 20)) options_.part_size = std::int64_t{5} << 20;
  // RangeBuf could not advance with a chunk of 0, so 32 MiB is used then.
  if (options_.download_chunk <= 0) options_.download_chunk = std::int64_t{32} << 20;
}

// Returns a shared pointer, so a caller can go on with its session while another thread replaces
// it. The lock stays held while credentials are fetched: other callers wait and then reuse the new
// session, unless they ask for a renewal themselves.
std::shared_ptr<const S3Storage::Session> S3Storage::Current(const vask::ctx::Context& ctx, bool renew) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::system_clock::now();
  // Keys without an expiry are kept until a renewal is asked for. Others are replaced early: with
  // renew_before at 5 minutes, keys that expire in 4 are no longer used.
  if (session_ && !renew &&
      (!session_->creds.expires_at || *session_->creds.expires_at - options_.renew_before > now)) {
    return session_;
  }
  auto s = std::make_shared<Session>();
  s->creds = credentials_(ctx);
  const std::string& endpoint = s->creds.endpoint;
  if (!AllowedURL(endpoint, options_.allow_plain_http)) {
    throw errs::Invalid("ncs: the cloud storage endpoint must be an https URL");
  }
  if (endpoint.starts_with("http://")) {
    logger_.Warnf("ncs: cloud storage over plain http at {} (test set-up)", endpoint);
  }
  const auto scheme_end = endpoint.find("://") + 3;
  // The search starts behind "://", or its slashes would count as the path. An endpoint ending in
  // "host:9000/base/" gives the host "host:9000" and the base path "/base".
  const auto path_at = endpoint.find('/', scheme_end);
  s->scheme_host = endpoint.substr(0, path_at);
  s->host = s->scheme_host.substr(scheme_end);
  if (path_at != std::string::npos) {
    s->base_path = endpoint.substr(path_at);
    while (s->base_path.ends_with('/')) s->base_path.pop_back();
  }
  // This text becomes the signed host header, where blanks and line breaks have no place; an "@"
  // would mean user data in front of the host.
  if (s->host.empty() || s->host.find_first_of("@ \t\r\n") != std::string::npos) {
    throw errs::Invalid("ncs: the cloud storage endpoint has no valid host");
  }
  // The signature's scope needs a region even when the credentials name none.
  if (s->creds.region.empty()) s->creds.region = "us-east-1";
  // Stored only after all checks, so a failed renewal leaves the previous session in place.
  session_ = std::move(s);
  return session_;
}

std::string S3Storage::FullKey(const Session& s, std::string_view key) const { return s.creds.prefix + std::string(key); }

// A key outside the prefix comes back unchanged.
std::string S3Storage::Relative(const Session& s, std::string_view full) const {
  if (full.starts_with(s.creds.prefix)) full.remove_prefix(s.creds.prefix.size());
  return std::string(full);
}

// Returns the answer whatever its status, so callers must test it. If no answer comes, a storage
// error with status 0 is thrown, while a cancellation passes through as it is. Refused keys are
// renewed and the request is repeated once.
http::Response S3Storage::Send(const vask::ctx::Context& ctx, const Call& call, std::string_view op) {
  // The body is the same for both attempts, so it is hashed once. Signature and headers depend on
  // the session and the time and are rebuilt in the loop.
  const std::string payload = Sha256Hex(call.body);
  for (int attempt = 0;; ++attempt) {
    const auto s = Current(ctx, attempt > 0);
    // The bucket is the first path segment, not part of the host name. An empty key addresses the
    // bucket itself, as the listings need. This same encoded path goes into the signature and the
    // URL; a difference between them would make the signature invalid.
    std::string path = s->base_path + "/" + UriEncode(s->creds.bucket, false);
    if (!call.key.empty()) path += "/" + UriEncode(call.key, true);
    Pairs headers = call.headers;
    // The host has to be signed but is not copied into the request below, where the URL already
    // names it.
    headers.emplace_back("host", s->host);
    SignV4({s->creds.access_key_id, s->creds.secret_access_key, s->creds.region, "s3"}, call.method, path, call.query,
           headers, payload, std::chrono::system_clock::now());
    http::Request req;
    req.method = call.method;
    req.url = s->scheme_host + path;
    if (!call.query.empty()) req.url += "?" + EncodeQuery(call.query);
    for (auto& [k, v] : headers) {
      if (k != "host") req.headers.emplace_back(std::move(k), std::move(v));
    }
    // Copied and not moved, because a second attempt needs the body again.
    req.body = call.body;
    http::Response resp;
    try {
      resp = http_.Do(ctx, std::move(req));
    } catch (const errs::Error& e) {
      if (e.kind() == errs::Kind::kCanceled) throw;
      // The URL carries no secret: the signature travels in a header.
      throw errs::Error(std::string(op), CloudStorageError(0, e.what()));
    }
    if (attempt == 0 && resp.status_code == 403) {
      const std::string code = XmlText(resp.body, "Code");
      // Only these codes point to keys that a renewal can replace. Another 403, such as
      // AccessDenied, goes back to the caller at once.
      if (code == "InvalidAccessKeyId" || code == "ExpiredToken" || code == "TokenRefreshRequired") {
        logger_.Infof("ncs: storage keys refused ({}), renewing them", code);
        continue;
      }
    }
    return resp;
  }
}

void S3Storage::AddUploadHeaders(const Session& s, Pairs& headers, const std::optional<Metadata>& metadata) const {
  Metadata all;
  if (metadata) all = *metadata;
  // The credentials' required entries win over the caller's.
  for (const auto& [k, v] : s.creds.required_metadata) all[vask::strings::ToLowerAscii(k)] = v;
  for (const auto& [k, v] : all) headers.emplace_back(std::string(kMetaPrefix) + vask::strings::ToLowerAscii(k), v);
  // Without an algorithm no encryption header is sent, and the choice is left to the store. A key
  // id is sent only along with an algorithm.
  if (!s.creds.encryption.algorithm.empty()) {
    headers.emplace_back("x-amz-server-side-encryption", s.creds.encryption.algorithm);
    if (!s.creds.encryption.kms_key_id.empty()) {
      headers.emplace_back("x-amz-server-side-encryption-aws-kms-key-id", s.creds.encryption.kms_key_id);
    }
  }
}

// Sends the whole stream from its beginning, wherever the reader stood. The size must be known
// first, since it decides between one request and a multipart upload.
void S3Storage::Upload(const vask::ctx::Context& ctx, const std::string& key, std::istream& body,
                       const std::optional<Metadata>& metadata) {
  const auto s = Current(ctx, false);
  // A stream left in a failed state by an earlier read would refuse to seek.
  body.clear();
  body.seekg(0, std::ios::end);
  const std::int64_t size = static_cast<std::int64_t>(body.tellg());
  body.seekg(0, std::ios::beg);
  if (size < 0 || !body) throw errs::Invalid(fmt::format("upload {}: the reader cannot seek", key));
  const std::string full = FullKey(*s, key);
  // A body of exactly the threshold still goes up in one request.
  if (size > options_.multipart_threshold) {
    PutParts(ctx, *s, full, body, size, metadata);
  } else {
    PutWhole(ctx, *s, full, body, size, metadata);
  }
}

void S3Storage::PutWhole(const vask::ctx::Context& ctx, const Session& s, const std::string& full, std::istream& body,
                         std::int64_t size, const std::optional<Metadata>& metadata) {
  // The object is held in memory in full, which is why Upload sends only bodies up to the
  // threshold here.
  Call call{"PUT", full, {}, {{"Content-Type", "application/octet-stream"}}, std::string(static_cast<std::size_t>(size), '\0')};
  body.read(call.body.data(), size);
  // Catches a body that became shorter after its size was measured.
  if (body.gcount() != size) throw errs::Internal(fmt::format("upload {}: short read", full));
  AddUploadHeaders(s, call.headers, metadata);
  const auto resp = Send(ctx, call, "upload " + Relative(s, full));
  if (!Ok(resp.status_code)) ThrowS3Error("upload " + Relative(s, full), resp);
}

// Works in three steps: the start request yields an upload id, the parts are sent under that id,
// and the completion joins them. Until then no new object appears under the key. A failure after
// the start aborts the upload, since parts left behind would go on taking up space.
void S3Storage::PutParts(const vask::ctx::Context& ctx, const Session& s, const std::string& full, std::istream& body,
                         std::int64_t size, const std::optional<Metadata>& metadata) {
  const std::string op = "upload " + Relative(s, full);
  Call start{"POST", full, {{"uploads", ""}}, {{"Content-Type", "application/octet-stream"}}, ""};
  AddUploadHeaders(s, start.headers, metadata);
  auto resp = Send(ctx, start, op);
  if (!Ok(resp.status_code)) ThrowS3Error(op, resp);
  const std::string upload_id = XmlText(resp.body, "UploadId");
  if (upload_id.empty()) throw errs::Internal(op + ": no upload id in the answer");
  // Parts go up a few at a time; each holds its bytes until it is sent.
  std::vector<std::future<std::string>> inflight;
  std::vector<std::string> etags;
  try {
    int part = 0;
    for (std::int64_t done = 0; done < size;) {
      // The last part takes the rest: 12 MiB in parts of 5 MiB gives 5, 5 and 2. Part numbers
      // start at 1, as S3 requires.
      const std::int64_t n = std::min(options_.part_size, size - done);
      ++part;
      std::string data(static_cast<std::size_t>(n), '\0');
      // Reading stays in this thread because the stream has a single position; only the sending
      // runs in parallel.
      body.read(data.data(), n);
      if (body.gcount() != n) throw errs::Internal(op + ": short read");
      if (inflight.size() >= kPartsInFlight) {
        // Waits for the oldest part to make room, and rethrows its error if it failed, which ends
        // the loop early.
        etags.push_back(inflight.front().get());
        inflight.erase(inflight.begin());
      }
      // Encryption with a customer's key would need its headers on every
      // part; the managed kinds are set once at the start.
      inflight.push_back(std::async(std::launch::async, [this, &ctx, &full, &upload_id, &op, part, data = std::move(data)]() mutable {
        Call put{"PUT", full, {{"partNumber", std::to_string(part)}, {"uploadId", upload_id}}, {}, std::move(data)};
        const auto r = Send(ctx, put, op);
        if (!Ok(r.status_code)) ThrowS3Error(fmt::format("{}: part {}", op, part), r);
        return r.Header("ETag");
      }));
      done += n;
    }
    for (auto& f : inflight) etags.push_back(f.get());
    inflight.clear();
    std::string complete = "<CompleteMultipartUpload>";
    for (std::size_t i = 0; i < etags.size(); ++i) {
      complete += fmt::format("<Part><PartNumber>{}</PartNumber><ETag>{}</ETag></Part>", i + 1, etags[i]);
    }
    complete += "</CompleteMultipartUpload>";
    Call finish{"POST", full, {{"uploadId", upload_id}}, {{"Content-Type", "application/xml"}}, complete};
    resp = Send(ctx, finish, op);
    // A completion can also fail after a 200 status line, so the body is searched for an error as
    // well.
    if (!Ok(resp.status_code) || resp.body.find("<Error>") != std::string::npos) ThrowS3Error(op + ": complete", resp);
  } catch (...) {
    // Every part still in flight ends before the upload is aborted.
    for (auto& f : inflight) {
      // A future whose result was already taken is no longer valid, and waiting on it would be
      // undefined behaviour.
      if (f.valid()) f.wait();
    }
    try {
      // Uses a context of its own, because the caller's may be the very thing that was cancelled
      // or ran out of time.
      Send(vask::ctx::Background().WithTimeout(std::chrono::seconds(30)),
           Call{"DELETE", full, {{"uploadId", upload_id}}, {}, ""}, op + ": abort");
    } catch (const std::exception& e) {
      // An exception from the clean-up is only logged, so the caller gets the error that stopped
      // the upload.
      logger_.Warnf("ncs: could not remove the incomplete upload of {}: {}", Relative(s, full), e.what());
    }
    throw;
  }
}

// Takes a full key and leaves Key empty; methods that pass the result on fill in the relative key.
// A missing object is a normal result here, not an error.
std::optional<ObjectInfo> S3Storage::Head(const vask::ctx::Context& ctx, const std::string& full) {
  const auto resp = Send(ctx, Call{"HEAD", full, {}, {}, ""}, "stat " + full);
  if (resp.status_code == 404) return std::nullopt;
  if (!Ok(resp.status_code)) ThrowS3Error("stat " + full, resp);
  ObjectInfo info;
  info.Size = ParseInt(resp.Header("Content-Length"));
  info.UploadTimestampMs = ParseHttpDateMs(resp.Header("Last-Modified"));
  for (const auto& [name, value] : resp.headers) {
    // Header names have no fixed case, so they are lowered before the test: "X-Amz-Meta-Item-Type"
    // is stored as "item-type".
    const std::string lower = vask::strings::ToLowerAscii(name);
    if (lower.starts_with(kMetaPrefix)) info.FileInfo[lower.substr(kMetaPrefix.size())] = value;
  }
  return info;
}

std::optional<ObjectInfo> S3Storage::StatObject(const vask::ctx::Context& ctx, const std::string& key) {
  const auto s = Current(ctx, false);
  auto info = Head(ctx, FullKey(*s, key));
  if (info) info->Key = key;
  return info;
}

// The consumer's reads trigger the range requests, so data it does not read is fetched at most to
// the end of the current chunk. The stream exists only during the call and must not be kept.
void S3Storage::DownloadTo(const vask::ctx::Context& ctx, const std::string& key, const ReaderConsumer& consumer) {
  const auto s = Current(ctx, false);
  const std::string full = FullKey(*s, key);
  const std::string op = "download " + key;
  const auto info = Head(ctx, full);
  // Built by hand to look like a 404 answer, so CloudStorageStatus gives 404 here too.
  if (!info) throw errs::Error(errs::Kind::kNotFound, op, CloudStorageError(404, "NoSuchKey"));
  RangeBuf buf(info->Size, options_.download_chunk, [&](std::int64_t offset, std::int64_t n) {
    // Both ends of a range are inclusive: offset 32 with length 32 asks for bytes 32 to 63.
    const auto resp = Send(ctx, Call{"GET", full, {}, {{"Range", fmt::format("bytes={}-{}", offset, offset + n - 1)}}, ""}, op);
    if (!Ok(resp.status_code)) ThrowS3Error(op, resp);
    // Also catches a store that ignores the range and sends more than was asked for.
    if (static_cast<std::int64_t>(resp.body.size()) != n) {
      throw errs::Error(op, CloudStorageError(resp.status_code, "the object changed while it was read"));
    }
    return resp.body;
  });
  std::istream in(&buf);
  // A failed range fetch is rethrown to the consumer as it was thrown.
  in.exceptions(std::ios::badbit);
  consumer(in);
}

void S3Storage::DeleteObject(const vask::ctx::Context& ctx, const std::string& key) {
  const auto s = Current(ctx, false);
  const std::string full = FullKey(*s, key);
  const std::string op = "delete " + key;
  // Every stored version goes, where the store keeps versions; a store that
  // lists none (or cannot list them) gets a plain delete.
  std::vector<std::string> versions;
  const auto listed = Send(ctx, Call{"GET", "", {{"versions", ""}, {"prefix", full}}, {}, ""}, op);
  if (Ok(listed.status_code)) {
    // A delete marker has a version id of its own and has to be removed like any other version.
    for (const char* tag : {"Version", "DeleteMarker"}) {
      for (const auto& block : XmlTexts(listed.body, tag)) {
        const std::string id = XmlText(block, "VersionId");
        // The listing matches by prefix, so asking for "a/b" also brings "a/bc"; only the exact
        // key may be deleted.
        if (XmlText(block, "Key") == full && !id.empty()) versions.push_back(id);
      }
    }
  }
  if (versions.empty()) {
    const auto resp = Send(ctx, Call{"DELETE", full, {}, {}, ""}, op);
    // An object that is already gone counts as deleted, so a delete can be repeated.
    if (!Ok(resp.status_code) && resp.status_code != 404) ThrowS3Error(op, resp);
    return;
  }
  for (const auto& id : versions) {
    const auto resp = Send(ctx, Call{"DELETE", full, {{"versionId", id}}, {}, ""}, op);
    if (!Ok(resp.status_code) && resp.status_code != 404) ThrowS3Error(op, resp);
  }
}

// Reports full keys, page by page as they arrive. A callback that throws ends the listing, after
// earlier entries have been delivered.
void S3Storage::ListRaw(const vask::ctx::Context& ctx, const std::string& full_prefix, const std::string& delimiter,
                        const std::function<void(const ObjectInfo&)>& object,
                        const std::function<void(const std::string&)>& common) {
  std::string token;
  while (true) {
    Call call{"GET", "", {{"list-type", "2"}, {"prefix", full_prefix}}, {}, ""};
    if (!delimiter.empty()) call.query.emplace_back("delimiter", delimiter);
    if (!token.empty()) call.query.emplace_back("continuation-token", token);
    const auto resp = Send(ctx, call, "list " + full_prefix);
    if (!Ok(resp.status_code)) ThrowS3Error("list " + full_prefix, resp);
    for (const auto& block : XmlTexts(resp.body, "Contents")) {
      // A listing carries no user metadata, so FileInfo stays empty.
      ObjectInfo info;
      info.Key = XmlText(block, "Key");
      info.Size = ParseInt(XmlText(block, "Size"));
      info.UploadTimestampMs = ParseIsoMs(XmlText(block, "LastModified"));
      object(info);
    }
    for (const auto& block : XmlTexts(resp.body, "CommonPrefixes")) common(XmlText(block, "Prefix"));
    token = XmlText(resp.body, "NextContinuationToken");
    // The test for an empty token matters when a store announces more but names no token: the loop
    // would otherwise ask for the first page again and again.
    if (XmlText(resp.body, "IsTruncated") != "true" || token.empty()) return;
  }
}

void S3Storage::ListPrefix(const vask::ctx::Context& ctx, const std::string& prefix, const ObjectCallback& callback) {
  const auto s = Current(ctx, false);
  std::size_t count = 0;
  ListRaw(ctx, FullKey(*s, prefix), "", [&](const ObjectInfo& listed) {
    // The count goes up before the test, so exactly kMaxListEntries entries are delivered and the
    // next one throws.
    if (++count > kMaxListEntries) {
      throw errs::Newf(errs::Kind::kInternal, "list {}: more than {} entries", prefix, kMaxListEntries);
    }
    ObjectInfo info = listed;
    info.Key = Relative(*s, listed.Key);
    callback(info);
  }, [](const std::string&) {});
}

void S3Storage::ListPrefixWithMetadata(const vask::ctx::Context& ctx, const std::string& prefix,
                                       const ObjectCallback& callback) {
  const auto s = Current(ctx, false);
  // The qualified name selects this class's own listing, even if a subclass overrides it. Each
  // listed object then costs one more request for its metadata.
  S3Storage::ListPrefix(ctx, prefix, [&](const ObjectInfo& listed) {
    auto info = Head(ctx, FullKey(*s, listed.Key));
    // An object removed between the listing and its look-up is passed over.
    if (!info) return;
    info->Key = listed.Key;
    // The listing's time can hold milliseconds, the header's only whole seconds, so the listed one
    // is preferred when it could be read.
    if (listed.UploadTimestampMs != 0) info->UploadTimestampMs = listed.UploadTimestampMs;
    callback(*info);
  });
}

std::vector<std::string> S3Storage::ListCommonPrefixes(const vask::ctx::Context& ctx, const std::string& prefix,
                                                       const std::string& delimiter) {
  // Without a delimiter the store groups nothing, and the empty result would look like an empty
  // prefix.
  if (delimiter.empty()) throw errs::Invalid("list common prefixes: empty delimiter");
  const auto s = Current(ctx, false);
  const std::string full = FullKey(*s, prefix);
  std::vector<std::string> out;
  std::set<std::string> seen;
  ListRaw(ctx, full, delimiter, [](const ObjectInfo&) {}, [&](const std::string& p) {
    std::string_view name = p;
    if (!name.starts_with(full)) return;
    // With the full prefix "p/hosts/" and the delimiter "/", the entry "p/hosts/a/" is reduced to
    // "a".
    name.remove_prefix(full.size());
    if (name.ends_with(delimiter)) name.remove_suffix(delimiter.size());
    if (name.empty()) return;
    // The set drops names that were seen before, while the vector keeps the order of the listing.
    if (seen.emplace(name).second) out.emplace_back(name);
  });
  return out;
}

void S3Storage::DeletePrefix(const vask::ctx::Context& ctx, const std::string& prefix) {
  const auto s = Current(ctx, false);
  std::vector<std::string> keys;
  // All keys are gathered before the first delete, so the paging does not run over a changing
  // listing. The prefix is plain text: "a" also covers "ab".
  ListRaw(ctx, FullKey(*s, prefix), "", [&](const ObjectInfo& o) { keys.push_back(o.Key); }, [](const std::string&) {});
  // DeleteObject adds the credentials' prefix itself, so it must be taken off here. The first
  // failure stops the loop and leaves the remaining keys in place.
  for (const auto& full : keys) DeleteObject(ctx, Relative(*s, full));
}

void S3Storage::CopyObject(const vask::ctx::Context& ctx, const std::string& source, const std::string& destination) {
  const auto s = Current(ctx, false);
  const std::string from = FullKey(*s, source);
  // A missing source is not an error: nothing is copied and the destination stays as it was.
  if (!Head(ctx, from)) return;
  const std::string op = fmt::format("copy {} to {}", source, destination);
  // The store copies the data itself, so the body is empty. COPY takes over the source's metadata,
  // which is why the upload headers are not added.
  Call call{"PUT", FullKey(*s, destination), {},
            {{"x-amz-copy-source", "/" + UriEncode(s->creds.bucket, false) + "/" + UriEncode(from, true)},
             {"x-amz-metadata-directive", "COPY"}},
            ""};
  // S3 does not carry the source's encryption settings over to the copy, so they are named again.
  if (!s->creds.encryption.algorithm.empty()) {
    call.headers.emplace_back("x-amz-server-side-encryption", s->creds.encryption.algorithm);
    if (!s->creds.encryption.kms_key_id.empty()) {
      call.headers.emplace_back("x-amz-server-side-encryption-aws-kms-key-id", s->creds.encryption.kms_key_id);
    }
  }
  const auto resp = Send(ctx, call, op);
  // A copy can fail after its 200 status line: the error is then the body.
  if (!Ok(resp.status_code) || resp.body.find("<Error>") != std::string::npos) ThrowS3Error(op, resp);
}

// Aborts every listed upload under the prefix, whatever its age, so it must not run while another
// upload there is still sending parts. Returns how many it aborted.
std::int64_t S3Storage::RemoveIncompleteUploads(const vask::ctx::Context& ctx, const std::string& prefix) {
  const auto s = Current(ctx, false);
  const std::string full = FullKey(*s, prefix);
  std::vector<std::pair<std::string, std::string>> found;
  std::string key_marker;
  std::string id_marker;
  while (true) {
    Call call{"GET", "", {{"uploads", ""}, {"prefix", full}}, {}, ""};
    // One key can have several open uploads, so the position in the listing takes both the key and
    // the upload id.
    if (!key_marker.empty()) call.query.emplace_back("key-marker", key_marker);
    if (!id_marker.empty()) call.query.emplace_back("upload-id-marker", id_marker);
    const auto resp = Send(ctx, call, "list uploads " + prefix);
    if (!Ok(resp.status_code)) ThrowS3Error("list uploads " + prefix, resp);
    for (const auto& block : XmlTexts(resp.body, "Upload")) {
      found.emplace_back(XmlText(block, "Key"), XmlText(block, "UploadId"));
    }
    key_marker = XmlText(resp.body, "NextKeyMarker");
    id_marker = XmlText(resp.body, "NextUploadIdMarker");
    if (XmlText(resp.body, "IsTruncated") != "true" || key_marker.empty()) break;
  }
  std::int64_t removed = 0;
  for (const auto& [key, id] : found) {
    const auto resp = Send(ctx, Call{"DELETE", key, {{"uploadId", id}}, {}, ""}, "abort upload " + Relative(*s, key));
    // An upload that was completed or aborted since the listing is skipped and not counted.
    if (resp.status_code == 404) continue;
    if (!Ok(resp.status_code)) ThrowS3Error("abort upload " + Relative(*s, key), resp);
    ++removed;
  }
  return removed;
}

}  // namespace sundrel::ncs
