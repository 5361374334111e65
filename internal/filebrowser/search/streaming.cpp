// The streaming search: a queue of folders worked off by a fixed number of
// threads, and a bounded channel of results between them and the consumer.

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "internal/filebrowser/bounds.h"
#include "internal/filebrowser/file_type.h"
#include "internal/filebrowser/search/entry.h"
#include "internal/filebrowser/search/search.h"
#include "internal/zdpath/beneath.h"
#include "internal/zdpath/utils.h"

namespace sundrel::filebrowser::search {

using vask::errors::Error;
using vask::files::UniqueFd;

namespace {

std::mutex hook_mu;
testing::FolderReadHook folder_read_hook;

testing::FolderReadHook CurrentHook() {
  std::lock_guard lk(hook_mu);
  return folder_read_hook;
}

// A folder waiting to be read. Sub-folders carry the drive root and their
// place below it; the given folders are located when they are read.
struct Folder {
  std::string path;
  std::string root;
  std::string rel;
  bool located = false;
};

}  // namespace

struct ResultStream::State {
  using Clock = vask::ctx::Context::Clock;

  const zdpath::ServicePaths* paths = nullptr;  // the searcher's
  vask::logger::Logger logger;
  std::shared_ptr<ContentSniffer> sniffer;
  std::vector<SearchFilterPtr> filters;
  TransformSearchItemFunc transform;
  testing::FolderReadHook hook;
  std::optional<Clock::time_point> deadline;

  // Stopped by the caller's token, its deadline, the first failing folder
  // or the end of the stream's owner.
  std::stop_source stop;
  std::optional<std::stop_callback<std::function<void()>>> on_caller_stop;

  std::mutex mu;
  std::condition_variable_any work_cv;    // a folder queued, or no work left
  std::condition_variable_any space_cv;   // room in the results
  std::condition_variable_any result_cv;  // a result, or closed
  std::deque<Folder> queue;
  int busy = 0;   // workers reading a folder
  int alive = 0;  // workers not yet ended
  std::deque<model::SearchResult> results;
  bool closed = false;
  std::optional<Error> first_error;

  std::vector<std::jthread> threads;

  // Waits for pred under the lock; false when the search was stopped (also
  // by the deadline passing) before pred held.
  template <typename Pred>
  bool Wait(std::unique_lock<std::mutex>& lk, std::condition_variable_any& cv, Pred pred) {
    std::stop_token token = stop.get_token();
    bool ok = deadline ? cv.wait_until(lk, token, *deadline, pred) : cv.wait(lk, token, pred);
    if (deadline && Clock::now() >= *deadline) ok = false;
    if (!ok && !token.stop_requested()) stop.request_stop();
    return ok && !token.stop_requested();
  }

  void Fail(Error err) {
    {
      std::lock_guard lk(mu);
      if (!first_error) first_error = std::move(err);
    }
    stop.request_stop();
  }

  void Enqueue(Folder f) {
    std::lock_guard lk(mu);
    queue.push_back(std::move(f));
    work_cv.notify_one();
  }

  // False when the search was stopped before there was room.
  bool Send(model::Item item) {
    std::unique_lock lk(mu);
    if (!Wait(lk, space_cv, [&] { return results.size() < kResultBufferSize; })) return false;
    results.push_back(model::SearchResult{std::move(item), std::nullopt});
    result_cv.notify_one();
    return true;
  }

  void ReadFolder(Folder& f);
  void Work();
  void Finish();
};

void ResultStream::State::ReadFolder(Folder& f) {
  if (!f.located) {
    try {
      Bounded b = Locate(*paths, f.path);
      f.path = std::move(b.path);
      f.root = std::move(b.root);
      f.rel = std::move(b.rel);
    } catch (const std::exception& e) {
      Fail(Error(fmt::format("read dir {} failed", f.path), e));
      return;
    }
  }
  UniqueFd dir;
  std::vector<detail::NameAndType> entries;
  try {
    dir = zdpath::OpenBeneath(f.root, f.rel.empty() ? "/" : f.rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    entries = detail::ReadEntries(dir.Get(), f.path);
  } catch (const Error& e) {
    // Gone, or not a folder (a link is not one): nothing to search.
    if (e.Has("ENOENT") || e.Has("ENOTDIR") || e.Has("ELOOP")) return;
    Fail(Error(fmt::format("read dir {} failed", f.path), e));
    return;
  }
  const std::stop_token token = stop.get_token();
  for (const auto& entry : entries) {
    if (token.stop_requested()) return;
    if (deadline && Clock::now() >= *deadline) {
      stop.request_stop();
      return;
    }
    const std::string path = zdpath::Join({f.path, entry.name});
    detail::EntryRef ref{dir.Get(), &entry.name, &path, &f.root, f.rel + "/" + entry.name};
    DirEntry de{entry.name, entry.type == DT_DIR, entry.type == DT_LNK};
    std::optional<struct statx> st;
    if (entry.type == DT_UNKNOWN) {
      struct statx s {};
      if (detail::StatEntry(ref, s)) {
        de.is_dir = S_ISDIR(s.stx_mode);
        de.is_symlink = S_ISLNK(s.stx_mode);
        st = s;
      }
    }
    if (de.is_dir) Enqueue(Folder{path, f.root, ref.rel, true});
    bool match = true;
    for (const auto& filter : filters) {
      if (!filter->Match(de)) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    if (!st) {
      struct statx s {};
      if (!detail::StatEntry(ref, s)) {
        Fail(Error(fmt::format("get file info {} failed", path), osext::PathError("lstat", path, errno)));
        return;
      }
      st = s;
    }
    model::Item item;
    try {
      item = detail::GenSearchItem(ref, *st, transform, false, *sniffer, logger);
    } catch (const std::exception& e) {
      Fail(Error(fmt::format("generate search item for {} failed", path), e));
      return;
    }
    if (!Send(std::move(item))) return;
  }
}

void ResultStream::State::Work() {
  for (;;) {
    Folder f;
    {
      std::unique_lock lk(mu);
      if (!Wait(lk, work_cv, [&] { return !queue.empty() || busy == 0; })) break;
      if (queue.empty()) break;  // nothing queued and nobody reading: done
      f = std::move(queue.front());
      queue.pop_front();
      ++busy;
    }
    if (hook) hook(f.path, true);
    ReadFolder(f);
    if (hook) hook(f.path, false);
    std::lock_guard lk(mu);
    if (--busy == 0 && queue.empty()) work_cv.notify_all();
  }
  Finish();
}

void ResultStream::State::Finish() {
  std::lock_guard lk(mu);
  if (--alive > 0) {
    work_cv.notify_all();
    return;
  }
  // The last worker closes the channel; a failure is offered once, never
  // waited for.
  if (first_error) {
    if (results.size() < kResultBufferSize) {
      model::SearchResult r;
      r.err = *first_error;
      results.push_back(std::move(r));
    } else {
      logger.Warnf("filebrowser: dropping search error because result channel buffer is full, err: {}",
                   first_error->what());
    }
  }
  closed = true;
  result_cv.notify_all();
}

ResultStream::ResultStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
ResultStream::ResultStream(ResultStream&&) noexcept = default;

ResultStream& ResultStream::operator=(ResultStream&& o) noexcept {
  if (this != &o) {
    ResultStream gone(std::move(*this));
    state_ = std::move(o.state_);
  }
  return *this;
}

ResultStream::~ResultStream() {
  if (!state_) return;
  state_->stop.request_stop();
  for (auto& t : state_->threads) {
    if (t.joinable()) t.join();
  }
}

std::optional<model::SearchResult> ResultStream::Next() {
  if (!state_) return std::nullopt;  // moved from
  State& s = *state_;
  std::unique_lock lk(s.mu);
  s.result_cv.wait(lk, [&] { return !s.results.empty() || s.closed; });
  if (s.results.empty()) return std::nullopt;
  model::SearchResult r = std::move(s.results.front());
  s.results.pop_front();
  s.space_cv.notify_one();
  return r;
}

ResultStream Searcher::StreamingSearch(const vask::ctx::Context& ctx, int workers, std::vector<std::string> folders,
                                       std::vector<SearchFilterPtr> filters, TransformSearchItemFunc transform) const {
  auto s = std::make_shared<ResultStream::State>();
  s->paths = &paths_;
  s->logger = logger_;
  s->sniffer = sniffer_;
  s->filters = std::move(filters);
  s->transform = std::move(transform);
  s->hook = CurrentHook();
  s->deadline = ctx.Deadline();
  if (ctx.StopToken().stop_possible()) {
    ResultStream::State* raw = s.get();
    s->on_caller_stop.emplace(ctx.StopToken(), std::function<void()>([raw] { raw->stop.request_stop(); }));
  }
  for (auto& f : folders) s->queue.push_back(Folder{std::move(f), {}, {}, false});
  const int n = workers < 1 ? 1 : workers;
  s->alive = n;
  s->threads.reserve(static_cast<std::size_t>(n));
  ResultStream::State* raw = s.get();
  try {
    for (int i = 0; i < n; ++i) s->threads.emplace_back([raw] { raw->Work(); });
  } catch (const std::exception& e) {
    ResultStream started(std::move(s));  // stops and joins what did start
    throw Error(vask::errors::Kind::kUnavailable, "start search workers failed", e);
  }
  return ResultStream(std::move(s));
}

namespace testing {
void SetFolderReadHook(FolderReadHook hook) {
  std::lock_guard lk(hook_mu);
  folder_read_hook = std::move(hook);
}
}  // namespace testing

}  // namespace sundrel::filebrowser::search
