// What a browser shows of a backed-up OneDrive file: thumbnails, previews
// and HLS streams, each at a browse version.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "internal/protect/m365backup/media/errors.h"
#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/m365backup/service/task.h"
#include "pkg/thumbnail/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::service {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;

// The id a caller may send for the drive's top folder; Media::Resolve swaps it for the real item
// id before anything is read or cached.
constexpr std::string_view kRootAlias = "root";
// Passed to the generator as the target size: an 800x600 photo comes out 310 pixels wide.
constexpr int kThumbnailSize = 310;

// Uses the code as the message too, so clients see the bare code while HasCode still matches it.
Error Coded(Kind kind, std::string_view code) { return Error(kind, std::string(code), std::string(code)); }

// One user's OneDrive reader on the shared task runtime; closed on every
// way out.
struct DriveReader : Service::UserDriveReader {
  // Lets OpenedFile start out empty and be filled by move assignment. The defaulted assignment
  // does not call Close on a reader it replaces, so assign only to an empty holder, as OpenFile
  // does.
  DriveReader() = default;
  explicit DriveReader(Service::UserDriveReader&& r) : Service::UserDriveReader(std::move(r)) {}
  DriveReader(DriveReader&&) = default;
  DriveReader& operator=(DriveReader&&) = default;
  ~DriveReader() {
    if (reader) reader->Close();
  }
};

// The returned function holds a reference to `content`, which must therefore stay open and alive
// until the last read.
media::SourceRead ReadFrom(repository::v2::ObjectReader& content) {
  return [&content](char* buf, std::size_t n) { return content.Read(buf, n); };
}

// Closes the content stream on every way out.
struct ContentCloser {
  // Not owned. Declare the closer after the unique_ptr that owns the reader: locals die in reverse
  // order, so Close runs before the object is freed.
  repository::v2::ObjectReader* r;
  ~ContentCloser() {
    if (r != nullptr) r->Close();
  }
};

// Loads a whole file into memory, which suits a small thumbnail. O_NOFOLLOW makes the open fail if
// the last path component is a symbolic link.
std::string ReadWhole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw Error(Kind::kInternal, fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt the read before any data arrives; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno, and the message would then name the wrong
      // cause.
      const int err = errno;
      ::close(fd);
      throw Error(Kind::kInternal, fmt::format("read {}: {}", path, std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// A file item, resolved and read at the browse version, with its reader.
struct OpenedFile {
  // `id` is the resolved id, never "root", and is what later reads and cache keys must use.
  DriveReader r;
  std::string id;
  onedrive::ItemDetail item;
};

// A helper made for one request: it holds the canonical task id and a reference to the service,
// and gives failures a context such as "get item by id". The usual order is the snapshot check,
// Open, Resolve, then Item or Content.
class Media {
 public:
  // The id is made canonical once, here, so different spellings of one UUID share the same cache
  // entries. A malformed id throws before anything is opened.
  Media(Service& svc, const std::string& task_id) : svc_(svc), task_id_(Canonical(task_id)) {}

  static std::string Canonical(const std::string& task_id) {
    try {
      return CanonicalTaskID(task_id);
    } catch (const std::exception& e) {
      throw Wrapf(e, "parse taskID");
    }
  }
  const std::string& TaskID() const { return task_id_; }

  void RequireLocalSnapshot(const std::string& user_id, const std::string& item_id, std::uint64_t version) {
    svc_.RequireLocalDriveSnapshot(task_id_, user_id, item_id, version);
  }

  DriveReader Open(const std::string& user_id) { return DriveReader(svc_.OpenUserDriveReader(task_id_, user_id)); }

  // Any id other than "root" is returned unchecked; a wrong one shows up in the later Item call.
  // The root is looked up at the given browse version.
  static std::string Resolve(DriveReader& r, const std::string& item_id, std::uint64_t version) {
    if (item_id != kRootAlias) return item_id;
    try {
      return r.reader->GetRootItemVersion(version).item_id;
    } catch (const std::exception& e) {
      throw Wrapf(e, "get root item version");
    }
  }

  static onedrive::ItemDetail Item(const vask::ctx::Context& ctx, DriveReader& r, const std::string& id,
                                   std::uint64_t version) {
    try {
      return r.reader->GetItemByID(ctx, id, version);
    } catch (const std::exception& e) {
      throw Wrapf(e, "get item by id");
    }
  }

  // The caller has to close the returned stream; the callers here do it with a ContentCloser.
  static std::unique_ptr<repository::v2::ObjectReader> Content(const vask::ctx::Context& ctx, DriveReader& r,
                                                               const std::string& id, std::uint64_t version) {
    try {
      return r.reader->GetItemContent(ctx, id, version);
    } catch (const std::exception& e) {
      throw Wrapf(e, "get item content");
    }
  }

  // The item's content copied into a new temporary file, removed when the
  // result goes; the content is closed before this returns.
  struct TempCopy {
    std::string dir;
    const char* prefix;
    const char* create;  // the contexts of the two failures
    const char* write;
  };
  // Opens the content before creating the file, so an unreadable item leaves no temporary file.
  // `how` names the folder, the file prefix and the context of each of the two failures, since
  // callers word them differently.
  static std::unique_ptr<media::TempFile> CopyToTemp(const vask::ctx::Context& ctx, DriveReader& r,
                                                     const std::string& id, std::uint64_t version,
                                                     const TempCopy& how) {
    auto content = Content(ctx, r, id, version);
    ContentCloser closer{content.get()};
    std::unique_ptr<media::TempFile> file;
    try {
      file = std::make_unique<media::TempFile>(how.dir, how.prefix);
    } catch (const std::exception& e) {
      throw Error(how.create, e);
    }
    try {
      media::CopyToFd(ctx, ReadFrom(*content), file->fd());
      // Closes the descriptor inside the try, so an error at closing counts as a failed write. The
      // file stays on disk for use by path until the TempFile is destroyed, which also happens
      // when this throws.
      file->Close();
    } catch (const std::exception& e) {
      throw Error(how.write, e);
    }
    return file;
  }

  // The common start of a file's preview and stream: a local snapshot, the
  // reader, "root" resolved, the item read; a folder fails with `code`.
  OpenedFile OpenFile(const vask::ctx::Context& ctx, const std::string& user_id, const std::string& item_id,
                      std::uint64_t version, std::string_view code) {
    // Comes first, so a version without a local backup fails before a reader is opened.
    RequireLocalSnapshot(user_id, item_id, version);
    OpenedFile f;
    f.r = Open(user_id);
    f.id = Resolve(f.r, item_id, version);
    f.item = Item(ctx, f.r, f.id, version);
    if (!f.item.is_file) throw Coded(Kind::kNotFound, code);
    return f;
  }

  // Joins the four parts, for example "<task id>-u1-<item id>-1" for user u1 at version 1.
  // Manifest and media requests find each other through this text alone, so both must pass the
  // resolved item id.
  std::string HLSKey(const std::string& user_id, const std::string& item_id, std::uint64_t version) const {
    return fmt::format("{}-{}-{}-{}", task_id_, user_id, item_id, version);
  }

 private:
  Service& svc_;
  std::string task_id_;
};

// The answer of the manifest and media calls while no streaming manager has been set up.
Error NotAvailable() { return Coded(Kind::kUnavailable, media::kErrHLSStreamingNotAvailable); }

}  // namespace

// A generator or clock from `deps` lets tests replace the real one; without a generator a default
// one is made.
void Service::InitMedia(const Deps& deps) {
  thumbnail_gen_ = deps.thumbnail_gen ? deps.thumbnail_gen : std::make_shared<const thumbnail::Generator>();
  thumbnail_cache_ = std::make_unique<media::ThumbnailCache>(media::kThumbnailCacheSize, media::kThumbnailCacheTTL,
                                                             deps.thumbnail_now);
}

// Until this runs `streaming_` is null: manifests and media fail as unavailable, and
// IsHLSSupported answers false. An empty `cache_dir` keeps the manager's default folder.
void Service::InitStreamingManager(ffmpeg::Tools tools, const std::string& cache_dir) {
  media::StreamingManager::Options options;
  options.tools = std::move(tools);
  if (!cache_dir.empty()) options.cache_dir = cache_dir;
  streaming_ = std::make_unique<media::StreamingManager>(std::move(options), logger_);
}

// Checks the snapshot, resolves the id and tries the cache; on a miss it finds a source file,
// either in the mounted view or as a temporary copy, runs the generator into a second temporary
// file and caches the bytes. Whatever has no picture ends as kErrThumbnailNotApplicable with kind
// kNotFound, while other failures keep their cause.
std::string Service::GetOneDriveThumbnail(const vask::ctx::Context& ctx, const std::string& task_id,
                                          const std::string& user_id, const std::string& item_id,
                                          std::uint64_t version) {
  Media m(*this, task_id);
  m.RequireLocalSnapshot(user_id, item_id, version);
  DriveReader r = m.Open(user_id);
  const std::string id = Media::Resolve(r, item_id, version);
  // Looked up after the snapshot check, so a cached picture is not served for a version without a
  // local backup, and under the resolved id, so "root" never becomes a key.
  if (auto hit = thumbnail_cache_->Get(m.TaskID(), user_id, id, version)) return std::move(*hit);
  const onedrive::ItemDetail item = Media::Item(ctx, r, id, version);
  if (!item.is_file) throw Coded(Kind::kNotFound, media::kErrThumbnailNotApplicable);
  const std::string tmp = media::TempDir();
  // With the view mounted the generator reads the stored object itself.
  std::unique_ptr<media::TempFile> src;
  // The object's name takes the version of the item just read, not the requested browse version.
  // No value means that the view is not mounted.
  std::optional<std::string> src_path =
      GetFUSEItemPath(m.TaskID(), fmt::format("/users/{}/drive", ValidUserID(user_id)),
                      fmt::format("/items/{}:{}", item.item_id, item.version));
  if (!src_path) {
    try {
      // The size is signed, and a negative one is raised to 0; a plain cast would turn -1 into
      // 18446744073709551615 and demand that much space.
      media::RequireTempSpace(tmp, static_cast<std::uint64_t>(std::max<std::int64_t>(item.size, 0)));
    } catch (const std::exception& e) {
      // Lack of space is logged and shown as "no thumbnail"; any other error of the check passes
      // on unchanged.
      if (!vask::errors::HasCode(e, media::kErrInsufficientTempSpace)) throw;
      logger_.Warnf("no thumbnail of item {}: {}", id, e.what());
      throw Coded(Kind::kNotFound, media::kErrThumbnailNotApplicable);
    }
    src = Media::CopyToTemp(ctx, r, id, version,
                            {.dir = tmp, .prefix = "m365-thumbnail-src-", .create = "create temp source file",
                             .write = "write source file"});
    src_path = src->path();
  }
  std::unique_ptr<media::TempFile> dst;
  try {
    // Created and closed up front, because the generator is given a path to write to, not a
    // descriptor.
    dst = std::make_unique<media::TempFile>(tmp, "m365-thumbnail-dst-");
    dst->Close();
  } catch (const std::exception& e) {
    throw Wrapf(e, "create temp thumbnail file");
  }
  try {
    thumbnail_gen_->Gen(ctx, *src_path, dst->path(), kThumbnailSize);
  } catch (const std::exception& e) {
    // A file type the generator cannot draw is an ordinary answer, not a fault, so it becomes
    // kNotFound.
    if (vask::errors::HasCode(e, thumbnail::kErrUnsupported) ||
        vask::errors::HasCode(e, thumbnail::kErrSourceIsDirectory)) {
      throw Coded(Kind::kNotFound, media::kErrThumbnailNotApplicable);
    }
    throw Wrapf(e, "generate thumbnail");
  }
  std::string bytes;
  try {
    bytes = ReadWhole(dst->path());
  } catch (const std::exception& e) {
    throw Wrapf(e, "read generated thumbnail");
  }
  // Reached only on success: a failed thumbnail is never cached and is tried again at the next
  // request.
  thumbnail_cache_->Add(m.TaskID(), user_id, id, version, bytes);
  return bytes;
}

// Hands the open stream to the caller, who must close it. The drive reader in `f` is closed as
// this returns, before the first byte is read, so the stream may not depend on that reader staying
// open. A folder, and so "root" too, fails with kErrPreviewNotApplicable.
std::unique_ptr<repository::v2::ObjectReader> Service::GetOneDrivePreview(const vask::ctx::Context& ctx,
                                                                          const std::string& task_id,
                                                                          const std::string& user_id,
                                                                          const std::string& item_id,
                                                                          std::uint64_t version) {
  Media m(*this, task_id);
  OpenedFile f = m.OpenFile(ctx, user_id, item_id, version, media::kErrPreviewNotApplicable);
  return f.r.reader->GetItemContent(ctx, f.id, version);
}

// Streams the item into the streaming manager, which returns the manifest's path, and gives back
// the key along with it. The content stays open until GetManifest returns and is then closed by
// the closer.
Service::HLSManifest Service::GetOneDriveHLSManifest(const vask::ctx::Context& ctx, const std::string& task_id,
                                                     const std::string& user_id, const std::string& item_id,
                                                     std::uint64_t version) {
  if (!streaming_) throw NotAvailable();
  Media m(*this, task_id);
  OpenedFile f = m.OpenFile(ctx, user_id, item_id, version, media::kErrPreviewNotApplicable);
  const onedrive::ItemDetail& item = f.item;
  auto content = Media::Content(ctx, f.r, f.id, version);
  ContentCloser closer{content.get()};
  HLSManifest out{.key = m.HLSKey(user_id, f.id, version)};
  try {
    out.path = streaming_->GetManifest(ctx, out.key, m.TaskID(), ReadFrom(*content),
                                       static_cast<std::uint64_t>(std::max<std::int64_t>(item.size, 0)));
  } catch (const std::exception& e) {
    throw Wrapf(e, "get HLS manifest");
  }
  return out;
}

// Finds the media file that an earlier manifest request made; it makes nothing itself. An id other
// than "root" is not looked up in the backup, so an unknown item simply fails as not ready.
std::string Service::GetOneDriveHLSMedia(const vask::ctx::Context&, const std::string& task_id,
                                         const std::string& user_id, const std::string& item_id,
                                         std::uint64_t version) {
  if (!streaming_) throw NotAvailable();
  Media m(*this, task_id);
  m.RequireLocalSnapshot(user_id, item_id, version);
  std::string id = item_id;
  if (id == kRootAlias) {
    DriveReader r = m.Open(user_id);
    id = Media::Resolve(r, item_id, version);
  } else {
    // Called for its exception alone: in this branch no reader is opened, and the user id would
    // otherwise go into the key unchecked.
    ValidUserID(user_id);
  }
  return streaming_->GetMediaPath(m.HLSKey(user_id, id, version));
}

// Probes a full temporary copy of the item. False means no streaming manager, a folder or an
// unsupported file; every other trouble is thrown.
bool Service::IsHLSSupported(const vask::ctx::Context& ctx, const std::string& task_id, const std::string& user_id,
                             const std::string& item_id, std::uint64_t version) {
  if (!streaming_) return false;
  Media m(*this, task_id);
  DriveReader r = m.Open(user_id);
  const std::string id = Media::Resolve(r, item_id, version);
  const onedrive::ItemDetail item = Media::Item(ctx, r, id, version);
  if (!item.is_file) return false;
  const std::string tmp = media::TempDir();
  // Unlike in the thumbnail path, too little space is thrown to the caller here, because "not
  // supported" would be a wrong answer about the file.
  media::RequireTempSpace(tmp, static_cast<std::uint64_t>(std::max<std::int64_t>(item.size, 0)));
  auto probe = Media::CopyToTemp(
      ctx, r, id, version, {.dir = tmp, .prefix = "m365-hls-probe-", .create = "create temp file", .write = "write temp file"});
  try {
    // The manager reports through exceptions, so returning at all means that the file can be
    // streamed.
    streaming_->IsHLSSupported(ctx, probe->path());
    return true;
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, media::kErrHLSStreamingNotSupported)) return false;
    throw;
  }
}

// The id goes into the key as given, so pass the resolved one: manifests are never stored under
// "root".
void Service::CleanupHLSCache(const std::string& task_id, const std::string& user_id, const std::string& item_id,
                              std::uint64_t version) {
  if (!streaming_) return;
  streaming_->Cleanup(Media(*this, task_id).HLSKey(user_id, item_id, version));
}

// Drops what was derived in plain form from the pool's encrypted tasks: thumbnails in memory and
// HLS folders on disk. Without a streaming manager the thumbnails still go and the folder count is
// 0.
void Service::RemoveMediaOfEncryptedTasks(const std::string& pool_id) {
  const std::optional<std::vector<std::string>> found = EncryptedTaskIDsOfPool(pool_id, "media clean-up");
  if (!found || found->empty()) return;
  const std::vector<std::string>& ids = *found;
  const std::size_t thumbs = thumbnail_cache_->RemoveTasks(ids);
  const std::size_t folders = streaming_ ? streaming_->RemoveTasks(ids) : 0;
  logger_.Infof("removed {} HLS folders and {} thumbnails of encrypted m365 tasks of storage pool {}", folders, thumbs,
                pool_id);
}

}  // namespace sundrel::protect::m365backup::service
