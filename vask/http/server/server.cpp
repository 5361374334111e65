#include "vask/http/server/server.h"

#include <pthread.h>
#include <sched.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "vask/errors/error.h"

#include "vask/websocket/conn/beast_accept.h"

namespace vask::http::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Listeners and connections are protocol-neutral so that one server serves
// TCP and UNIX stream sockets alike.
using stream_protocol = asio::generic::stream_protocol;
using vask::errors::Error;
using vask::errors::Kind;

namespace {

// The cores the calling thread may run on (its affinity), at least 1.
int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Handler threads, started on demand up to a bound, and a bounded queue of
// tasks waiting for one; a thread idle for the idle time ends.
//
// Waking a sleeping thread costs context switches, and on few cores most
// of the time of a short request; threads beyond the cores only take turns
// on them. So a task wakes a thread only when no awake one will take it
// soon: a thread that finishes a task looks at the queue before it sleeps
// and takes the next task without sleeping, and while as many threads as
// there are cores (twice) have each just begun a task, further tasks wait
// for them. A task that runs longer than kFresh is taken to be waiting
// (for the database, a file, a tool) and counts no more; and the thread
// that slept last, the standby, looks every kStandbyCheck while tasks run,
// and each thread that takes a task wakes another if more wait than that
// allows, so that tasks never wait long behind tasks that all wait.
// The thread woken is the one that slept last (its stack and cache are
// warm); those asleep longest are the ones that end once idle.
class WorkerPool {
 public:
  // A unit of work, owned by the pool until it has run (or is dropped).
  class Task {
   public:
    virtual ~Task() = default;
    virtual void Run() = 0;
  };

  WorkerPool(std::size_t max, std::size_t max_queued, std::chrono::milliseconds idle_timeout)
      : max_(max < 1 ? 1 : max),
        max_queued_(max_queued),
        idle_timeout_(idle_timeout),
        awake_(static_cast<std::size_t>(2 * UsableCores())) {}
  ~WorkerPool() { Join(); }

  // False, with the task dropped, when every thread is busy and the queue
  // is full.
  bool Submit(std::unique_ptr<Task> task) {
    std::vector<std::thread> ended;
    std::shared_ptr<Worker> wake;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return true;  // the task, and what it holds, is dropped
      // Tasks beyond the threads that will take one without waiting are
      // the ones that wait.
      const std::size_t coming = Coming();
      const std::size_t free = coming + sleepers_.size();
      if (threads_.size() >= max_ && tasks_.size() >= free + max_queued_) return false;
      tasks_.push_back(std::move(task));
      wake = WakeIfNeeded();
      ended.swap(ended_);
    }
    // Woken after the lock is released, so that the thread does not wake
    // only to wait for it.
    if (wake) wake->cv.notify_one();
    for (auto& t : ended) t.join();
    return true;
  }

  // Drops the tasks no thread has taken yet.
  void DropQueued() {
    std::deque<std::unique_ptr<Task>> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(tasks_);
    }
  }

  // Runs what is queued, then ends every thread.
  void Join() {
    std::map<Worker*, std::shared_ptr<Worker>> threads;
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
      ended.swap(ended_);
    }
    for (auto& [_, w] : threads) w->cv.notify_one();
    for (auto& [_, w] : threads) w->thread.join();
    for (auto& t : ended) t.join();
  }

 private:
  using Clock = std::chrono::steady_clock;
  // A task running this long is taken to be waiting rather than computing.
  static constexpr auto kFresh = std::chrono::microseconds(250);
  static constexpr auto kStandbyCheck = std::chrono::milliseconds(1);

  struct Worker {
    std::thread thread;
    std::condition_variable cv;
    bool woken = false;     // taken off the sleepers to take a task
    bool checking = false;  // sleeps as the standby, looking every kStandbyCheck
    Clock::time_point began;
    // Its place in running_ while it runs a task; otherwise its node waits
    // in `node`, so that moving it costs no allocation.
    std::list<Worker*> node;
    std::list<Worker*>::iterator running;
  };

  // Threads that will look at the queue without being woken: those woken
  // or started and not yet there, and those that just finished a task.
  std::size_t Coming() const { return waking_ + finishing_.load(std::memory_order_relaxed); }

  // Under the lock, with the queue just grown or just taken from: when
  // more tasks wait than threads will come for, and they may not be left to
  // the running ones, the thread to wake (the one that slept last; null
  // when none sleeps, a thread being started instead while below the
  // bound). Called again by each thread that takes a task, so that tasks
  // that were left to running ones that then all wait are not left behind
  // a single standby.
  std::shared_ptr<Worker> WakeIfNeeded() {
    const std::size_t coming = Coming();
    if (tasks_.size() <= coming || LeaveToRunning(coming)) return nullptr;
    if (!sleepers_.empty()) {
      auto wake = std::move(sleepers_.back());
      sleepers_.pop_back();
      wake->woken = true;
      ++waking_;
      return wake;
    }
    if (threads_.size() < max_) {
      auto worker = std::make_shared<Worker>();
      worker->node.push_back(worker.get());
      try {
        worker->thread = std::thread([this, worker] { Loop(worker); });
      } catch (const std::system_error&) {
        return nullptr;  // no thread to be had now: the task waits for a running one
      }
      ++waking_;  // until it looks at the queue (it waits for the lock held here)
      threads_.emplace(worker.get(), worker);
    }
    return nullptr;
  }

  // Whether the queued tasks may wait for the threads now running tasks
  // begun a moment ago, rather than wake another: only while the standby
  // looks, so that they are taken even if those tasks all wait.
  bool LeaveToRunning(std::size_t coming) const {
    if (coming + running_.size() < awake_ || sleepers_.empty() || !sleepers_.back()->checking) return false;
    const auto now = Clock::now();
    std::size_t fresh = coming;
    for (auto it = running_.rbegin(); it != running_.rend() && fresh < awake_; ++it) {
      if (now - (*it)->began >= kFresh) break;  // older ones began earlier still
      ++fresh;
    }
    return fresh >= awake_;
  }

  void Loop(const std::shared_ptr<Worker>& me) {
    ::pthread_setname_np(::pthread_self(), "http-handler");
    std::unique_lock lock(mu_);
    --waking_;
    std::optional<Clock::time_point> idle_since;
    bool last = true;  // the thread that slept or ran last: the standby
    for (;;) {
      if (!tasks_.empty()) {
        idle_since.reset();
        last = true;
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        me->began = Clock::now();
        me->running = me->node.begin();
        running_.splice(running_.end(), me->node, me->running);
        auto next = WakeIfNeeded();
        lock.unlock();
        if (next) next->cv.notify_one();
        next.reset();
        task->Run();
        // Counted before the task's hold is released, which may take a
        // while, and before the lock, so that a task submitted meanwhile
        // is left to this thread.
        finishing_.fetch_add(1, std::memory_order_relaxed);
        task = nullptr;  // what the task held goes before the thread waits
        lock.lock();
        me->node.splice(me->node.end(), running_, me->running);
        finishing_.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      if (stopping_) return;
      const auto now = Clock::now();
      if (!idle_since) idle_since = now;
      const auto idle_left = *idle_since + idle_timeout_ - now;
      if (idle_left <= Clock::duration::zero()) {
        // Idle for the idle time: joined by the next Submit or by Join;
        // Join may own it already.
        if (auto it = threads_.find(me.get()); it != threads_.end()) {
          ended_.push_back(std::move(it->second->thread));
          threads_.erase(it);
        }
        return;
      }
      me->woken = false;
      me->checking = last && !running_.empty() && idle_left > kStandbyCheck;
      sleepers_.push_back(me);
      auto pred = [&] { return me->woken || stopping_; };
      if (me->checking) {
        me->cv.wait_for(lock, kStandbyCheck, pred);
      } else {
        me->cv.wait_for(lock, idle_left, pred);
      }
      me->checking = false;
      if (me->woken) {
        --waking_;
        continue;
      }
      // Back to the loop's top: the queue, the end, or another sleep, as
      // the standby again only if no thread has gone to sleep since.
      last = sleepers_.back() == me;
      std::erase(sleepers_, me);
    }
  }

  const std::size_t max_;
  const std::size_t max_queued_;
  const std::chrono::milliseconds idle_timeout_;
  // Threads with tasks begun a moment ago enough to keep the cores busy.
  const std::size_t awake_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Task>> tasks_;
  std::map<Worker*, std::shared_ptr<Worker>> threads_;
  // Threads waiting for a task, the one that slept last at the back.
  std::vector<std::shared_ptr<Worker>> sleepers_;
  // Threads running a task, in the order the tasks began.
  std::list<Worker*> running_;
  std::vector<std::thread> ended_;
  std::size_t waking_ = 0;
  std::atomic<std::size_t> finishing_{0};
  bool stopping_ = false;
};

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool IsInet(int family) { return family == AF_INET || family == AF_INET6; }

// "ip:port" for TCP peers; UNIX peers are unnamed, shown as "@".
std::string FormatEndpoint(const stream_protocol::endpoint& ep) {
  if (!IsInet(ep.protocol().family())) return "@";
  tcp::endpoint t;
  std::memcpy(t.data(), ep.data(), ep.size());
  t.resize(ep.size());
  return FormatEndpoint(t);
}

// Makes room for a UNIX listener at `path`: a socket file nobody accepts on
// any more is left over from a stopped server and removed; anything else
// there stays and is reported.
void ClearStaleSocket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISSOCK(st.st_mode)) {
    throw Error(Kind::kUnavailable, fmt::format("http: listen on {} failed: the path exists and is no socket", path));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Error(Kind::kUnavailable, fmt::format("http: listen on {} failed: {}", path, std::strerror(errno)));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::close(fd);
  if (rc == 0) throw Error(Kind::kUnavailable, fmt::format("http: listen on {} failed: a server is listening there", path));
  if (err != ECONNREFUSED) {
    throw Error(Kind::kUnavailable, fmt::format("http: listen on {} failed: {}", path, std::strerror(err)));
  }
  ::unlink(path.c_str());
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path; false on a malformed escape.
bool DecodePath(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return false;
    int hi = HexValue(raw[i + 1]);
    int lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// Splits a request target into raw path and raw query. Accepts the origin
// form ("/p?q"), the absolute form ("http://host/p?q") and "*".
bool SplitTarget(std::string_view target, std::string& raw_path, std::string& raw_query) {
  if (target.empty()) return false;
  if (target == "*") {
    raw_path = "*";
    raw_query.clear();
    return true;
  }
  if (target.front() != '/') {
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    auto rest = target.substr(scheme_end + 3);
    auto slash = rest.find_first_of("/?");
    if (slash == std::string_view::npos) {
      target = "/";
    } else if (rest[slash] == '?') {
      raw_path = "/";
      raw_query = std::string(rest.substr(slash + 1));
      return true;
    } else {
      target = rest.substr(slash);
    }
  }
  auto q = target.find('?');
  raw_path = std::string(target.substr(0, q));
  raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  return true;
}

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

std::string PlainError(int status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      status, std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))), body.size(), body);
}

bool IsQuietNetError(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::eof || ec == bhttp::error::partial_message ||
         ec == asio::error::bad_descriptor || ec == asio::error::not_connected ||
         ec == asio::error::broken_pipe;
}

class Session;

std::vector<std::unique_ptr<asio::io_context>> MakeContexts(int threads) {
  std::vector<std::unique_ptr<asio::io_context>> out;
  for (int i = 0; i < std::max(threads, 1); ++i) out.push_back(std::make_unique<asio::io_context>(1));
  return out;
}

std::vector<asio::executor_work_guard<asio::io_context::executor_type>> MakeWork(
    const std::vector<std::unique_ptr<asio::io_context>>& iocs) {
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> out;
  for (const auto& ioc : iocs) out.push_back(asio::make_work_guard(*ioc));
  return out;
}

}  // namespace

class Server::Impl {
 public:
  Impl(ServerOptions options, Handler handler)
      : options_(std::move(options)),
        handler_(std::move(handler)),
        iocs_(MakeContexts(options_.io_threads)),
        acceptor_(iocs_[0]->get_executor()),
        pool_(static_cast<std::size_t>(std::max(options_.max_handler_threads, 1)),
              static_cast<std::size_t>(std::max(options_.max_queued_requests, 0)), options_.handler_idle_timeout),
        work_(MakeWork(iocs_)) {}

  ~Impl() { Stop(); }

  void Start();
  void StartTcp();
  void StartUnix();
  void DoAccept();
  void RemoveSocketFile();
  bool Shutdown(std::chrono::milliseconds graceful, std::chrono::milliseconds cancel);
  void Stop();
  // Whether the request's handler may block (else it runs on the I/O thread).
  bool MayBlock(const Request& req) const;

  void Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);

  const ServerOptions options_;
  const Handler handler_;
  // One context per I/O thread: a connection stays on one thread, so its
  // steps need no locks and no hand-off between threads.
  std::vector<std::unique_ptr<asio::io_context>> iocs_;
  std::size_t next_ioc_ = 0;
  asio::basic_socket_acceptor<stream_protocol> acceptor_;
  // The socket file of a UNIX listener, removed on stop if still ours.
  bool socket_file_ = false;
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  WorkerPool pool_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> io_threads_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> shutting_down_{false};
  bool started_ = false;
  bool stopped_ = false;
  std::mutex start_mu_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
};

namespace {

// Bytes or a file range waiting to go out on a connection.
struct OutPiece {
  std::string bytes;
  std::optional<FileBody> file;
  std::uint64_t Size() const { return file ? file->length() : bytes.size(); }
};

// The pieces of one write of a handler; most writes are one or two.
using OutPieces = boost::container::small_vector<OutPiece, 2>;

// The pieces of one write of a handler, adjacent bytes joined.
class OutBatch {
 public:
  void Bytes(std::string_view b) {
    if (b.empty()) return;
    if (pieces_.empty() || pieces_.back().file) pieces_.emplace_back();
    pieces_.back().bytes.append(b);
  }
  // An answer's head, taken over when it begins a piece, so that a small
  // body joins it without another copy.
  void Head(std::string&& b) {
    if (b.empty()) return;
    if (pieces_.empty() || pieces_.back().file) {
      pieces_.push_back(OutPiece{std::move(b), std::nullopt});
      return;
    }
    pieces_.back().bytes.append(b);
  }
  // A piece of its own, moved rather than copied: a whole answer body.
  void Take(std::string b) {
    if (b.empty()) return;
    pieces_.push_back(OutPiece{std::move(b), std::nullopt});
  }
  void File(FileBody f) {
    if (f.length() == 0) return;
    pieces_.push_back(OutPiece{{}, std::move(f)});
  }
  OutPieces& pieces() { return pieces_; }

 private:
  OutPieces pieces_;
};

// Memory for the one wait for a next request that a connection has open at
// a time. That wait mostly begins on a handler thread and ends on the I/O
// thread; from the heap, each would be a block freed on another thread
// than the one that took it. A second block at once, or a larger one,
// comes from the heap.
class ReadRoom {
 public:
  void* Allocate(std::size_t size) {
    if (size <= sizeof(storage_) && !used_.exchange(true, std::memory_order_acquire)) return storage_;
    return ::operator new(size);
  }
  void Deallocate(void* p) noexcept {
    if (p == storage_) {
      used_.store(false, std::memory_order_release);
      return;
    }
    ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[512];
  std::atomic<bool> used_{false};
};

// The allocator of that wait's handler. Asio frees the memory before it
// calls the handler (whose hold keeps the connection, and so the room).
template <class T>
class ReadRoomAllocator {
 public:
  using value_type = T;
  explicit ReadRoomAllocator(ReadRoom& room) noexcept : room_(&room) {}
  template <class U>
  ReadRoomAllocator(const ReadRoomAllocator<U>& other) noexcept : room_(other.room_) {}
  T* allocate(std::size_t n) { return static_cast<T*>(room_->Allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) noexcept { room_->Deallocate(p); }
  template <class U>
  bool operator==(const ReadRoomAllocator<U>& other) const noexcept {
    return room_ == other.room_;
  }
  template <class U>
  bool operator!=(const ReadRoomAllocator<U>& other) const noexcept {
    return room_ != other.room_;
  }

 private:
  template <class U>
  friend class ReadRoomAllocator;
  ReadRoom* room_;
};

// A handler on a handler thread waits while more than this much of its
// answer is still unsent.
constexpr std::uint64_t kOutHighWater = 1u << 20;

// What follows the pieces a handler hands over: more of the body, nothing
// (the declared length is complete), or nothing because the handler has
// returned.
enum class PieceEnd { kMore, kBodyComplete, kHandlerDone };

// The body of a streamed request, between the strand that reads it and the
// handler thread that consumes it: the handler asks for the next piece when
// it has used the last, so at most one piece is held.
class BodyStream : public BodyReader {
 public:
  // Asks the connection for the next piece; Deliver or Fail answers.
  explicit BodyStream(std::function<void()> read_more) : read_more_(std::move(read_more)) {}

  std::size_t Read(char* out, std::size_t size) override {
    if (size == 0) return 0;
    std::unique_lock lock(mu_);
    for (;;) {
      if (pos_ < data_.size()) {
        std::size_t n = std::min(size, data_.size() - pos_);
        std::memcpy(out, data_.data() + pos_, n);
        pos_ += n;
        if (pos_ == data_.size()) {
          data_.clear();
          pos_ = 0;
          // Read ahead: the next piece arrives while the handler stores
          // this one.
          if (!reading_ && !done_ && !error_) {
            reading_ = true;
            lock.unlock();
            read_more_();
          }
        }
        return n;
      }
      if (error_) throw Error(error_kind_, *error_);
      if (done_) return 0;
      if (!reading_) {
        reading_ = true;
        lock.unlock();
        read_more_();
        lock.lock();
      }
      cv_.wait(lock, [this] { return !reading_; });
    }
  }

  // From the strand: the next piece, and whether the body ended with it.
  void Deliver(std::string piece, bool done) {
    {
      std::lock_guard lock(mu_);
      data_.append(piece);
      done_ = done_ || done;
      reading_ = false;
    }
    cv_.notify_all();
  }

  void Fail(Kind kind, std::string message) {
    {
      std::lock_guard lock(mu_);
      if (!error_ && !done_) {
        error_kind_ = kind;
        error_ = std::move(message);
      }
      reading_ = false;
    }
    cv_.notify_all();
  }

  // Whether the whole body was read from the connection without error.
  bool Complete() {
    std::lock_guard lock(mu_);
    return done_ && !error_;
  }

 private:
  std::function<void()> read_more_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  std::size_t pos_ = 0;
  bool reading_ = false;
  bool done_ = false;
  Kind error_kind_ = Kind::kUnavailable;
  std::optional<std::string> error_;
};

struct HandlerJob;

class Session : public std::enable_shared_from_this<Session> {
 public:
  friend struct HandlerJob;
  enum class State { kIdle, kReading, kHandling, kClosed, kHijacked };

  Session(Server::Impl& srv, stream_protocol::socket socket)
      : srv_(srv), stream_(std::move(socket)), file_timer_(stream_.get_executor()), idle_timer_(stream_.get_executor()) {
    beast::error_code ec;
    // The next request's first bytes are read once the socket is readable,
    // by a read that must not wait.
    stream_.socket().non_blocking(true, ec);
    auto local = stream_.socket().local_endpoint(ec);
    if (!ec) family_ = local.protocol().family();
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = FormatEndpoint(ep);
  }

  // Connections the server still held when it was destroyed end here.
  ~Session() {
    if (state_ != State::kClosed && state_ != State::kHijacked) Report(ConnState::kClosed);
  }

  bool IsUnix() const { return !IsInet(family_); }

  void Report(ConnState state) {
    if (!srv_.options_.conn_state) return;
    try {
      srv_.options_.conn_state(this, state);
    } catch (...) {
      // A failing observer must not take the connection down.
    }
  }

  void Begin() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->WatchIdle(std::chrono::steady_clock::now() + self->IdleCheckEvery());
      self->DoIdle();
    });
  }

  // Runs on the strand: closes when idle (or always when `force`), and
  // triggers the request's stop token when `cancel`. A request still
  // arriving when the graceful time is over has no handler to cancel: it
  // closes with the cancellation.
  void Notify(bool cancel, bool force) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), cancel, force] {
      if (cancel) self->request_stop_.request_stop();
      const State state = self->state_.load();
      if (state == State::kIdle || (cancel && state == State::kReading) || (force && state != State::kHijacked)) {
        self->Close();
      }
    });
  }

  // From the handler: queues pieces of the answer to go out in order. A
  // handler on a handler thread starts the sending and waits only while
  // much is unsent; one on the strand has it sent once it returns. Pieces
  // that complete the body are not waited for (nothing more can follow, so
  // the thread is free while a large file still goes out), and those of an
  // answer whose handler has returned go with the one hand-back to the
  // strand that follows. False once the connection failed or closed.
  bool Enqueue(OutPieces& pieces, PieceEnd end) {
    bool on_strand = inline_;
    bool kick = false;
    std::unique_lock lock(out_mu_);
    if (out_failed_) return false;
    for (auto& p : pieces) {
      out_bytes_ += p.Size();
      outbox_.push_back(std::move(p));
    }
    if (on_strand || end == PieceEnd::kHandlerDone) return true;
    if (!draining_) {
      draining_ = true;
      kick = true;
    }
    if (kick) {
      lock.unlock();
      asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Drain(); });
      lock.lock();
    }
    if (end == PieceEnd::kMore) out_cv_.wait(lock, [this] { return out_failed_ || out_bytes_ <= kOutHighWater; });
    return !out_failed_;
  }

  // Takes the socket out of the session (from a handler thread, or from
  // the strand for a handler running there).
  std::optional<tcp::socket> Hijack() {
    if (inline_) return HijackHere();
    std::promise<std::optional<tcp::socket>> done;
    auto fut = done.get_future();
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), &done] { done.set_value(self->HijackHere()); });
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

  const bhttp::request<bhttp::string_body>& BeastRequest() const { return beast_req_; }
  // On the strand, once the handler of a streamed request returned. A read
  // still running (read ahead) keeps the parser until it completes.
  void EndStreamed() {
    body_.reset();
    if (!body_reading_) parser_.reset();
  }
  const std::string& Remote() const { return remote_; }
  Server::Impl& Srv() { return srv_; }
  // From any thread: whether the connection has closed.
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::optional<tcp::socket> HijackHere() {
    if (state_ != State::kHandling) return std::nullopt;
    stream_.expires_never();
    idle_timer_.cancel();
    auto generic = stream_.release_socket();
    beast::error_code ec;
    tcp::socket sock(generic.get_executor());
    auto fd = generic.release(ec);
    if (!ec) sock.assign(family_ == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    {
      std::lock_guard lock(out_mu_);
      state_ = State::kHijacked;
    }
    Report(ConnState::kHijacked);
    srv_.Unregister(this);
    if (ec) return std::nullopt;
    return sock;
  }

  void DoIdle() {
    if (state_ == State::kClosed) return;
    if (srv_.shutting_down_) {
      Close();
      return;
    }
    BecomeIdle();
    if (!first_) Report(ConnState::kIdle);
    if (buffer_.size() > 0) {
      DoReadHeader();
      return;
    }
    ReadNext();
  }

  // Sets the time limit of the wait for the next request, then the state
  // that lets the idle timer see it.
  void BecomeIdle() {
    const auto limit = first_ ? srv_.options_.read_timeout : srv_.options_.idle_timeout;
    idle_deadline_.store((std::chrono::steady_clock::now() + limit).time_since_epoch().count());
    state_ = State::kIdle;
  }

  // Waits for the next request's first bytes and reads them, with no timer
  // of its own (WatchIdle). A read that finds nothing yet is left waiting
  // for the socket's readiness as it is watched already; a wait for
  // readability alone would change what the socket is watched for each
  // time, a dearer system call than the one read tried at once.
  void ReadNext() {
    stream_.socket().async_read_some(
        buffer_.prepare(kFirstRead),
        asio::bind_allocator(ReadRoomAllocator<void>(read_room_),
                             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                               self->OnFirstBytes(ec, n);
                             }));
  }

  void OnFirstBytes(beast::error_code ec, std::size_t n) {
    if (ec || state_ == State::kClosed) {
      Close();
      return;
    }
    buffer_.commit(n);
    DoReadHeader();
  }

  // How often the idle timer looks at least: so that a connection that
  // became idle just after a look is seen again before its time limit.
  std::chrono::steady_clock::duration IdleCheckEvery() const {
    auto every = std::min(srv_.options_.read_timeout, srv_.options_.idle_timeout);
    return std::max<std::chrono::steady_clock::duration>(every, std::chrono::milliseconds(1));
  }

  // On the strand, from the connection's start to its end: one timer for
  // its whole life closes it once it has waited for a next request past
  // the time limit, so that each wait costs no timer of its own.
  void WatchIdle(std::chrono::steady_clock::time_point at) {
    idle_timer_.expires_at(at);
    idle_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->state_ == State::kClosed || self->state_ == State::kHijacked) return;
      const auto now = std::chrono::steady_clock::now();
      if (self->state_ == State::kIdle) {
        const std::chrono::steady_clock::time_point deadline(
            std::chrono::steady_clock::duration(self->idle_deadline_.load()));
        if (now >= deadline) {
          self->Close();
          return;
        }
        self->WatchIdle(deadline);
        return;
      }
      self->WatchIdle(now + self->IdleCheckEvery());
    });
  }

  void DoReadHeader() {
    state_ = State::kReading;
    Report(ConnState::kActive);
    first_ = false;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(srv_.options_.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    // A streamed body has no limit; OnHeader sets it for every other one.
    parser_->body_limit(StreamsBodies() ? std::numeric_limits<std::uint64_t>::max()
                                        : srv_.options_.max_body_bytes);
    read_deadline_ = std::chrono::steady_clock::now() + srv_.options_.read_timeout;
    // A head that is here whole (the usual case) is parsed without a read.
    if (ParseBuffered(false)) return;
    stream_.expires_at(read_deadline_);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (state_ == State::kClosed) return;
    if (ec) {
      OnReadError(ec);
      return;
    }
    auto& msg = parser_->get();
    if (msg.version() == 11 && msg.find(bhttp::field::host) == msg.end()) {
      ReplyAndClose(400, "400 Bad Request: missing required Host header");
      return;
    }
    if (StreamsBodies() && !parser_->is_done()) {
      Request head;
      if (!FillRequest(msg, head)) {
        ReplyAndClose(400, "400 Bad Request");
        return;
      }
      if (CallStreamBody(head)) {
        ContinueThen([self = shared_from_this(), head = std::move(head)]() mutable {
          self->StartStreamed(std::move(head));
        });
        return;
      }
    }
    if (auto len = parser_->content_length(); len && *len > srv_.options_.max_body_bytes) {
      ReplyAndClose(413, "413 Request Entity Too Large");
      return;
    }
    parser_->body_limit(srv_.options_.max_body_bytes);
    if (!WantsContinue()) {
      DoReadBody();
      return;
    }
    ContinueThen([self = shared_from_this()] { self->DoReadBody(); });
  }

  bool StreamsBodies() const { return srv_.options_.stream_body && srv_.options_.handler_may_block; }

  // Whether the client waits for "100 Continue" before it sends the body.
  bool WantsContinue() const {
    return !parser_->is_done() && beast::iequals(parser_->get()[bhttp::field::expect], "100-continue");
  }

  // Answers "100 Continue" first when the client waits for it.
  void ContinueThen(std::function<void()> next) {
    if (!WantsContinue()) {
      next();
      return;
    }
    auto cont = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    stream_.expires_at(read_deadline_);
    asio::async_write(stream_, asio::buffer(*cont),
                      [self = shared_from_this(), cont, next = std::move(next)](beast::error_code ec, std::size_t) {
                        if (ec) {
                          self->Close();
                          return;
                        }
                        next();
                      });
  }

  bool CallStreamBody(const Request& head) {
    try {
      return srv_.options_.stream_body(head);
    } catch (const std::exception& e) {
      srv_.options_.logger.Errorf("http: stream_body of {} {} failed: {}", head.method, head.target, e.what());
      return false;
    }
  }

  // Method, target, paths, headers, host and peer of a request head; false
  // when its target cannot be split or decoded.
  bool FillRequest(const bhttp::request<bhttp::string_body>& m, Request& req) const {
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    if (!SplitTarget(req.target, req.raw_path, req.raw_query) || !DecodePath(req.raw_path, req.path)) return false;
    for (const auto& field : m) {
      req.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    req.host = std::string(m[bhttp::field::host]);
    req.remote_addr = remote_;
    return true;
  }

  // The handler runs while the body is still arriving; it pulls the pieces
  // through the request's body reader.
  void StartStreamed(Request req) {
    if (state_ == State::kClosed) return;
    std::weak_ptr<Session> weak = weak_from_this();
    body_ = std::make_shared<BodyStream>([weak] {
      if (auto self = weak.lock()) {
        asio::post(self->stream_.get_executor(), [self] { self->ReadBodySome(); });
      }
    });
    req.body_reader = body_.get();
    Dispatch(std::move(req), parser_->get().version(), parser_->get().keep_alive(), body_);
  }

  // On the strand: reads what the client has sent of the body so far.
  void ReadBodySome() {
    auto body = body_;
    if (!body) return;
    if (state_ == State::kClosed || !parser_) {
      body->Fail(Kind::kUnavailable, "http: client connection lost");
      return;
    }
    // A read takes what fits in the buffer's free room: keep it large, so
    // that a big body does not cross threads a few kilobytes at a time.
    constexpr std::size_t kStreamRead = 512 * 1024;
    if (buffer_.capacity() - buffer_.size() < kStreamRead) buffer_.reserve(buffer_.size() + kStreamRead);
    stream_.expires_after(srv_.options_.read_timeout);
    body_reading_ = true;
    bhttp::async_read_some(stream_, buffer_, *parser_,
                           [self = shared_from_this(), body](beast::error_code ec, std::size_t) {
                             self->OnBodySome(ec, *body);
                           });
  }

  void OnBodySome(beast::error_code ec, BodyStream& body) {
    body_reading_ = false;
    stream_.expires_never();
    if (state_ == State::kClosed || !body_) {
      body.Fail(Kind::kUnavailable, "http: client connection lost");
      // The handler has gone: the parser was kept for this read only.
      if (!body_) parser_.reset();
      if (state_ != State::kClosed && lingering_) LingerRead();
      return;
    }
    std::string piece = std::move(parser_->get().body());
    parser_->get().body().clear();
    if (ec) {
      if (ec == beast::error::timeout) {
        body.Fail(Kind::kUnavailable, "http: reading the request body timed out");
      } else if (IsQuietNetError(ec) || ec == asio::error::operation_aborted) {
        body.Fail(Kind::kUnavailable, "http: client connection lost");
      } else {
        body.Fail(Kind::kInvalid, "http: bad request body: " + ec.message());
      }
      return;
    }
    body.Deliver(std::move(piece), parser_->is_done());
  }

  // Parses what the buffer holds, the head only or (`whole`) the rest of
  // the request too, as the reads below would. True when that settled the
  // step (complete, or malformed) and the step's next one ran; false when
  // more must be read.
  bool ParseBuffered(bool whole) {
    parser_->eager(whole);
    auto complete = [&] { return whole ? parser_->is_done() : parser_->is_header_done(); };
    beast::error_code ec;
    while (!complete() && buffer_.size() > 0) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) return false;
      if (ec) break;
      if (used == 0) return false;
    }
    if (!ec && !complete()) return false;
    if (whole) {
      OnBody(ec);
    } else {
      OnHeader(ec);
    }
    return true;
  }

  void DoReadBody() {
    if (ParseBuffered(true)) return;
    stream_.expires_at(read_deadline_);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnBody(ec); });
  }

  void OnReadError(const beast::error_code& ec) {
    if (ec == bhttp::error::body_limit) {
      ReplyAndClose(413, "413 Request Entity Too Large");
    } else if (ec == bhttp::error::header_limit) {
      ReplyAndClose(431, "431 Request Header Fields Too Large");
    } else if (IsQuietNetError(ec)) {
      Close();
    } else {
      ReplyAndClose(400, "400 Bad Request");
    }
  }

  void OnBody(beast::error_code ec);
  void Dispatch(Request&& req, unsigned version, bool keep_alive, std::shared_ptr<BodyStream> body);
  void Dispatch(std::unique_ptr<HandlerJob> job);
  void Overloaded(bool head, unsigned version, bool keep_alive, bool streamed);

  void ReplyAndClose(int status, std::string_view body) {
    state_ = State::kReading;
    auto bytes = std::make_shared<std::string>(PlainError(status, body));
    stream_.expires_after(std::chrono::seconds(5));
    asio::async_write(stream_, asio::buffer(*bytes),
                      [self = shared_from_this(), bytes](beast::error_code, std::size_t) { self->Close(); });
  }

  // On the strand: sends what is queued, in order, until the queue is empty.
  void Drain() {
    {
      std::lock_guard lock(out_mu_);
      inflight_.clear();
      while (!outbox_.empty()) {
        if (outbox_.front().file && !inflight_.empty()) break;
        inflight_.push_back(std::move(outbox_.front()));
        outbox_.pop_front();
        if (inflight_.back().file) break;
      }
      if (inflight_.empty()) draining_ = false;
    }
    if (state_ == State::kClosed || state_ == State::kHijacked) {
      inflight_.clear();
      return;
    }
    if (inflight_.empty()) {
      if (response_done_) Proceed();
      return;
    }
    if (inflight_.front().file) {
      SendFile();
      return;
    }
    buffers_.clear();
    for (const auto& p : inflight_) buffers_.emplace_back(p.bytes.data(), p.bytes.size());
    auto timeout = srv_.options_.write_timeout;
    if (timeout.count() > 0) {
      stream_.expires_after(timeout);
    } else {
      stream_.expires_never();
    }
    asio::async_write(stream_, buffers_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->Sent(n);
      if (ec) {
        self->FailOutput();
        return;
      }
      self->Drain();
    });
  }

  void Sent(std::uint64_t n) {
    {
      std::lock_guard lock(out_mu_);
      out_bytes_ -= std::min(out_bytes_, n);
    }
    out_cv_.notify_all();
  }

  // On the strand: sends the file range at the head of the queue from its
  // descriptor, waiting for room in the socket whenever it is full.
  void SendFile() {
    auto& file = *inflight_.front().file;
    auto& sock = stream_.socket();
    beast::error_code ec;
    if (!sock.native_non_blocking()) sock.native_non_blocking(true, ec);
    std::uint64_t sent = 0;
    while (!ec && file.length() > 0) {
      off_t off = static_cast<off_t>(file.offset());
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file.length(), 1u << 30));
      ssize_t n = ::sendfile(sock.native_handle(), file.fd(), &off, want);
      if (n > 0) {
        file.Advance(static_cast<std::uint64_t>(n));
        sent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Sent(sent);
        WaitWritable();
        return;
      }
      // Nothing more to read: the file is shorter than the range, and the
      // answer cannot be completed.
      if (n == 0) {
        srv_.options_.logger.Warnf("http: file body to {} ended {} bytes early", remote_, file.length());
      }
      ec = n == 0 ? asio::error::eof : beast::error_code(errno, beast::system_category());
    }
    Sent(sent);
    if (ec) {
      FailOutput();
      return;
    }
    Drain();
  }

  void WaitWritable() {
    auto timeout = srv_.options_.write_timeout;
    if (timeout.count() > 0) {
      file_timer_.expires_after(timeout);
      file_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec) return;  // cancelled: the socket became writable in time
        beast::error_code ignored;
        self->stream_.socket().cancel(ignored);
      });
    }
    stream_.socket().async_wait(stream_protocol::socket::wait_write,
                                [self = shared_from_this()](beast::error_code ec) {
                                  self->file_timer_.cancel();
                                  if (ec || self->state_ == State::kClosed) {
                                    self->FailOutput();
                                    return;
                                  }
                                  self->SendFile();
                                });
  }

  // On the strand: the answer cannot be sent; its handler hears of it on its
  // next write, and the connection closes once the handler has returned.
  void FailOutput() {
    {
      std::lock_guard lock(out_mu_);
      out_failed_ = true;
      outbox_.clear();
      out_bytes_ = 0;
      draining_ = false;
    }
    out_cv_.notify_all();
    inflight_.clear();
    if (response_done_) Close();
  }

  // On the strand, once the answer has been sent: the next request or the end.
  void Proceed() {
    response_done_ = false;
    bool failed;
    {
      std::lock_guard lock(out_mu_);
      failed = out_failed_;
    }
    if (failed || !reuse_ || srv_.shutting_down_) {
      if (!failed && unread_body_ && !srv_.shutting_down_) {
        LingerClose();
        return;
      }
      Close();
      return;
    }
    DoIdle();
  }

  // The answer went out before the request's body ended. Closing with the
  // client's bytes still arriving makes the kernel reset the connection, and
  // the reset can destroy the answer before the client has read it: the
  // client then sees a broken pipe instead of the status (a tus client, its
  // 507 of a full drive). So the sending side is shut and what the client
  // still sends is read and dropped, until it closes or for a while.
  void LingerClose() {
    if (state_ == State::kClosed) return;
    lingering_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(stream_protocol::socket::shutdown_send, ec);
    linger_until_ = std::chrono::steady_clock::now() + kLingerTime;
    // A read of the body still in flight continues the lingering once done.
    if (!body_reading_) LingerRead();
  }

  void LingerRead() {
    if (state_ == State::kClosed) return;
    const auto left = linger_until_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      Close();
      return;
    }
    stream_.expires_after(left);
    linger_buf_.resize(64 * 1024);
    stream_.async_read_some(asio::buffer(linger_buf_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec || self->state_ == State::kClosed) {
        self->Close();
        return;
      }
      self->LingerRead();
    });
  }

 public:
  // On the handler thread once the handler of a request whose body was
  // read whole has returned, its answer complete and the connection to be
  // kept: sends what is queued and waits for the next request from here,
  // so that the connection's I/O thread is not woken for it. The strand has
  // nothing to do for the connection meanwhile (no write runs or is
  // posted, and reads wait for the answer), and what it may still do
  // (Notify, Close) takes the lock this holds. False when the strand must
  // finish the answer: a file, more than the socket takes at once, a send
  // that failed, bytes of a next request already read, a shutdown.
  bool HandBack() {
    std::lock_guard lock(out_mu_);
    if (out_failed_ || draining_ || state_ != State::kHandling || outbox_.empty()) return false;
    constexpr std::size_t kMaxPieces = 8;
    if (outbox_.size() > kMaxPieces) return false;
    iovec iov[kMaxPieces];
    std::size_t n = 0;
    std::uint64_t total = 0;
    for (const auto& p : outbox_) {
      if (p.file) return false;
      iov[n].iov_base = const_cast<char*>(p.bytes.data());
      iov[n].iov_len = p.bytes.size();
      total += p.bytes.size();
      ++n;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    ssize_t sent;
    do {
      sent = ::sendmsg(stream_.socket().native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent <= 0) return false;  // full, or failed: the strand's write reports it
    auto left = static_cast<std::uint64_t>(sent);
    out_bytes_ -= std::min(out_bytes_, left);
    while (left > 0) {
      auto& front = outbox_.front().bytes;
      if (left < front.size()) {
        front.erase(0, left);
        break;
      }
      left -= front.size();
      outbox_.pop_front();
    }
    if (static_cast<std::uint64_t>(sent) < total || buffer_.size() > 0) return false;
    // Idle from here on, unless the server began to shut down: its Notify
    // either sees the connection idle and closes it, or ran before and the
    // strand closes it after this returns.
    BecomeIdle();
    if (srv_.shutting_down_) {
      state_ = State::kHandling;
      return false;
    }
    Report(ConnState::kIdle);
    ReadNext();
    return true;
  }

  // On the strand once the handler has returned: the rest of the answer
  // goes out, then the connection serves its next request or closes.
  void OnResponseDone(bool keep_alive) {
    if (state_ == State::kHijacked || state_ == State::kClosed) return;
    response_done_ = true;
    reuse_ = keep_alive;
    bool start = false;
    {
      std::lock_guard lock(out_mu_);
      if (draining_) return;  // Drain proceeds when the queue is empty
      if (!outbox_.empty()) {
        draining_ = true;
        start = true;
      }
    }
    if (start) {
      Drain();
      return;
    }
    Proceed();
  }

  void Close() {
    {
      // Under the lock, so that a handler thread finishing the answer
      // (HandBack) either sees the connection closed or is done with the
      // socket before it closes.
      std::lock_guard lock(out_mu_);
      if (state_ == State::kClosed || state_ == State::kHijacked) return;
      state_ = State::kClosed;
      out_failed_ = true;
      outbox_.clear();
      out_bytes_ = 0;
    }
    closed_.store(true, std::memory_order_release);
    if (body_) body_->Fail(Kind::kUnavailable, "http: client connection lost");
    out_cv_.notify_all();
    beast::error_code ec;
    file_timer_.cancel();
    idle_timer_.cancel();
    stream_.socket().shutdown(stream_protocol::socket::shutdown_send, ec);
    stream_.close();
    // Reported before the server can see the connection gone, so that an
    // observer never hears of it after Shutdown returned.
    Report(ConnState::kClosed);
    srv_.Unregister(this);
  }

  std::stop_source request_stop_;
  // The handler of the current request runs on the strand (set there
  // before the handler starts, read by it).
  bool inline_ = false;

 private:
  std::atomic<bool> closed_{false};
  Server::Impl& srv_;
  beast::basic_stream<stream_protocol> stream_;
  asio::steady_timer file_timer_;
  asio::steady_timer idle_timer_;
  // The time limit of the wait for the next request, as a count of the
  // steady clock (set before the state becomes kIdle).
  std::atomic<std::chrono::steady_clock::rep> idle_deadline_{0};
  int family_ = AF_UNSPEC;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // The body of the streamed request being handled, if any, and whether a
  // read of it runs (strand only).
  std::shared_ptr<BodyStream> body_;
  bool body_reading_ = false;
  bhttp::request<bhttp::string_body> beast_req_;
  std::string remote_;
  // Written on the strand, and by a handler thread in HandBack while the
  // strand has nothing to do for the connection.
  std::atomic<State> state_{State::kIdle};
  bool first_ = true;
  // When the request being read must be complete (strand only).
  std::chrono::steady_clock::time_point read_deadline_;
  bool response_done_ = false;
  bool reuse_ = false;
  // The pieces being written now, and their buffers (strand only).
  std::vector<OutPiece> inflight_;
  std::vector<asio::const_buffer> buffers_;

  // Shared between the handler and the strand.
  std::mutex out_mu_;
  std::condition_variable out_cv_;
  std::deque<OutPiece> outbox_;
  std::uint64_t out_bytes_ = 0;
  bool draining_ = false;  // a Drain is posted or running
  bool out_failed_ = false;

  // Room for the first bytes of a request.
  static constexpr std::size_t kFirstRead = 4096;
  // For the wait of ReadNext.
  ReadRoom read_room_;
  // The handler left part of a streamed body unread (strand only).
  static constexpr auto kLingerTime = std::chrono::seconds(5);
  bool unread_body_ = false;
  bool lingering_ = false;
  std::chrono::steady_clock::time_point linger_until_;
  std::vector<char> linger_buf_;
};

// The writer of one answer. Headers go out with the first bytes: an answer
// written in one piece gets a Content-Length, one written in several pieces
// streams as chunks (or until close for HTTP/1.0 clients).
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Session& session, bool head, unsigned version, bool keep_alive)
      : session_(session), head_(head), version_(version), keep_alive_(keep_alive) {}

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (status_ != 0 || hijacked_) return;
    if (status < 100 || status > 999) throw Error(Kind::kInvalid, fmt::format("invalid WriteHeader code {}", status));
    status_ = status;
    sent_headers_ = headers_;
  }

  void Write(std::string_view data) override {
    if (!BeginPiece(data.size())) return;
    OutBatch out;
    if (declared_length_ != kNone) {
      if (!header_sent_) out.Head(HeadBytes(Framing::kLength, declared_length_));
      out.Bytes(data);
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

  void WriteOwned(std::string data) override {
    if (!BeginPiece(data.size())) return;
    // The first piece of an answer of no declared length waits for the
    // handler's end as Write keeps it, only without a copy.
    if (declared_length_ == kNone && !header_sent_ && !has_pending_) {
      pending_ = std::move(data);
      has_pending_ = true;
      return;
    }
    Write(data);
  }

  void WriteFile(FileBody body) override {
    if (!BeginPiece(body.length())) return;
    OutBatch out;
    if (declared_length_ != kNone) {
      if (!header_sent_) out.Head(HeadBytes(Framing::kLength, declared_length_));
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

  void Flush() override {
    if (hijacked_ || failed_) return;
    if (status_ == 0) WriteHeader(200);
    if (header_sent_) return;
    if (declared_length_ == kUnknown) ReadDeclaredLength();
    if (head_ || !BodyAllowed(status_) || declared_length_ != kNone) {
      if (head_ || !BodyAllowed(status_)) return;  // the head goes out at the end, with its length
      OutBatch out;
      out.Head(HeadBytes(Framing::kLength, declared_length_));
      Send(out);
      return;
    }
    OutBatch out;
    StartStream(out);
    Send(out);
  }

  bool HeaderWritten() const override { return status_ != 0; }
  int Status() const override { return status_; }

  std::unique_ptr<vask::websocket::conn::Conn> UpgradeWebsocket(const Headers& response_headers) override {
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
    auto socket = session_.Hijack();
    if (!socket) throw Error(Kind::kUnavailable, "websocket: client connection lost");
    hijacked_ = true;
    return vask::websocket::conn::AcceptUpgrade(std::move(*socket), req, extra);
  }

  // After the handler returned: completes the answer. Returns whether the
  // connection may serve another request.
  bool Finish() {
    if (hijacked_) return false;
    if (failed_) return false;
    if (status_ == 0) WriteHeader(200);
    if (declared_length_ == kUnknown && !header_sent_) ReadDeclaredLength();
    if (!header_sent_) {
      OutBatch out;
      if (head_) {
        std::size_t n = declared_length_ != kNone ? declared_length_ : discarded_;
        out.Head(HeadBytes(n > 0 || declared_length_ != kNone ? Framing::kLength : Framing::kNone, n));
      } else if (!BodyAllowed(status_)) {
        out.Head(HeadBytes(Framing::kNone, 0));
      } else if (declared_length_ != kNone) {
        // Declared but nothing written: the client waits for bytes that never come.
        if (declared_length_ > 0) keep_alive_ = false;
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
    if (framing_ == Framing::kLength && written_ < declared_length_) keep_alive_ = false;
    return !failed_ && keep_alive_;
  }

  // A handler failed: answers 500 when nothing went out yet, else cuts the
  // connection so that the client sees a truncated answer.
  bool Fail() {
    if (hijacked_) return false;
    if (header_sent_ || failed_) {
      failed_ = true;
      return false;
    }
    headers_ = Headers();
    headers_.Set("Content-Type", "text/plain; charset=utf-8");
    headers_.Set("X-Content-Type-Options", "nosniff");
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

  bool hijacked() const { return hijacked_; }

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  static constexpr std::size_t kOwnPieceBytes = 16 * 1024;
  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);
  static constexpr std::size_t kNone = static_cast<std::size_t>(-2);

  // The checks every piece of the body passes. False when the piece is not
  // sent (HEAD, a status without body, nothing to send).
  bool BeginPiece(std::uint64_t size) {
    if (hijacked_) throw Error(Kind::kInvalid, "http: connection has been hijacked");
    if (status_ == 0) WriteHeader(200);
    if (failed_) throw Error(Kind::kUnavailable, "http: client connection lost");
    if (head_ || !BodyAllowed(status_)) {
      discarded_ += size;
      return false;
    }
    if (size == 0) return false;
    if (declared_length_ == kUnknown && !header_sent_) ReadDeclaredLength();
    if (declared_length_ != kNone && written_ + size > declared_length_) {
      keep_alive_ = false;
      throw Error(Kind::kInvalid, "http: wrote more than the declared Content-Length");
    }
    return true;
  }

  void ReadDeclaredLength() {
    declared_length_ = kNone;
    auto v = sent_headers_.Get("Content-Length");
    if (v.empty() || v.size() > 18) return;
    std::size_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    declared_length_ = n;
  }

  void StartStream(OutBatch& out) {
    framing_ = version_ >= 11 ? Framing::kChunked : Framing::kUntilClose;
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

  void AppendPiece(OutBatch& out, std::string_view data) {
    if (framing_ == Framing::kChunked) out.Bytes(fmt::format("{:x}\r\n", data.size()));
    out.Bytes(data);
    if (framing_ == Framing::kChunked) out.Bytes("\r\n");
  }

  void AppendPiece(OutBatch& out, FileBody file) {
    if (framing_ == Framing::kChunked) out.Bytes(fmt::format("{:x}\r\n", file.length()));
    out.File(std::move(file));
    if (framing_ == Framing::kChunked) out.Bytes("\r\n");
  }

  // The status line and headers, in a text with room for `room` more bytes
  // (a small body that joins them).
  std::string HeadBytes(Framing framing, std::size_t length, std::size_t room = 0) {
    using namespace std::string_view_literals;  // lengths known, no strlen
    header_sent_ = true;
    if (framing_ == Framing::kNone) framing_ = framing;
    if (session_.Srv().shutting_down_) keep_alive_ = false;
    auto conn = sent_headers_.Get("Connection");
    if (beast::iequals(conn, "close")) keep_alive_ = false;
    std::string out;
    out.reserve(256 + room);
    out += "HTTP/1.1 "sv;
    AppendDecimal(out, static_cast<std::uint64_t>(status_));
    out += ' ';
    out += std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status_)));
    out += "\r\n"sv;
    for (const auto& [name, values] : sent_headers_.All()) {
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
    if (!keep_alive_) {
      out += "Connection: close\r\n"sv;
    } else if (version_ < 11) {
      out += "Connection: keep-alive\r\n"sv;
    }
    out += "\r\n"sv;
    return out;
  }

  PieceEnd DeclaredEnd() const { return written_ == declared_length_ ? PieceEnd::kBodyComplete : PieceEnd::kMore; }

  void Send(OutBatch& out, PieceEnd end = PieceEnd::kMore) {
    if (failed_) throw Error(Kind::kUnavailable, "http: client connection lost");
    if (!session_.Enqueue(out.pieces(), end)) {
      failed_ = true;
      throw Error(Kind::kUnavailable, "http: write to client failed: client connection lost");
    }
  }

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

// Runs the handler and completes its answer; whether the connection may
// serve another request.
bool RunHandler(Session& session, Request& req, unsigned version, bool keep_alive) {
  auto& srv = session.Srv();
  ConnWriter writer(session, req.method == "HEAD", version, keep_alive);
  try {
    srv.handler_(writer, req);
    return writer.Finish();
  } catch (const std::exception& e) {
    if (!writer.hijacked()) {
      srv.options_.logger.Errorf("http: handler of {} {} failed: {}", req.method, req.target, e.what());
    }
  } catch (...) {
    srv.options_.logger.Errorf("http: handler of {} {} failed", req.method, req.target);
  }
  try {
    return writer.Fail();
  } catch (...) {
    return false;
  }
}

// A request handed to a handler thread, with what its answer needs: the
// pool's task itself, so that the hand-off costs one allocation.
struct HandlerJob final : WorkerPool::Task {
  // The request is filled in place (by the reader of its head and body).
  HandlerJob(std::shared_ptr<Session> s, unsigned v, bool k, std::shared_ptr<BodyStream> b)
      : self(std::move(s)), version(v), keep_alive(k), body(std::move(b)) {}
  void Run() override;
  std::shared_ptr<Session> self;
  Request req;
  unsigned version;
  bool keep_alive;
  std::shared_ptr<BodyStream> body;
};

void HandlerJob::Run() {
  // Closed while it waited (the client left, or the server shut down).
  bool reuse = !self->Closed() && RunHandler(*self, req, version, keep_alive);
  // Unread body bytes would be taken for the next request.
  const bool unread = body && !body->Complete();
  if (unread) reuse = false;
  if (reuse && !body && self->HandBack()) return;
  asio::post(self->stream_.get_executor(), [self = self, reuse, unread, had_body = body != nullptr] {
    if (had_body) self->EndStreamed();
    self->unread_body_ = unread;
    self->OnResponseDone(reuse);
  });
}

void Session::OnBody(beast::error_code ec) {
  if (state_ == State::kClosed) return;
  if (ec) {
    OnReadError(ec);
    return;
  }
  beast_req_ = parser_->release();
  parser_.reset();

  auto job = std::make_unique<HandlerJob>(shared_from_this(), beast_req_.version(), beast_req_.keep_alive(), nullptr);
  if (!FillRequest(beast_req_, job->req)) {
    ReplyAndClose(400, "400 Bad Request");
    return;
  }
  job->req.body = std::move(beast_req_.body());
  Dispatch(std::move(job));
}

void Session::Dispatch(Request&& req, unsigned version, bool keep_alive, std::shared_ptr<BodyStream> body) {
  auto job = std::make_unique<HandlerJob>(shared_from_this(), version, keep_alive, std::move(body));
  job->req = std::move(req);
  Dispatch(std::move(job));
}

void Session::Dispatch(std::unique_ptr<HandlerJob> job) {
  Request& req = job->req;
  request_stop_ = std::stop_source();
  req.context = srv_.options_.base_context.WithStopToken(request_stop_.get_token());

  state_ = State::kHandling;
  stream_.expires_never();
  inline_ = !job->body && !srv_.MayBlock(req);
  if (inline_) {
    // The job holds the session: the handler may drop the server's hold.
    bool reuse = RunHandler(*this, req, job->version, job->keep_alive);
    OnResponseDone(reuse);
    return;
  }
  const bool head = req.method == "HEAD";
  const bool streamed = job->body != nullptr;
  const unsigned version = job->version;
  const bool keep_alive = job->keep_alive;
  bool queued = srv_.pool_.Submit(std::move(job));
  if (!queued) Overloaded(head, version, keep_alive, streamed);
}

// On the strand: every handler thread is busy and the queue is full.
void Session::Overloaded(bool head, unsigned version, bool keep_alive, bool streamed) {
  inline_ = true;
  bool reuse = false;
  try {
    // A streamed body is left unread: the connection cannot serve another request.
    ConnWriter writer(*this, head, version, keep_alive && !streamed);
    writer.Header().Set("Content-Type", srv_.options_.overload_content_type);
    writer.Header().Set("X-Content-Type-Options", "nosniff");
    writer.WriteHeader(503);
    writer.Write(srv_.options_.overload_body);
    reuse = writer.Finish();
  } catch (const std::exception&) {
    reuse = false;
  }
  if (streamed) {
    EndStreamed();
    unread_body_ = true;
    reuse = false;
  }
  OnResponseDone(reuse);
}

}  // namespace

void Server::Impl::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu_);
  sessions_[s.get()] = s;
}

void Server::Impl::Unregister(Session* s) {
  std::lock_guard lock(mu_);
  sessions_.erase(s);
  if (sessions_.empty() || shutting_down_) cv_.notify_all();
}

void Server::Impl::Start() {
  std::lock_guard lock(start_mu_);
  if (started_) throw Error(Kind::kConflict, "http: server already started");
  if (!options_.unix_socket.empty()) {
    StartUnix();
  } else {
    StartTcp();
  }
  started_ = true;
  for (auto& ioc : iocs_) io_threads_.emplace_back([&ioc = *ioc] { ioc.run(); });
  asio::dispatch(acceptor_.get_executor(), [this] { DoAccept(); });
}

void Server::Impl::StartTcp() {
  beast::error_code ec;
  auto addr = asio::ip::make_address(options_.address, ec);
  if (ec) throw Error(Kind::kInvalid, fmt::format("http: bad listen address \"{}\": {}", options_.address, ec.message()));
  stream_protocol::endpoint ep{tcp::endpoint(addr, options_.port)};
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    throw Error(Kind::kUnavailable,
                fmt::format("http: listen on {}:{} failed: {}", options_.address, options_.port, ec.message()));
  }
  auto local = acceptor_.local_endpoint();
  tcp::endpoint bound;
  std::memcpy(bound.data(), local.data(), local.size());
  bound.resize(local.size());
  port_ = bound.port();
}

void Server::Impl::StartUnix() {
  const std::string& path = options_.unix_socket;
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    throw Error(Kind::kInvalid, fmt::format("http: socket path too long ({} bytes): {}", path.size(), path));
  }
  ClearStaleSocket(path);
  stream_protocol::endpoint ep{asio::local::stream_protocol::endpoint(path)};
  beast::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor_.close(ignored);
    throw Error(Kind::kUnavailable, fmt::format("http: listen on {} failed: {}", path, ec.message()));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    socket_file_ = true;
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
}

void Server::Impl::RemoveSocketFile() {
  if (!socket_file_) return;
  socket_file_ = false;
  struct stat st {};
  // Another server may have taken the path over meanwhile: leave its socket.
  if (::lstat(options_.unix_socket.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_) {
    ::unlink(options_.unix_socket.c_str());
  }
}

void Server::Impl::DoAccept() {
  if (shutting_down_ || !acceptor_.is_open()) return;
  auto& ioc = *iocs_[next_ioc_++ % iocs_.size()];
  acceptor_.async_accept(ioc.get_executor(), [this](beast::error_code ec, stream_protocol::socket socket) {
    if (shutting_down_) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors and the like: try again shortly.
      options_.logger.Warnf("http: accept failed: {}", ec.message());
      auto timer = std::make_shared<asio::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { DoAccept(); });
      return;
    }
    beast::error_code ignored;
    if (options_.unix_socket.empty()) socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(*this, std::move(socket));
    Register(session);
    session->Report(ConnState::kNew);
    session->Begin();
    DoAccept();
  });
}

bool Server::Impl::MayBlock(const Request& req) const {
  if (!options_.may_block) return options_.handler_may_block;
  try {
    return options_.may_block(req);
  } catch (...) {
    return true;
  }
}

bool Server::Impl::Shutdown(std::chrono::milliseconds graceful, std::chrono::milliseconds cancel) {
  {
    std::lock_guard lock(start_mu_);
    if (!started_ || shutting_down_.exchange(true)) return true;
  }
  std::promise<void> closed;
  asio::post(acceptor_.get_executor(), [this, &closed] {
    beast::error_code ec;
    acceptor_.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
  RemoveSocketFile();

  auto notify_all = [this](bool cancel_requests, bool force) {
    std::vector<std::shared_ptr<Session>> live;
    {
      std::lock_guard lock(mu_);
      for (auto& [_, weak] : sessions_) {
        if (auto s = weak.lock()) live.push_back(std::move(s));
      }
    }
    for (auto& s : live) s->Notify(cancel_requests, force);
  };
  // Connections whose request was dropped from the queue are gone without
  // closing: they count as ended.
  auto wait_empty = [this](std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] {
      std::erase_if(sessions_, [](const auto& entry) { return entry.second.expired(); });
      return sessions_.empty();
    });
  };

  notify_all(false, false);
  if (wait_empty(graceful)) return true;
  std::size_t remaining;
  {
    std::lock_guard lock(mu_);
    remaining = sessions_.size();
  }
  if (graceful.count() > 0) {
    options_.logger.Warnf("http: graceful shutdown timed out with {} connections open", remaining);
  }
  // Requests still waiting for a thread would only start once their
  // connections are gone.
  pool_.DropQueued();
  notify_all(true, false);
  if (wait_empty(cancel)) return false;
  notify_all(true, true);
  // The forced closes run on the I/O threads; Shutdown returns once they
  // have, so that no connection outlives it.
  wait_empty(std::chrono::seconds(5));
  return false;
}

void Server::Impl::Stop() {
  if (stopped_) return;
  stopped_ = true;
  Shutdown(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  pool_.Join();
  work_.clear();
  for (auto& ioc : iocs_) ioc->stop();
  for (auto& t : io_threads_) t.join();
  io_threads_.clear();
}

Server::Server(ServerOptions options, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(options), std::move(handler))) {}

Server::~Server() { impl_->Stop(); }

void Server::Start() { impl_->Start(); }

std::uint16_t Server::Port() const { return impl_->port_; }

std::string Server::Addr() const {
  if (!impl_->options_.unix_socket.empty()) return impl_->options_.unix_socket;
  if (impl_->options_.address.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", impl_->options_.address, Port());
  }
  return fmt::format("{}:{}", impl_->options_.address, Port());
}

bool Server::Shutdown(std::chrono::milliseconds graceful_timeout, std::chrono::milliseconds cancel_timeout) {
  try {
    return impl_->Shutdown(graceful_timeout, cancel_timeout);
  } catch (const std::exception& e) {
    impl_->options_.logger.Errorf("http: shutdown failed: {}", e.what());
  } catch (...) {
  }
  return false;
}

int DefaultHandlerThreads() { return std::clamp(8 * UsableCores(), kMinHandlerThreads, kMaxHandlerThreads); }

}  // namespace vask::http::server
