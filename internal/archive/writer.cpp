/*
 * Builds an archive in two passes and measures its speed on the side. ArchiveWriter::Write first
 * walks the selection with SearchFiles, which writes folder entries at once and queues regular
 * files while adding up total_size_; then WriteFile streams the queued files through the format
 * writer. File reads pass through SpiedContent, which queues their lengths for the ProcessSpeedSpy
 * thread. GetProgress may run on another thread and combines the spy's speed and processed bytes
 * with total_size_, so spy_mu_ guards the spy pointer and both byte totals are atomic.
 */
#include "internal/archive/writer.h"

#include <fmt/format.h>

#include "internal/archive/errors.h"
#include "vask/errors/error.h"

namespace sundrel::archive {

using vask::errors::Error;
using vask::errors::Kind;

// Elements are dropped and not resolved: "/abs/../x" gives "abs/x", and "../../etc/passwd" gives
// "etc/passwd". A name made of nothing else gives an empty string, which the caller must handle.
std::string SafeEntryName(const std::string& name) {
  std::string out;
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string part = name.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == "." || part == "..") continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// ---- speed spy ----

ProcessSpeedSpy::ProcessSpeedSpy(std::chrono::milliseconds sample) : sample_(sample) {}
ProcessSpeedSpy::~ProcessSpeedSpy() { Stop(); }

void ProcessSpeedSpy::Start() {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void ProcessSpeedSpy::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void ProcessSpeedSpy::Write(std::int64_t n) {
  if (done_) return;
  std::unique_lock lock(mu_);
  // A full queue holds the reading side back until the spy thread takes a length; done_ is part of
  // the condition so that a stopped spy cannot leave it waiting.
  cv_.wait(lock, [&] { return done_ || queue_.size() < kQueueCapacity; });
  if (done_) return;
  queue_.push_back(n);
  cv_.notify_all();
}

void ProcessSpeedSpy::Run(std::stop_token stop) {
  for (;;) {
    std::int64_t n = 0;
    {
      std::unique_lock lock(mu_);
      // After a stop request this still returns true while lengths are queued, so the backlog is
      // counted before the loop ends.
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) break;
      n = queue_.front();
      queue_.pop_front();
      cv_.notify_all();
    }
    Process(n, Clock::now());
  }
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void ProcessSpeedSpy::Process(std::int64_t n, Clock::time_point now) {
  // A chunk counts once the next one is asked for: the format writer has
  // consumed it by then.
  processed_size_ += last_read_size_;
  combined_read_size_ += last_read_size_;
  last_read_size_ = n;
  if (!combined_read_time_) {
    combined_read_time_ = now;
    return;
  }
  auto elapsed = now - *combined_read_time_;
  // Short windows are merged: chunks of 1000 bytes counted 0.3, 0.6 and 1.0 seconds into a
  // one-second sample give one push of 3000 bytes per second.
  if (elapsed < sample_) return;
  double secs = std::chrono::duration<double>(elapsed).count();
  speed_avg_.Push(static_cast<double>(combined_read_size_) / secs);
  combined_read_size_ = 0;
  *combined_read_time_ += elapsed;
}

// ---- writer ----

namespace {

class StoppableOutput : public Output {
 public:
  StoppableOutput(Output& out, std::stop_token stop) : out_(out), stop_(std::move(stop)) {}
  void Write(std::string_view bytes) override {
    if (stop_.stop_requested()) throw Error(Kind::kCanceled, "context canceled");
    out_.Write(bytes);
  }

 private:
  Output& out_;
  std::stop_token stop_;
};

class SpiedContent : public Content {
 public:
  SpiedContent(File& file, ProcessSpeedSpy& spy, std::stop_token stop) : file_(file), spy_(spy), stop_(std::move(stop)) {}
  std::size_t Read(char* buf, std::size_t size) override {
    if (stop_.stop_requested()) throw Error(Kind::kCanceled, "context canceled");
    std::size_t n = file_.Read(buf, size);
    // A read of zero bytes at the end of a file is queued too; it makes Process count the chunk
    // before it.
    spy_.Write(static_cast<std::int64_t>(n));
    return n;
  }

 private:
  File& file_;
  ProcessSpeedSpy& spy_;
  std::stop_token stop_;
};

}  // namespace

ArchiveWriter::ArchiveWriter(WriteArchiveParam param, vask::logger::Logger logger,
                             std::chrono::milliseconds speed_sample)
    : param_(std::move(param)), logger_(std::move(logger)), speed_sample_(speed_sample) {}

void ArchiveWriter::Write(Output& raw_out, std::stop_token stop) {
  auto spy = std::make_shared<ProcessSpeedSpy>(speed_sample_);
  spy->Start();
  {
    std::lock_guard lock(spy_mu_);
    read_spy_ = spy;
  }
  // Joins the spy thread on every way out of Write from here on, exceptions included.
  struct StopSpy {
    ProcessSpeedSpy& spy;
    ~StopSpy() { spy.Stop(); }
  } stop_spy{*spy};

  StoppableOutput out(raw_out, stop);
  try {
    param_.ar->Create(out);
  } catch (const std::exception& e) {
    throw Error("create archive writer", e);
  }
  try {
    // The whole selection is searched before the first file is read, so total_size_ is final when
    // processed bytes begin to count against it.
    for (const auto& path : param_.selected_files) {
      try {
        SearchFiles(path, std::nullopt);
      } catch (const std::exception& e) {
        throw Error("search files", e);
      }
    }
    for (const auto& target : files_) WriteFile(target, stop);
  } catch (...) {
    // An error from this close is swallowed so that the first failure is the one rethrown.
    try {
      param_.ar->Close();
    } catch (...) {
    }
    throw;
  }
  // A close that fails leaves an archive without its end (for zip, without
  // its central directory): that is a failed archive, not a finished one.
  param_.ar->Close();
}

void ArchiveWriter::SearchFiles(const std::string& path, const std::optional<std::string>& custom_folder) {
  FileInfo info = param_.fs->Lstat(path);
  if (info.IsLink()) {
    try {
      FileInfo target = param_.fs->Stat(path);
      // The entry keeps the link's name but takes size and type from the target.
      target.name = info.name;
      info = target;
    } catch (const Error& e) {
      if (e.kind() == Kind::kForbidden) {
        logger_.Debugf("skip link leaving the file system: {}", path);
        return;
      }
      // A link to nothing, or one that ends in a loop, has no content to
      // archive; it must not cost the user the rest of the selection.
      if (e.kind() == Kind::kNotFound || e.Has("ELOOP")) {
        logger_.Debugf("skip dangling or looping link: {}", path);
        return;
      }
      throw;
    }
    // A linked folder is never walked: it could lead back up or sideways.
    if (!info.IsRegular()) return;
  }
  if (!info.IsDir() && !info.IsRegular()) return;
  // Just folders are remembered: a folder selected again after its parent adds nothing, while a
  // file reached twice gets two entries.
  if (info.IsDir() && !visited_.insert({info.dev, info.ino}).second) return;

  if (path == param_.common_dir) {
    ReadDir(path, custom_folder);
    return;
  }
  auto [entry_name, next_custom] = CustomFileName(path, custom_folder);
  std::string name = SafeEntryName(entry_name);
  // An override such as ".." cleans down to nothing, so the entry falls back to its own name.
  if (name.empty()) name = SafeEntryName(info.name);
  if (name.empty()) return;
  if (info.IsDir()) {
    param_.ar->Write(Entry{info, name, ""}, nullptr);
    ReadDir(path, next_custom);
    return;
  }
  total_size_ += info.size;
  files_.push_back(TargetFile{path, Entry{info, name, ""}});
}

std::pair<std::string, std::optional<std::string>> ArchiveWriter::CustomFileName(
    const std::string& path, const std::optional<std::string>& custom_folder) {
  std::string rel = path;
  const std::string& common = param_.common_dir;
  if (rel.compare(0, common.size(), common) == 0) rel = rel.substr(common.size());
  if (!rel.empty() && rel.front() == '/') rel = rel.substr(1);
  if (custom_folder) {
    auto slash = rel.rfind('/');
    std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // Renames carry down one level at a time: with "docs" renamed to "papers", "docs/sub" becomes
    // "papers/sub" and its b.txt "papers/sub/b.txt". Overrides of paths below a renamed folder are
    // not looked up.
    std::string name = custom_folder->empty() ? last : *custom_folder + "/" + last;
    return {name, name};
  }
  auto it = param_.custom_file_paths.find(rel);
  if (it != param_.custom_file_paths.end()) return {it->second, it->second};
  return {rel, std::nullopt};
}

void ArchiveWriter::ReadDir(const std::string& path, const std::optional<std::string>& custom_folder) {
  auto dir = param_.fs->Open(path);
  auto names = dir->ReadDirNames();
  std::string prefix = path == "/" ? path : path + "/";
  for (const auto& name : names) SearchFiles(prefix + name, custom_folder);
}

void ArchiveWriter::WriteFile(const TargetFile& target, std::stop_token stop) {
  auto file = param_.fs->Open(target.path);
  SpiedContent content(*file, *read_spy_, stop);
  try {
    param_.ar->Write(target.entry, &content);
  } catch (const std::exception& e) {
    // A cancel passes through as it is, without the path added to its message.
    if (vask::errors::KindOf(e) == Kind::kCanceled) throw;
    throw vask::errors::Wrapf(e, "write {}", target.path);
  }
}

Progress ArchiveWriter::GetProgress() {
  std::shared_ptr<ProcessSpeedSpy> spy;
  {
    std::lock_guard lock(spy_mu_);
    spy = read_spy_;
  }
  std::optional<double> speed = spy ? spy->Speed() : std::nullopt;
  if (!speed) throw ErrSpeedValueNotReady();
  std::int64_t processed = spy->Processed();
  std::int64_t total = total_size_.load();
  if (processed > total) {
    throw vask::errors::Newf(Kind::kInternal, "processed size {} is larger than total size {}", processed, total);
  }
  Progress p;
  p.speed = *speed;
  // With 10000 bytes in total, 4000 processed and a speed of 2000 per second this gives 3 seconds,
  // and the progress is 40.
  p.eta = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(total - processed) / *speed * 1e9));
  p.progress = total > 0 ? static_cast<double>(processed) / static_cast<double>(total) * 100 : 0;
  return p;
}

}  // namespace sundrel::archive
