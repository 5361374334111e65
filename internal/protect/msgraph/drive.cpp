#include "internal/protect/msgraph/drive.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/protect/msgraph/errors.h"
#include "internal/protect/msgraph/graph_error.h"

namespace sundrel::protect::msgraph {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

// A stream over bytes held in memory.
class BytesReader : public ContentReader {
 public:
  explicit BytesReader(std::string bytes) : bytes_(std::move(bytes)) {}
  std::size_t Read(char* data, std::size_t size) override {
    std::size_t n = std::min(size, bytes_.size() - pos_);
    std::memcpy(data, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Every read fails with the stored error.
class ErrorReader : public ContentReader {
 public:
  explicit ErrorReader(Error err) : err_(std::move(err)) {}
  std::size_t Read(char*, std::size_t) override { throw err_; }
  void Close() override {}

 private:
  Error err_;
};

// "/root:" + the escaped path, or the refusal of a bad segment.
std::string PathAddress(const std::string& path) {
  std::string p = path;
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string out;
  if (p == "/") return "/root:/";
  std::size_t i = 1;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    out += "/" + EscapeID(std::string_view(p).substr(i, j - i));
    i = j + 1;
  }
  return "/root:" + out;
}

std::string ItemsOrRoot(const std::string& parent_id) {
  if (parent_id.empty() || parent_id == "root") return "/root";
  return "/items/" + EscapeID(parent_id);
}

Error ShortContent(std::string what) { return Error(Kind::kUnavailable, std::move(what), std::string(kErrShortContent)); }

Error FileModified(const std::exception& cause) {
  return Error(Kind::kConflict, "file modified during download", cause, std::string(kErrFileModifiedDuringDownload));
}

}  // namespace

DriveClient Drive(const Client& client, const std::string& drive_id) {
  return DriveClient(client.Clone({"/drives", EscapeID(drive_id)}));
}

DriveClient UserDrive(const Client& client, const std::string& user_id) {
  return DriveClient(client.Clone({"/users", EscapeID(user_id), "drive"}));
}

ItemRequest<struct Drive> GetUserDrive(const Client& client, const std::string& user_id) {
  return ItemRequest<struct Drive>(client.R("GET", {"/users", EscapeID(user_id), "drive"}));
}

ItemRequest<struct Drive> DriveClient::GetDrive() const { return ItemRequest<struct Drive>(client_->R("GET", {""})); }

ItemRequest<DriveItem> DriveClient::GetRootItem() const { return ItemRequest<DriveItem>(client_->R("GET", {"/root"})); }

ItemRequest<DriveItem> DriveClient::GetItem(const std::string& item_id) const {
  return ItemRequest<DriveItem>(client_->R("GET", {"/items", EscapeID(item_id)}));
}

ItemRequest<DriveItem> DriveClient::GetItemByPath(const std::string& path) const {
  return ItemRequest<DriveItem>(client_->R("GET", {PathAddress(path)}));
}

std::unique_ptr<ContentReader> DriveClient::GetItemContentReader(const vask::ctx::Context& ctx,
                                                                 const std::string& item_id,
                                                                 std::int64_t size) const {
  if (size > kRangeSize - 1) return std::make_unique<RangeReader>(ctx, *this, item_id, size);
  try {
    Request req = client_->R("GET", {"/items", EscapeID(item_id), "content"});
    // One byte more than the size, so that a longer body is seen as a mismatch.
    req.SetNotParseResponse(true).SetMaxBody(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)) + 1);
    Response resp = detail::ExecChecked(req, ctx);
    if (static_cast<std::int64_t>(resp.body.size()) != size) {
      throw ShortContent(fmt::format("content of {} bytes does not match the item size {}", resp.body.size(), size));
    }
    return std::make_unique<BytesReader>(std::move(resp.body));
  } catch (const Error& e) {
    return std::make_unique<ErrorReader>(e);
  }
}

CollectionRequest<Permission> DriveClient::GetPermissions(const std::string& item_id) const {
  return CollectionRequest<Permission>(client_->R("GET", {"/items", EscapeID(item_id), "permissions"}));
}

CollectionRequest<DriveItem> DriveClient::GetRootDelta(const std::string& link) const {
  CollectionRequest<DriveItem> req(client_->R("GET", {"/root/delta"}));
  if (!link.empty()) req.ReplaceURL(link);
  return req;
}

CollectionRequest<DriveItem> DriveClient::ListChildren(const std::string& item_id) const {
  return CollectionRequest<DriveItem>(client_->R("GET", {ItemsOrRoot(item_id), "children"}));
}

ItemRequest<DriveItem> DriveClient::CreateFolder(const std::string& parent_id, const std::string& name,
                                                 const std::string& conflict) const {
  EscapeID(name);
  Request req = client_->R("POST", {ItemsOrRoot(parent_id), "children"});
  req.SetBody(Body::JSON(json{{"name", name},
                              {"folder", json::object()},
                              {"@microsoft.graph.conflictBehavior", conflict.empty() ? "rename" : conflict}}
                             .dump()));
  return ItemRequest<DriveItem>(std::move(req));
}

ItemRequest<DriveItem> DriveClient::UploadFile(const std::string& parent_id, const std::string& name,
                                               std::string content, const std::string& conflict) const {
  std::string path = ItemsOrRoot(parent_id) + ":/" + EscapeID(name) + ":/content";
  Request req = client_->R("PUT", {path});
  req.set_url(req.url() + "?@microsoft.graph.conflictBehavior=" + EscapeSegment(conflict.empty() ? "replace" : conflict));
  req.SetBody(Body::Bytes(std::move(content)));
  return ItemRequest<DriveItem>(std::move(req));
}

DriveItem DriveClient::UploadLargeFile(const vask::ctx::Context& ctx, const std::string& parent_id,
                                       const std::string& name,
                                       const std::function<std::size_t(char*, std::size_t)>& read, std::int64_t size,
                                       const std::string& conflict) const {
  UploadSession session;
  try {
    Request req = client_->R("POST", {ItemsOrRoot(parent_id) + ":/" + EscapeID(name) + ":/createUploadSession"});
    req.SetBody(Body::JSON(
        json{{"item", {{"@microsoft.graph.conflictBehavior", conflict.empty() ? "replace" : conflict}}}}.dump()));
    session = ItemRequest<UploadSession>(std::move(req)).Exec(ctx).item.data;
  } catch (const std::exception& e) {
    throw Error(vask::errors::KindOf(e), "create upload session", e);
  }
  try {
    std::string buf(kUploadChunkSize, '\0');
    std::int64_t offset = 0;
    while (offset < size) {
      if (ctx.Done()) throw Error(Kind::kCanceled, "upload cancelled: context canceled");
      std::size_t count = 0;
      try {
        while (count < buf.size()) {
          std::size_t got = read(buf.data() + count, buf.size() - count);
          if (got == 0) break;
          count += got;
        }
      } catch (const std::exception& e) {
        throw Error(vask::errors::KindOf(e), fmt::format("read chunk at offset {}", offset), e);
      }
      std::int64_t last = offset + static_cast<std::int64_t>(count) - 1;
      Request put = client_->R("PUT", {session.upload_url});
      put.SetHeader("Content-Range", fmt::format("bytes {}-{}/{}", offset, last, size))
          .SetBody(Body::Bytes(buf.substr(0, count)));
      Response resp;
      try {
        try {
          resp = put.Execute(ctx);
        } catch (const std::exception& e) {
          throw Error(vask::errors::KindOf(e), "request failed", e);
        }
        if (!resp.IsSuccess()) throw ParseGraphAPIErrorResponse(resp.status, resp.body);
      } catch (const std::exception& e) {
        throw Error(vask::errors::KindOf(e), fmt::format("upload chunk {}-{}", offset, last), e);
      }
      if (resp.status == 200 || resp.status == 201) {
        DriveItem item;
        DecodeRecord(resp.body, item);
        return item;
      }
      if (count == 0) {
        // A stream that ended early: the service took an empty chunk, which
        // would repeat for ever.
        throw Error(Kind::kInternal, fmt::format("read chunk at offset {}: unexpected end of stream", offset));
      }
      offset += static_cast<std::int64_t>(count);
    }
    throw Error(Kind::kInternal, "upload completed but no DriveItem returned");
  } catch (const std::exception& e) {
    throw Error(vask::errors::KindOf(e), "upload chunks", e);
  }
}

NoContentRequest DriveClient::DeleteItem(const std::string& item_id) const {
  return NoContentRequest(client_->R("DELETE", {"/items", EscapeID(item_id)}));
}

ItemRequest<DriveItem> DriveClient::PatchItem(const std::string& item_id, std::string fields_json) const {
  Request req = client_->R("PATCH", {"/items", EscapeID(item_id)});
  req.SetBody(Body::JSON(std::move(fields_json)));
  return ItemRequest<DriveItem>(std::move(req));
}

ItemRequest<DriveItem> DriveClient::UpdateItemMetadata(const std::string& item_id, const std::string& created,
                                                       const std::string& modified) const {
  return PatchItem(item_id,
                   json{{"fileSystemInfo", {{"createdDateTime", created}, {"lastModifiedDateTime", modified}}}}.dump());
}

void DriveClient::DeletePermission(const vask::ctx::Context& ctx, const std::string& item_id,
                                   const std::string& permission_id) const {
  NoContentRequest(client_->R("DELETE", {"/items", EscapeID(item_id), "permissions", EscapeID(permission_id)}))
      .Exec(ctx);
}

Permission DriveClient::InviteUserByID(const vask::ctx::Context& ctx, const std::string& item_id,
                                       const std::string& object_id, const std::vector<std::string>& roles,
                                       bool send_invitation) const {
  return Invite(ctx, item_id, json{{"objectId", object_id}}.dump(), roles, send_invitation);
}

Permission DriveClient::InviteUserByEmail(const vask::ctx::Context& ctx, const std::string& item_id,
                                          const std::string& email, const std::vector<std::string>& roles,
                                          bool send_invitation) const {
  return Invite(ctx, item_id, json{{"email", email}}.dump(), roles, send_invitation);
}

Permission DriveClient::Invite(const vask::ctx::Context& ctx, const std::string& item_id,
                               const std::string& recipient_json, const std::vector<std::string>& roles,
                               bool send_invitation) const {
  InviteResponse answer;
  try {
    Request req = client_->R("POST", {"/items", EscapeID(item_id), "invite"});
    req.SetBody(Body::JSON(json{{"requireSignIn", true},
                                {"sendInvitation", send_invitation},
                                {"roles", roles},
                                {"recipients", json::array({json::parse(recipient_json)})}}
                               .dump()));
    answer = ItemRequest<InviteResponse>(std::move(req)).Exec(ctx).item.data;
  } catch (const std::exception& e) {
    throw Error(vask::errors::KindOf(e), "invite user", e);
  }
  if (answer.value.empty()) throw Error(Kind::kInternal, "no permission returned");
  return answer.value.front();
}

// ---- RangeReader

RangeReader::RangeReader(const vask::ctx::Context& ctx, DriveClient client, std::string item_id, std::int64_t size,
                         std::int64_t range_size)
    : client_(std::move(client)), item_id_(std::move(item_id)), expected_size_(size), range_size_(range_size) {
  parent_stop_.emplace(ctx.StopToken(), std::function<void()>([this] {
                         stop_.request_stop();
                         cv_.notify_all();
                       }));
  ctx_ = ctx.WithStopToken(stop_.get_token());
  worker_ = std::thread([this] { Prefetch(); });
}

RangeReader::~RangeReader() {
  parent_stop_.reset();  // waits for a callback running now; none can start later
  Close();
  if (worker_.joinable()) worker_.join();
}

void RangeReader::Close() {
  stop_.request_stop();
  std::lock_guard lock(mu_);
  slot_.reset();
  cv_.notify_all();
}

std::size_t RangeReader::Read(char* data, std::size_t size) {
  if (buffer_pos_ >= buffer_.size()) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return slot_.has_value() || closed_queue_ || stop_.stop_requested(); });
    if (slot_) {
      buffer_ = std::move(*slot_);
      slot_.reset();
      buffer_pos_ = 0;
      cv_.notify_all();
    } else if (closed_queue_ && !stop_.stop_requested()) {
      if (err_) throw *err_;
      return 0;
    } else {
      throw Error(Kind::kCanceled, "context canceled");
    }
  }
  std::size_t n = std::min(size, buffer_.size() - buffer_pos_);
  std::memcpy(data, buffer_.data() + buffer_pos_, n);
  buffer_pos_ += n;
  return n;
}

void RangeReader::Prefetch() {
  auto finish = [&](std::optional<Error> err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
    closed_queue_ = true;
    cv_.notify_all();
  };
  DownloadURL first;
  try {
    first = FetchDownloadURL();
  } catch (const std::exception& e) {
    finish(Error(vask::errors::KindOf(e), "fetch download url failed", e));
    return;
  }
  download_url_ = first.url;
  e_tag_ = first.e_tag;
  if (first.size != expected_size_) {
    finish(FileModified(Error(Kind::kConflict, fmt::format("item size {} is not the expected {}", first.size,
                                                           expected_size_))));
    return;
  }
  for (std::int64_t offset = 0; offset < first.size; offset += range_size_) {
    std::string bytes;
    try {
      bytes = FetchRange(offset, std::min(offset + range_size_ - 1, first.size - 1));
    } catch (const Error& e) {
      finish(e);
      return;
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !slot_.has_value() || stop_.stop_requested(); });
    if (stop_.stop_requested()) {
      closed_queue_ = true;
      cv_.notify_all();
      return;
    }
    slot_ = std::move(bytes);
    cv_.notify_all();
  }
  finish(std::nullopt);
}

RangeReader::DownloadURL RangeReader::FetchDownloadURL() {
  DriveItem item;
  std::string raw;
  try {
    auto resp = client_.GetItem(item_id_).WithSelect("eTag,size,content.downloadUrl").Exec(ctx_);
    item = resp.item.data;
    raw = resp.item.raw;
  } catch (const std::exception& e) {
    throw Error(vask::errors::KindOf(e), "get item failed", e);
  }
  std::string url = item.download_url;
  if (url.empty()) {
    auto j = json::parse(raw, nullptr, false);
    if (j.is_object()) url = j.value("@content.downloadUrl", "");
  }
  if (url.empty()) throw Error(Kind::kInternal, "missing download url");
  return {url, item.e_tag, item.size};
}

std::string RangeReader::FetchRangeAttempt(std::int64_t first, std::int64_t last) {
  Request req = client_.client()->R("GET", {download_url_});
  std::int64_t length = last - first + 1;
  req.SetHeader("Range", fmt::format("bytes={}-{}", first, last))
      .SetHeader("If-Match", e_tag_)
      .SetNotParseResponse(true)
      .SetMaxBody(static_cast<std::size_t>(length));
  Response resp;
  try {
    resp = req.Execute(ctx_);
  } catch (const std::exception& e) {
    throw Error(vask::errors::KindOf(e), "request failed", e);
  }
  if (resp.status == 412) throw FileModified(ParseGraphAPIErrorResponse(resp.status, resp.body));
  if (!resp.IsSuccess()) throw ParseGraphAPIErrorResponse(resp.status, resp.body);
  std::string want_range = fmt::format("bytes {}-{}/{}", first, last, expected_size_);
  bool whole = first == 0 && last == expected_size_ - 1;
  bool ok = (resp.status == 206 && resp.headers.Get("Content-Range") == want_range) || (resp.status == 200 && whole);
  if (!ok || static_cast<std::int64_t>(resp.body.size()) != length) {
    throw ShortContent(fmt::format("range {}-{} answered {} with {} bytes", first, last, resp.status,
                                   resp.body.size()));
  }
  return std::move(resp.body);
}

std::string RangeReader::FetchRange(std::int64_t first, std::int64_t last) {
  try {
    return FetchRangeAttempt(first, last);
  } catch (const Error& range_err) {
    if (!HasStatusCode(range_err, {401, 403, 404}) || range_err.Has(kErrFileModifiedDuringDownload)) throw;
    DownloadURL fresh;
    try {
      fresh = FetchDownloadURL();
    } catch (const std::exception& e) {
      throw Error(vask::errors::KindOf(e), fmt::format("failed to refresh downloadUrl: {}", e.what()), range_err);
    }
    if (fresh.e_tag != e_tag_) {
      throw Error(Kind::kConflict, fmt::format("file modified during download: etag changed from {} to {}", e_tag_,
                                               fresh.e_tag),
                  std::string(kErrFileModifiedDuringDownload));
    }
    download_url_ = fresh.url;
    return FetchRangeAttempt(first, last);
  }
}

}  // namespace sundrel::protect::msgraph
