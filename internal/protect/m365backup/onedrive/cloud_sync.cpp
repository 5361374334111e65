#include "internal/protect/m365backup/onedrive/cloud_sync.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/protect/m365backup/onedrive/backup_manager.h"
#include "internal/protect/repository/v2/object_reader.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::protect::m365backup::onedrive {

using vask::errors::Error;
using vask::errors::Kind;
using json = nlohmann::json;

namespace {

std::string WithSlash(std::string p) {
  if (!p.empty() && p.back() != '/') p += '/';
  return p;
}

std::string TypeName(std::int64_t t) { return std::string(ItemTypeText(t)); }

Error Canceled() { return Error(Kind::kCanceled, "context canceled"); }

class StringUpload : public UploadSource {
 public:
  explicit StringUpload(std::string s) : s_(std::move(s)) {}
  std::size_t Read(char* buf, std::size_t n) override {
    n = std::min(n, s_.size() - std::min(pos_, s_.size()));
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::int64_t Seek(std::int64_t off, Whence w) override {
    std::int64_t base = w == kStart ? 0 : w == kCurrent ? static_cast<std::int64_t>(pos_)
                                                        : static_cast<std::int64_t>(s_.size());
    if (base + off < 0) throw Error(Kind::kInvalid, "seek before start");
    pos_ = static_cast<std::size_t>(base + off);
    return base + off;
  }

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

class ObjectUpload : public UploadSource {
 public:
  explicit ObjectUpload(repository::v2::ObjectReadSeeker& r) : r_(r) {}
  std::size_t Read(char* buf, std::size_t n) override { return r_.Read(buf, n).n; }
  std::int64_t Seek(std::int64_t off, Whence w) override {
    return r_.Seek(off, w == kStart ? repository::v2::ObjectReadSeeker::kStart
                       : w == kCurrent ? repository::v2::ObjectReadSeeker::kCurrent
                                       : repository::v2::ObjectReadSeeker::kEnd);
  }

 private:
  repository::v2::ObjectReadSeeker& r_;
};

struct ListingCanceled {};

// Whether an item document is already in the cloud, answered against a
// streamed listing of the documents. The ids are asked in ascending byte
// order, so the listing is walked once.
class DupChecker {
 public:
  DupChecker(CloudObjectStore& store, const vask::ctx::Context& ctx, std::string prefix)
      : prefix_(std::move(prefix)) {
    vask::ctx::Context lctx = ctx.WithStopToken(stop_.get_token());
    parent_stop_.emplace(ctx.StopToken(), [this] { Cancel(); });
    thread_ = std::thread([this, &store, lctx] {
      try {
        store.ListPrefixWithMetadata(lctx, prefix_, [this](const CloudObject& o) {
          if (!o.key.starts_with(prefix_) || !o.key.ends_with(".json")) return;
          std::string id = o.key.substr(prefix_.size(), o.key.size() - prefix_.size() - 5);
          std::unique_lock l(mu_);
          cv_.wait(l, [&] { return stop_.stop_requested() || queue_.size() < kDupCheckerQueue; });
          if (stop_.stop_requested()) throw ListingCanceled{};
          queue_.push_back(std::move(id));
          cv_.notify_all();
        });
      } catch (const ListingCanceled&) {
      } catch (...) {
        std::lock_guard l(mu_);
        if (!stop_.stop_requested()) err_ = std::current_exception();
      }
      std::lock_guard l(mu_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  ~DupChecker() { Close(); }

  bool AlreadyUploaded(const std::string& id) {
    std::unique_lock l(mu_);
    while (!exhausted_ && (!current_ || *current_ < id)) {
      cv_.wait(l, [&] { return !queue_.empty() || closed_ || stop_.stop_requested(); });
      if (!queue_.empty()) {
        current_ = std::move(queue_.front());
        queue_.pop_front();
        cv_.notify_all();
        continue;
      }
      if (stop_.stop_requested() && !closed_) throw Canceled();
      if (err_) std::rethrow_exception(err_);
      exhausted_ = true;
    }
    return current_ && *current_ == id;
  }

  void Close() {
    Cancel();
    if (thread_.joinable()) thread_.join();
    parent_stop_.reset();
  }

 private:
  void Cancel() {
    std::lock_guard l(mu_);
    stop_.request_stop();
    cv_.notify_all();
  }

  std::string prefix_;
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> parent_stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  bool exhausted_ = false;
  std::exception_ptr err_;
  std::optional<std::string> current_;
  std::thread thread_;
};

// At most kCloudSyncWorkers items at a time; the first failure cancels the
// rest and is the group's result.
class WorkerGroup {
 public:
  using Job = std::function<void()>;
  explicit WorkerGroup(std::stop_source& cancel) : cancel_(cancel) {
    for (int i = 0; i < kCloudSyncWorkers; ++i) threads_.emplace_back([this] { Run(); });
  }
  ~WorkerGroup() { Wait(); }

  // Waits while every worker is busy; false once the group failed.
  bool Go(Job job) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return err_ || queue_.size() + busy_ < static_cast<std::size_t>(kCloudSyncWorkers); });
    if (err_) return false;
    queue_.push_back(std::move(job));
    cv_.notify_all();
    return true;
  }
  std::exception_ptr Wait() {
    {
      std::lock_guard l(mu_);
      done_ = true;
      cv_.notify_all();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    return err_;
  }

 private:
  void Run() {
    while (true) {
      Job job;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !queue_.empty() || done_; });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
      }
      try {
        job();
      } catch (...) {
        std::lock_guard l(mu_);
        if (!err_) err_ = std::current_exception();
        cancel_.request_stop();
        queue_.clear();
      }
      std::lock_guard l(mu_);
      --busy_;
      cv_.notify_all();
    }
  }

  std::stop_source& cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::size_t busy_ = 0;
  bool done_ = false;
  std::exception_ptr err_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::string ItemDocument(std::uint64_t version, std::string_view type_name, std::string_view drive_item_json) {
  std::string doc = fmt::format(R"({{"version":{},"item_type":{},"deleted":false)", version,
                                json(std::string(type_name)).dump());
  const std::string stored = StoredMetadata(drive_item_json);
  if (!stored.empty()) {
    if (!json::accept(stored)) throw Error(Kind::kInternal, "marshal JSON: the stored drive item is not JSON");
    doc += ",\"drive_item\":" + stored;
  }
  return doc + "}";
}

std::unique_ptr<CloudSyncManager> OpenCloudSyncManager(const std::string& db_path, repository::v2::Bucket bucket,
                                                       CloudObjectStore& store, DeletedItemMetadataFn deleted_metadata,
                                                       vask::logger::Logger log) {
  if (!deleted_metadata) throw Error(Kind::kInvalid, "open cloud sync: no deleted-item metadata builder");
  std::unique_ptr<Database> db;
  try {
    db = Database::Open(db_path);
  } catch (const std::exception& e) {
    throw Error("open cloud sync database", e);
  }
  return std::make_unique<CloudSyncManager>(std::move(db), std::move(bucket), store, std::move(deleted_metadata),
                                            std::move(log));
}

CloudSyncManager::CloudSyncManager(std::unique_ptr<Database> db, repository::v2::Bucket bucket,
                                   CloudObjectStore& store, DeletedItemMetadataFn deleted_metadata,
                                   vask::logger::Logger log)
    : db_(std::move(db)),
      bucket_(std::move(bucket)),
      store_(store),
      deleted_metadata_(std::move(deleted_metadata)),
      log_(std::move(log)) {}

CloudSyncManager::~CloudSyncManager() {
  try {
    Close();
  } catch (...) {
  }
}

void CloudSyncManager::Close() {
  if (!db_) return;
  auto db = std::move(db_);
  db->Close();
}

std::int64_t CloudSyncManager::SyncItemCount(const vask::ctx::Context& ctx, std::uint64_t from, std::uint64_t to) {
  return db_->CountItemVersionsBetweenVersions(ctx, from, to);
}

void CloudSyncManager::PutDocument(const vask::ctx::Context& ctx, const std::string& key, const std::string& body,
                                   const ObjectMetadata& metadata) {
  StringUpload src(body);
  try {
    store_.Upload(ctx, key, src, metadata.empty() ? nullptr : &metadata);
  } catch (const std::exception& e) {
    throw Error(fmt::format("upload {}", key), e);
  }
}

void CloudSyncManager::UploadFile(const vask::ctx::Context& ctx, const ItemVersion& row, std::uint64_t to,
                                  const std::string& prefix) {
  const std::string object = ObjectName(row.item_id, row.version);
  {
    std::unique_ptr<repository::v2::ObjectReadSeeker> r;
    try {
      // The reader stops at the size hint: an object of another size would
      // go up cut short (or padded by nothing) and pass for complete.
      const auto stored = bucket_.GetObjectSize(ctx, object);
      if (static_cast<std::int64_t>(stored) != row.size) {
        throw Error(Kind::kInternal,
                    fmt::format("stored object holds {} bytes, the database records {}", stored, row.size));
      }
      r = bucket_.GetObjectReadSeeker(object, row.size);
    } catch (const std::exception& e) {
      throw Error(fmt::format("get object reader for item {}", row.item_id), e);
    }
    ObjectUpload src(*r);
    try {
      store_.Upload(ctx, prefix + "contents/" + row.item_id, src, nullptr);
    } catch (const std::exception& e) {
      r->Close();
      throw Error(fmt::format("upload content for item {}", row.item_id), e);
    }
    r->Close();
  }
  std::string metadata;
  try {
    metadata = bucket_.GetMetadata(ctx, object);
  } catch (const std::exception& e) {
    throw Error(fmt::format("get metadata for item {}", row.item_id), e);
  }
  const std::string type = TypeName(row.item_type);
  PutDocument(ctx, prefix + "items/" + row.item_id + ".json", ItemDocument(to, type, metadata),
              {{"item-version", std::to_string(to)}, {"item-type", type}});
}

void CloudSyncManager::UploadFolder(const vask::ctx::Context& ctx, const ItemVersion& row, std::uint64_t to,
                                    const std::string& prefix) {
  std::vector<ItemVersion> children;
  try {
    children = db_->ListChildrenByVersion(ctx, row.item_id, to);
  } catch (const std::exception& e) {
    throw Error(fmt::format("list children for folder {}", row.item_id), e);
  }
  json listing = {{"folder_id", row.item_id}, {"parent_id", row.parent_id}, {"children", json::array()}};
  for (const auto& c : children) listing["children"].push_back({{"item_id", c.item_id}, {"type", TypeName(c.item_type)}});
  const std::string name = row.parent_id.empty() ? "root" : row.item_id;
  PutDocument(ctx, prefix + "tree/" + name + ".json", listing.dump(), {});
  std::string metadata;
  try {
    metadata = bucket_.GetMetadata(ctx, ObjectName(row.item_id, row.version));
  } catch (const std::exception& e) {
    log_.Warnf("cloud sync: no metadata for folder {}: {}", row.item_id, e.what());
    return;
  }
  const std::string type = TypeName(row.item_type);
  PutDocument(ctx, prefix + "items/" + row.item_id + ".json", ItemDocument(to, type, metadata),
              {{"item-version", std::to_string(to)}, {"item-type", type}});
}

void CloudSyncManager::WriteDeletion(const vask::ctx::Context& ctx, const ItemVersion& row, std::uint64_t to,
                                     const std::string& prefix) {
  const auto now = std::chrono::system_clock::now();
  const std::string type = TypeName(row.item_type);
  // Written out in the document's field order (json objects sort keys).
  const std::string body = fmt::format(R"({{"version":{},"item_type":{},"deleted":true,"deleted_at":{}}})", to,
                                       json(type).dump(), json(vask::timeutil::FormatRFC3339(now)).dump());
  PutDocument(ctx, prefix + "items/" + row.item_id + ".json", body, deleted_metadata_(to, type, now));
}

void CloudSyncManager::SyncItem(const vask::ctx::Context& ctx, const ItemVersion& row, std::uint64_t from,
                                std::uint64_t to, const std::string& prefix) {
  if (row.change_type == static_cast<std::int64_t>(ChangeType::kDeleted)) {
    if (from != 0) WriteDeletion(ctx, row, to, prefix);
  } else if (row.item_type == static_cast<std::int64_t>(ItemType::kFile)) {
    UploadFile(ctx, row, to, prefix);
  } else {
    UploadFolder(ctx, row, to, prefix);
  }
}

void CloudSyncManager::Sync(const vask::ctx::Context& ctx, std::uint64_t from, std::uint64_t to, std::string prefix,
                            const OnProgress& on_progress) {
  prefix = WithSlash(std::move(prefix));
  std::stop_source cancel;
  std::stop_callback<std::function<void()>> link(ctx.StopToken(), [&cancel] { cancel.request_stop(); });
  const vask::ctx::Context sctx = ctx.WithStopToken(cancel.get_token());
  std::atomic<std::int64_t> handled{0};
  std::exception_ptr first;
  {
    DupChecker dup(store_, sctx, prefix + "items/");
    WorkerGroup group(cancel);
    try {
      std::string last;
      bool any = false;
      for (int offset = 0;; offset += kCloudSyncPage) {
        if (sctx.Done()) break;
        std::vector<ItemVersion> page;
        try {
          page = db_->ListItemVersionsBetweenVersions(sctx, from, to, kCloudSyncPage, offset);
        } catch (const std::exception& e) {
          throw Error("list item versions", e);
        }
        if (page.empty()) break;
        for (auto& row : page) {
          if (sctx.Done()) break;
          // The duplicate check walks the cloud listing once, in id order.
          if (any && row.item_id <= last) {
            throw Error(Kind::kInternal,
                        fmt::format("list item versions: item {} out of order after {}", row.item_id, last));
          }
          last = row.item_id;
          any = true;
          bool uploaded = false;
          try {
            uploaded = dup.AlreadyUploaded(row.item_id);
          } catch (const std::exception& e) {
            throw Error("list cloud items", e);
          }
          auto job = [this, &sctx, &handled, &on_progress, row = std::move(row), uploaded, from, to, &prefix] {
            if (!uploaded) SyncItem(sctx, row, from, to, prefix);
            handled.fetch_add(1);
            if (on_progress) on_progress(1);
          };
          if (!group.Go(std::move(job))) break;
        }
      }
    } catch (...) {
      first = std::current_exception();
      cancel.request_stop();
    }
    std::exception_ptr worker_err = group.Wait();
    dup.Close();
    if (!first) first = worker_err;
  }
  if (first) std::rethrow_exception(first);
  if (ctx.Done()) throw Canceled();
  log_.Infof("cloud sync: fromVersion={} toVersion={} items={}", from, to, handled.load());
}

void CloudSyncManager::MergeOne(const vask::ctx::Context& ctx, const std::string& b, const std::string& t,
                                const CloudObject& o) {
  const std::string items = t + "items/";
  const std::string id = o.key.substr(items.size(), o.key.size() - items.size() - 5);
  auto meta = [&](const char* k) {
    auto it = o.metadata.find(k);
    return it == o.metadata.end() ? std::string() : it->second;
  };
  const bool file = meta("item-type") == "file";
  const bool deleted = meta("item-deleted") == "true";
  const std::string content = file ? "contents/" + id : "tree/" + id + ".json";
  const std::string doc = "items/" + id + ".json";
  auto remove = [&](const std::string& key, const std::string& what) {
    try {
      store_.DeleteObject(ctx, key);
    } catch (const std::exception& e) {
      throw Error(what, e);
    }
  };
  auto copy = [&](const std::string& src, const std::string& dst, const std::string& what) {
    try {
      store_.CopyObject(ctx, src, dst);
    } catch (const std::exception& e) {
      throw Error(what, e);
    }
  };
  if (deleted) {
    // A deletion row carries no item type, so its record rarely says
    // "file": both places the item's body can have are cleared.
    for (const std::string& key : {"contents/" + id, "tree/" + id + ".json"}) {
      remove(b + key, fmt::format("delete key '{}' failed", b + key));
    }
    remove(b + doc, fmt::format("delete base items metadata \"{}\"", b + doc));
  } else {
    copy(t + content, b + content, fmt::format("copy key '{}' failed", t + content));
    copy(t + doc, b + doc, fmt::format("copy items metadata \"{}\"", t + doc));
    remove(t + content, fmt::format("delete target content key '{}' failed", t + content));
  }
  remove(t + doc, fmt::format("delete target items metadata \"{}\"", t + doc));
}

void CloudSyncManager::MergeVersions(const vask::ctx::Context& ctx, std::string base_prefix,
                                     std::string target_prefix) {
  const std::string b = WithSlash(std::move(base_prefix)), t = WithSlash(std::move(target_prefix));
  const std::string items = t + "items/";
  std::int64_t count = 0;
  std::exception_ptr step_err;  // a failed copy or delete, thrown as it is
  try {
    store_.ListPrefixWithMetadata(ctx, items, [&](const CloudObject& o) {
      if (!o.key.starts_with(items) || !o.key.ends_with(".json") || o.key.size() == items.size() + 5) {
        log_.Warnf("merge versions: skipping {}: not an item document", o.key);
        return;
      }
      try {
        MergeOne(ctx, b, t, o);
      } catch (...) {
        step_err = std::current_exception();
        throw;
      }
      ++count;
    });
  } catch (const std::exception& e) {
    if (step_err) std::rethrow_exception(step_err);
    throw Error(fmt::format("list target items \"{}\"", items), e);
  }
  // The drive root's listing is stored as "root": carried over with the
  // rest, so the base keeps the newest root listing.
  try {
    store_.CopyObject(ctx, t + "tree/root.json", b + "tree/root.json");
    store_.DeleteObject(ctx, t + "tree/root.json");
  } catch (const std::exception& e) {
    throw Error(fmt::format("copy key '{}' failed", t + "tree/root.json"), e);
  }
  log_.Infof("merge versions: merged {} items from \"{}\" into \"{}\"", count, t, b);
}

}  // namespace sundrel::protect::m365backup::onedrive
