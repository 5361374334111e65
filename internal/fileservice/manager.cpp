/*
 * Runs one thread per daemon stream and passes what arrives to tasks, which decode it and notify
 * subscribers away from the reading thread. Data goes from a Watch method through ReadAll and
 * Spawn to a Handle method, which turns protobuf messages into model records and updates a
 * subject. One mutex covers the connection's life, another the numbering of session lists. Connect
 * has no effect after Disconnect, because the cancelled flag is never cleared. The NFS query
 * shares none of this and runs ss on each call.
 */
#include "internal/fileservice/manager.h"

#include <fmt/chrono.h>
#include <grpcpp/grpcpp.h>

#include <any>
#include <algorithm>
#include <cstring>
#include <sstream>
#include <stop_token>

#include "internal/contracts/rpc.h"
#include "pkg/osext/run.h"
#include "proto/norvi/firmware/file_service/v1/api.grpc.pb.h"
#include "vask/ctx/context.h"
#include "vask/grpc/client/client.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::fileservice {

namespace fsv1 = norvi::firmware::file_service::v1;

namespace {

// Covers the six fields that ToSambaSession fills; a field added there must be added here, or a
// change in it alone would compare as equal.
bool SameSession(const model::SambaSession& a, const model::SambaSession& b) {
  return a.user == b.user && a.group == b.group && a.machine == b.machine && a.protocol_version == b.protocol_version &&
         a.encryption == b.encryption && a.signing == b.signing;
}

model::SambaEvent ToSambaEvent(const fsv1::SambaEvent& in) {
  model::SambaEvent e;
  // An absent timestamp is the Unix epoch.
  e.timestamp = model::Time(std::chrono::duration_cast<model::Time::duration>(
      std::chrono::seconds(in.timestamp().seconds()) + std::chrono::nanoseconds(in.timestamp().nanos())));
  e.user = in.user();
  e.hostname = in.hostname();
  e.ip = in.ip();
  // The number is carried over unchanged, so the model's operation constants must match the values
  // of the protobuf enum.
  e.operation = static_cast<int>(in.operation());
  e.succeeded = in.succeeded();
  e.path = in.path();
  return e;
}

model::SambaSession ToSambaSession(const fsv1::SambaSession& in) {
  return model::SambaSession{in.user(),     in.group(),      in.machine(), in.protocol_version(),
                             in.encryption(), in.signing()};
}

}  // namespace

bool SambaEventValue::operator==(const SambaEventValue& o) const {
  const auto& a = event;
  const auto& b = o.event;
  return a.timestamp == b.timestamp && a.user == b.user && a.hostname == b.hostname && a.ip == b.ip &&
         a.operation == b.operation && a.succeeded == b.succeeded && a.path == b.path;
}

bool SambaSessionListValue::operator==(const SambaSessionListValue& o) const {
  // The form with both end iterators returns false for lists of different length. Order counts:
  // the same sessions in another order are a different list.
  return std::equal(list.sessions.begin(), list.sessions.end(), o.list.sessions.begin(), o.list.sessions.end(),
                    SameSession);
}

// The stream side: the stub and the stop source that cancels both streams.
struct Manager::Streams {
  std::unique_ptr<fsv1::FileServiceAPI::Stub> stub;
  std::stop_source stop;
};

Manager::Manager(vask::logger::Logger logger, const vask::config::Section& section)
    : logger_(std::move(logger)),
      addr_(section.Text("address", std::string(kDefaultAddress))),
      retry_interval_(section.Duration("retryInterval", kDefaultRetryInterval)) {
  // A pause of nothing would spin against a daemon that is down.
  if (retry_interval_ <= std::chrono::nanoseconds::zero()) retry_interval_ = kDefaultRetryInterval;
}

Manager::~Manager() {
  // The loops start tasks, so they must be joined before the task group is stopped.
  Disconnect();
  // The handling tasks use this object: let the running ones end.
  tasks_.Stop();
}

void Manager::Connect() {
  std::lock_guard lock(mu_);
  // A second call while connected does nothing, so there is at most one pair of loops.
  if (conn_ || cancelled_) return;
  try {
    conn_ = vask::grpc::client::New(addr_, vask::grpc::client::kInsecure);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to create connection with ngrpcd: {}", e.what());
    return;
  }
  // Must be set before the loops start, since they read it without taking the mutex.
  streams_ = std::make_unique<Streams>();
  streams_->stub = fsv1::FileServiceAPI::NewStub(conn_);
  loops_.emplace_back([this] { Loop(true); });
  loops_.emplace_back([this] { Loop(false); });
}

void Manager::Disconnect() {
  std::vector<std::thread> loops;
  {
    std::lock_guard lock(mu_);
    // Set under the mutex that Pause waits with, so a loop cannot check the flag, miss the
    // notification and then sleep the whole interval.
    cancelled_ = true;
    if (streams_) streams_->stop.request_stop();
    // Moving the threads out lets them be joined without the mutex, which a loop needs in Pause;
    // joining under it would deadlock. A second call finds an empty vector and joins nothing.
    loops.swap(loops_);
  }
  cv_.notify_all();
  for (auto& t : loops) t.join();
  std::lock_guard lock(mu_);
  // Only after the joins, because a running Watch method still uses the stub and the stop source.
  streams_.reset();
  conn_.reset();
}

bool Manager::Pause() {
  std::unique_lock lock(mu_);
  // The flag is checked before waiting as well, so a cancelled loop returns at once, and a
  // spurious wakeup does not shorten the pause.
  return !cv_.wait_for(lock, retry_interval_, [&] { return cancelled_; });
}

void Manager::Loop(bool events) {
  const char* what = events ? "event" : "session";
  for (;;) {
    try {
      events ? WatchEvents() : WatchSessions();
    } catch (const std::exception& e) {
      // An exception leaving a thread's function would end the process, so each failure stops here
      // and becomes a retry.
      logger_.Errorf("watch file service {} error: {}", what, e.what());
    }
    logger_.Debugf("retry watch file service {} after {}", what,
                   std::chrono::duration_cast<std::chrono::milliseconds>(retry_interval_));
    if (!Pause()) {
      logger_.Debugf("stop watching file service {}: context canceled", what);
      return;
    }
  }
}

namespace {

// A stream that ended cleanly or was cancelled returns; any other failure
// is thrown with `what`.
template <typename Reader, typename Fn>
void ReadAll(Reader& reader, const Fn& fn) {
  for (;;) {
    std::optional<typename std::decay_t<decltype(*reader.Recv())>> reply;
    try {
      reply = reader.Recv();
    } catch (const std::exception& e) {
      auto code = contracts::StatusCodeOf(e);
      // Cancelling is how Disconnect ends a stream, so it counts as a normal end and is not logged
      // as an error.
      if (code && *code == grpc::StatusCode::CANCELLED) return;
      throw vask::errors::Wrapf(e, "error reading stream");
    }
    if (!reply) return;
    fn(*reply);
  }
}

}  // namespace

void Manager::WatchEvents() {
  vask::ctx::Context ctx = vask::ctx::Background().WithStopToken(streams_->stop.get_token());
  fsv1::FileServiceEventRequest req;
  auto reader = contracts::OpenStream(*streams_->stub, &fsv1::FileServiceAPI::Stub::FileServiceEvent, req, ctx);
  ReadAll(reader, [this](const fsv1::FileServiceEventResponse& resp) {
    // One task per event.
    for (const auto& pe : resp.protocol_events()) {
      fsv1::FileServiceEventResponse one;
      *one.add_protocol_events() = pe;
      // Each task owns a serialized copy, because the response belongs to the reader's loop and
      // may be gone when the task runs.
      Spawn([this, bytes = one.SerializeAsString()] { HandleEventResponse(bytes); });
    }
  });
}

void Manager::WatchSessions() {
  vask::ctx::Context ctx = vask::ctx::Background().WithStopToken(streams_->stop.get_token());
  fsv1::FileServiceSessionRequest req;
  auto reader = contracts::OpenStream(*streams_->stub, &fsv1::FileServiceAPI::Stub::FileServiceSession, req, ctx);
  ReadAll(reader, [this](const fsv1::FileServiceSessionResponse& resp) {
    std::uint64_t seq;
    {
      std::lock_guard lock(publish_mu_);
      // Numbered here on the reading thread, in order of arrival; tasks may finish in another
      // order.
      seq = ++next_seq_;
    }
    Spawn([this, seq, bytes = resp.SerializeAsString()] { HandleSessions(seq, bytes); });
  });
}

void Manager::HandleEventResponse(const std::string& serialized) {
  fsv1::FileServiceEventResponse resp;
  resp.ParseFromString(serialized);
  for (const auto& pe : resp.protocol_events()) {
    if (pe.protocol() != fsv1::PROTOCOL_SMB) {
      logger_.Warnf("protocol not supported: {}", fsv1::Protocol_Name(pe.protocol()));
      continue;
    }
    event_subject_.Update(SambaEventValue{ToSambaEvent(pe.samba())});
  }
}

// Takes its number at the call, so lists handed in one after another are published in that order.
void Manager::HandleSessionResponse(const std::string& serialized) {
  std::uint64_t seq;
  {
    std::lock_guard lock(publish_mu_);
    seq = ++next_seq_;
  }
  HandleSessions(seq, serialized);
}

void Manager::HandleSessions(std::uint64_t seq, const std::string& serialized) {
  fsv1::FileServiceSessionResponse r;
  r.ParseFromString(serialized);
  model::SambaSessionList list;
  for (const auto& s : r.protocol_sessions()) {
    if (s.protocol() != fsv1::PROTOCOL_SMB) {
      logger_.Warnf("protocol not supported: {}", fsv1::Protocol_Name(s.protocol()));
      continue;
    }
    list.sessions.push_back(ToSambaSession(s.samba()));
  }
  PublishSessions(seq, std::move(list));
}

void Manager::Spawn(std::function<void()> fn) {
  tasks_.Start([this, fn = std::move(fn)](std::stop_token) {
    try {
      fn();
    } catch (const std::exception& e) {
      logger_.Errorf("file service task failed: {}", e.what());
    }
  });
}

void Manager::PublishSessions(std::uint64_t seq, model::SambaSessionList list) {
  std::lock_guard lock(publish_mu_);
  // If list 2 is decoded before list 1, it sets the published number to 2, and list 1 is then
  // dropped because 1 < 2. The update below stays under the lock so that no other list gets
  // between check and publication.
  if (seq < published_seq_) return;  // a later list is out already
  published_seq_ = seq;
  session_subject_.Update(SambaSessionListValue{std::move(list)});
}

void Manager::SubscribeSambaEvent(std::function<void(const model::SambaEvent&)> handler) {
  event_subject_.Register(vask::observer::subscriber::New([handler = std::move(handler)](const std::any& v) {
    // The pointer form of any_cast gives null for another type, so such a value is ignored and
    // does not throw.
    if (const auto* e = std::any_cast<SambaEventValue>(&v)) handler(e->event);
  }));
}

model::SambaSessionList Manager::SambaSessionList() { return session_subject_.GetAs<SambaSessionListValue>().list; }

std::string Manager::NormalizeAddress(std::string_view address) {
  // With two or more colons and no bracket it is a bare IPv6 address, and the last colon is taken
  // as the start of the port: "fe80::1:900" becomes "[fe80::1]:900".
  if (std::count(address.begin(), address.end(), ':') <= 1 || address.starts_with("[")) return std::string(address);
  const auto last = address.rfind(':');
  return "[" + std::string(address.substr(0, last)) + "]" + std::string(address.substr(last));
}

std::vector<std::string> Manager::ParseSSOutput(std::string_view out) {
  std::vector<std::string> hosts;
  std::istringstream in{std::string(out)};
  std::string line;
  while (std::getline(in, line)) {
    // The heading would pass the field count below: "Local Address:Port" splits in two, so its
    // fifth field is "Address:Port" and would yield the host "Address".
    if (line.size() > 4 && line.starts_with("State")) continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() < 5) continue;
    // The fields are state, receive queue, send queue, local address and peer address.
    const std::string peer = NormalizeAddress(f[4]);
    // host:port or [host]:port
    std::string host;
    if (peer.starts_with("[")) {
      const auto close = peer.find("]:");
      if (close == std::string::npos) continue;
      // For "[::1]:41000" the closing bracket is at index 4, so 3 characters from index 1 give
      // "::1".
      host = peer.substr(1, close - 1);
    } else {
      const auto colon = peer.rfind(':');
      if (colon == std::string::npos || colon == 0) continue;
      host = peer.substr(0, colon);
    }
    hosts.push_back(host);
  }
  return hosts;
}

std::vector<std::string> Manager::NFSConnections() {
  osext::RunOptions opts;
  opts.timeout = std::chrono::seconds(10);
  // Filtering on the source port keeps the server's end of each connection, whose peer is the
  // client. Without -a, ss leaves out listening sockets.
  osext::RunResult r = osext::Run({"ss", "-nt", "sport", "=", ":" + std::string(kNFSPort)}, opts);
  if (r.start_error != 0 || r.exit_code != 0 || r.timed_out) {
    logger_.Errorf("failed to run ss: {}", r.start_error != 0 ? std::strerror(r.start_error)
                                                             : fmt::format("exit status {}: {}", r.exit_code, r.err));
    return {};
  }
  return ParseSSOutput(r.out);
}

}  // namespace sundrel::fileservice
