#pragma once

// One connection of the server: its states, the reading of its requests and
// the sending of their answers. Private to this folder.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "vask/http/server/body_stream.h"
#include "vask/http/server/http.h"
#include "vask/http/server/out_batch.h"
#include "vask/http/server/read_room.h"
#include "vask/http/server/request_parser.h"
#include "vask/http/server/server.h"
#include "vask/http/server/server_impl.h"

namespace vask::http::server {

struct HandlerJob;

// The most room a text of an answered request or answer keeps for the next
// one of its connection: an idle connection gives a larger one back.
inline constexpr std::size_t kKeptRoom = 16 * 1024;

// Blocks the broken-pipe signal on the calling thread, for an I/O thread:
// a file sent to a client that has gone raises it, and must end only that
// answer (the send fails with EPIPE).
void BlockBrokenPipe();
// Takes a broken-pipe signal pending for the calling thread, if any.
void DropPendingBrokenPipe();

class Session : public std::enable_shared_from_this<Session> {
 public:
  friend struct HandlerJob;
  enum class State { kIdle, kReading, kHandling, kClosed, kHijacked };

  Session(Server::Impl& srv, stream_protocol::socket socket);

  // Connections the server still held when it was destroyed end here.
  ~Session();

  bool IsUnix() const;

  void Report(ConnState state);

  void Begin();

  // Runs on the strand: closes when idle (or always when `force`), and
  // triggers the request's stop token when `cancel`. A request still
  // arriving when the graceful time is over has no handler to cancel: it
  // closes with the cancellation.
  void Notify(bool cancel, bool force);

  // From the handler: queues pieces of the answer to go out in order. A
  // handler on a handler thread starts the sending and waits only while
  // much is unsent; one on the strand has it sent once it returns. Pieces
  // that complete the body are not waited for (nothing more can follow, so
  // the thread is free while a large file still goes out), and those of an
  // answer whose handler has returned go with the one hand-back to the
  // strand that follows. False once the connection failed or closed.
  bool Enqueue(OutPieces& pieces, PieceEnd end);

  // Takes the socket out of the session (from a handler thread, or from
  // the strand for a handler running there).
  std::optional<tcp::socket> Hijack();

  const bhttp::request<bhttp::string_body>& BeastRequest() const { return beast_req_; }
  // On the strand, once the handler of a streamed request returned. A read
  // still running (read ahead) keeps the parser until it completes.
  void EndStreamed();
  const std::string& Remote() const { return remote_; }
  // From the writer of an answer (any thread): a text for the answer's
  // head, empty, with the room an earlier answer of the connection left.
  std::string TakeAnswerRoom();
  Server::Impl& Srv() { return srv_; }
  // From any thread: whether the connection has closed.
  bool Closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::optional<tcp::socket> HijackHere();

  void DoIdle();

  // Sets the time limit of the wait for the next request, then the state
  // that lets the idle timer see it.
  void BecomeIdle();

  // While the connection waits for its next request: gives back what the
  // last one grew, its head as the full parser read it and a read room
  // past the one streamed bodies take.
  void LetGoOfLastRequest();

  // Waits for the next request's first bytes and reads them, with no timer
  // of its own (WatchIdle). A read that finds nothing yet is left waiting
  // for the socket's readiness as it is watched already; a wait for
  // readability alone would change what the socket is watched for each
  // time, a dearer system call than the one read tried at once.
  void ReadNext();

  void OnFirstBytes(beast::error_code ec, std::size_t n);

  // How often the idle timer looks at least: so that a connection that
  // became idle just after a look is seen again before its time limit.
  std::chrono::steady_clock::duration IdleCheckEvery() const;

  // On the strand, from the connection's start to its end: one timer for
  // its whole life closes it once it has waited for a next request past
  // the time limit, so that each wait costs no timer of its own.
  void WatchIdle(std::chrono::steady_clock::time_point at);

  void DoReadHeader();

  // Reads what the client sends next of the request being read, the head
  // or (`whole`) the rest of it, and parses it as ParseBuffered does.
  void ReadMore(bool whole);
  void OnMore(beast::error_code ec, std::size_t n, bool whole);

  void OnHeader(beast::error_code ec);

  bool StreamsBodies() const;

  // Whether the client waits for "100 Continue" before it sends the body.
  bool WantsContinue() const;

  // Answers "100 Continue" first when the client waits for it.
  void ContinueThen(std::function<void()> next);

  bool CallStreamBody(const Request& head);

  // Method, target, paths, headers, host and peer of a request head; false
  // when its target cannot be split or decoded.
  bool FillRequest(const bhttp::request<bhttp::string_body>& m, Request& req) const;
  // The same but the headers, from either reader of heads.
  bool FillHead(std::string_view method, std::string_view target, std::string_view host, Request& req) const;

  // On the strand: a plain head that the buffer holds whole is read where
  // it lies and its request dispatched, without the full parser. False
  // when the full parser must read it (not plain, not complete).
  bool ReadHeadInPlace();

  // The handler runs while the body is still arriving; it pulls the pieces
  // through the request's body reader.
  void StartStreamed(Request req);

  // On the strand: reads what the client has sent of the body so far.
  void ReadBodySome();
  // Parses what the buffer holds of the streamed body, reading first when
  // it holds nothing the parser can take.
  void ParseBodySome(const std::shared_ptr<BodyStream>& body);

  void OnBodySome(beast::error_code ec, BodyStream& body);

  // Parses what the buffer holds, the head only or (`whole`) the rest of
  // the request too, as the reads below would. True when that settled the
  // step (complete, or malformed) and the step's next one ran; false when
  // more must be read.
  bool ParseBuffered(bool whole);

  void DoReadBody();

  void OnReadError(const beast::error_code& ec);

  void OnBody(beast::error_code ec);
  void Dispatch(Request&& req, unsigned version, bool keep_alive, std::shared_ptr<BodyStream> body);
  void Dispatch(std::unique_ptr<HandlerJob> job);
  // A job for the next request: the one the last answer on the I/O thread
  // left (spare_job_), else a new one.
  std::unique_ptr<HandlerJob> NewJob(unsigned version, bool keep_alive, std::shared_ptr<BodyStream> body);
  void Overloaded(bool head, unsigned version, bool keep_alive, bool streamed);

  void ReplyAndClose(int status, std::string_view body);

  // On the strand: sends what is queued, in order, until the queue is empty.
  void Drain();

  void Sent(std::uint64_t n);

  // Under out_mu_, once the handler has returned: sends what is queued at
  // once, without waiting for room in the socket. True when all of it went
  // out; false when the strand's write must send the rest (a file, a full
  // socket, a send that failed: the write reports it).
  bool TrySendNow();

  // Under out_mu_: keeps the room of a text that went out for the next
  // answer's head, unless larger than a connection should hold idle.
  void KeepAnswerRoom(std::string& bytes);

  // On the strand: sends the file range at the head of the queue from its
  // descriptor, waiting for room in the socket whenever it is full.
  void SendFile();
  void Cork(bool on);

  void WaitWritable();

  // On the strand: the answer cannot be sent; its handler hears of it on its
  // next write, and the connection closes once the handler has returned.
  void FailOutput();

  // On the strand, once the answer has been sent: the next request or the end.
  void Proceed();

  // The answer went out before the request's body ended. Closing with the
  // client's bytes still arriving makes the kernel reset the connection, and
  // the reset can destroy the answer before the client has read it: the
  // client then sees a broken pipe instead of the status (a tus client, its
  // 507 of a full drive). So the sending side is shut and what the client
  // still sends is read and dropped, until it closes or for a while.
  void LingerClose();

  void LingerRead();

 public:
  // Runs one step of the connection's work: whatever it throws is logged
  // and ends this connection alone, never the I/O thread it runs on.
  template <class F>
  void Step(const char* where, F&& step) noexcept {
    try {
      step();
    } catch (const std::exception& e) {
      Fault(where, e.what());
    } catch (...) {
      Fault(where, "unknown exception");
    }
  }
  void Fault(const char* where, const char* what) noexcept;

  // On the handler thread once the handler of a request whose body was
  // read whole has returned, its answer complete and the connection to be
  // kept: sends what is queued and waits for the next request from here,
  // so that the connection's I/O thread is not woken for it. The strand has
  // nothing to do for the connection meanwhile (no write runs or is
  // posted, and reads wait for the answer), and what it may still do
  // (Notify, Close) takes the lock this holds. False when the strand must
  // finish the answer: a file, more than the socket takes at once, a send
  // that failed, bytes of a next request already read, a shutdown.
  bool HandBack();

  // On the strand once the handler has returned: the rest of the answer
  // goes out, then the connection serves its next request or closes.
  void OnResponseDone(bool keep_alive);

  void Close();

  std::stop_source request_stop_;
  struct SpareJobDelete {
    void operator()(HandlerJob* job) const noexcept;
  };
  // The job of the last request answered on the I/O thread, emptied, so
  // that the next one costs no allocation for it. Jobs handed to a handler
  // thread stay the pool's.
  std::unique_ptr<HandlerJob, SpareJobDelete> spare_job_;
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
  std::optional<RequestParser> parser_;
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
  // A file piece is going out corked, so that the kernel sends it in full
  // segments however the sends are cut by a full socket (strand only).
  bool corked_ = false;

  // Shared between the handler and the strand.
  std::mutex out_mu_;
  std::condition_variable out_cv_;
  OutQueue outbox_;
  // The room of a sent answer's text, for the next answer's head.
  std::string answer_room_;
  std::uint64_t out_bytes_ = 0;
  bool draining_ = false;  // a Drain is posted or running
  bool out_failed_ = false;

  // Room for the first bytes of a request.
  static constexpr std::size_t kFirstRead = 4096;
  // Free room of the buffer a read of a streamed body takes at least.
  static constexpr std::size_t kStreamReadRoom = 512 * 1024;
  // For the wait of ReadNext.
  ReadRoom read_room_;
  // The handler left part of a streamed body unread (strand only).
  static constexpr auto kLingerTime = std::chrono::seconds(5);
  bool unread_body_ = false;
  bool lingering_ = false;
  std::chrono::steady_clock::time_point linger_until_;
  std::vector<char> linger_buf_;
};

}  // namespace vask::http::server
