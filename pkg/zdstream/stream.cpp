/*
 * Keeps published messages in RocksDB until a consumer's task has dealt with them. Stream::Publish
 * writes a message under the next sequence number and then wakes the consumer of its subject, if
 * one is running. That consumer's thread, in Impl::Run, reads the oldest message, passes it to
 * Deliver and deletes the key afterwards. RegisterRaw picks between this path and MemPublisher,
 * whose queue and thread use the same Deliver loop. Publish and Consume share the store, the last
 * sequence number and the consumer map under Impl::mu, while each consumer waits on its own mutex,
 * so a slow handler does not hold up publishing.
 */
#include "pkg/zdstream/stream.h"

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "vask/retry/retry.h"

namespace sundrel::zdstream {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

// Keys: "s" holds the last sequence number; "c\0<name>" a durable consumer
// and its subject; "m\0<subject>\0<seq, 8 bytes big-endian>" a message not yet
// acknowledged. Big-endian sequences keep a subject's messages in order.
constexpr std::string_view kSeqKey = "s";

std::string ConsumerKey(std::string_view name) {
  std::string k("c");
  // Added as a single char because a literal passed as a C string would end at its first NUL.
  k.push_back('\0');
  k.append(name);
  return k;
}

// The closing NUL keeps subjects apart: without it, a scan for "a" would also match the messages
// of "ab".
std::string SubjectPrefix(std::string_view subject) {
  std::string k("m");
  k.push_back('\0');
  k.append(subject);
  k.push_back('\0');
  return k;
}

// Fills from the last byte backwards, so 258 becomes six zero bytes, then 1, then 2. RocksDB's
// default order compares keys bytewise, so 255 sorts before 256, which low byte first would
// reverse.
std::string EncodeSeq(std::uint64_t seq) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(seq & 0xff);
    seq >>= 8;
  }
  return out;
}

std::uint64_t DecodeSeq(std::string_view b) {
  std::uint64_t seq = 0;
  // The unsigned char matters: a signed byte of 0x80 or more would extend its sign over the higher
  // bits.
  for (unsigned char c : b.substr(0, 8)) seq = (seq << 8) | c;
  return seq;
}

Error StoreError(const rocksdb::Status& s) { return Error(Kind::kUnavailable, s.ToString()); }

// Names become parts of NUL-separated keys, so a NUL inside one could make it run into another
// subject's range.
void RefuseNul(std::string_view what, std::string_view value) {
  if (value.empty() || value.find('\0') != std::string_view::npos) {
    throw vask::errors::Newf(Kind::kInvalid, "invalid {} {:?}", what, std::string(value));
  }
}

std::string LogPrefix(std::string_view name) { return fmt::format("[ZDStream({})] ", name); }

// Hands one message to the handler until it succeeds, does not decode, or has
// failed `max_deliveries` times. False when asked to stop before that: the
// message is then left for the next start.
bool Deliver(const RawHandler& handler, const Redelivery& redelivery, const vask::logger::Logger& logger,
             const std::string& name, const std::string& payload, std::stop_token stop,
             std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock) {
  // Ties the handler's context to the task's stop token, so a long handler can notice a shutdown.
  const vask::ctx::Context ctx = vask::ctx::Background().WithStopToken(stop);
  // With the default Redelivery the waits are 500, 1000, 2000 and 4000 ms, and the fifth failure
  // drops the message.
  vask::retry::Backoff delays(
      {.initial = redelivery.first_delay, .multiplier = 2, .randomization = 0, .max_interval = redelivery.max_delay});
  for (int delivery = 1;; ++delivery) {
    // The caller enters with the lock held and gets it back held. It is released around the
    // handler so that publishers, who need the same mutex, are not blocked meanwhile.
    lock.unlock();
    std::optional<std::string> failure;
    bool undecodable = false;
    try {
      handler(ctx, payload);
    } catch (const std::exception& e) {
      // Copied out because the exception is gone once the catch block ends.
      failure = e.what();
      undecodable = vask::errors::HasCode(e, kErrUndecodable);
    }
    lock.lock();
    if (!failure) return true;
    if (undecodable || delivery >= redelivery.max_deliveries) {
      logger.Errorf("{}Handle incoming message failed: {}", LogPrefix(name), *failure);
      if (!undecodable) logger.Errorf("{}message dropped after {} deliveries", LogPrefix(name), delivery);
      // True for a dropped message as well as a handled one, so the caller removes it and moves
      // on.
      return true;
    }
    logger.Warnf("{}Handle incoming message failed: {}", LogPrefix(name), *failure);
    // The predicate never holds, so a publish that notifies cv does not shorten the delay; only
    // the timeout or a stop ends it.
    cv.wait_for(lock, stop, delays.Next().value_or(redelivery.max_delay), [] { return false; });
    if (stop.stop_requested()) return false;
  }
}

}  // namespace

// ---- durable stream ----

struct Consumer {
  std::string name, subject;
  RawHandler handler;
  Redelivery redelivery;
  vask::logger::Logger logger;
  std::mutex mu;
  std::condition_variable_any cv;
  std::uint64_t published = 0;  // bumped by every publish on the subject
  // Declared last so that it is destroyed first: its destructor stops and joins the thread while
  // the members it uses still exist.
  std::jthread task;
};

struct Stream::Impl {
  vask::logger::Logger logger;
  std::unique_ptr<rocksdb::DB> db;

  std::mutex mu;  // guards what follows and the sequence in the store
  bool closed = false;
  std::uint64_t last_seq = 0;
  // Keyed by subject, which limits a subject to one running consumer.
  std::map<std::string, std::shared_ptr<Consumer>, std::less<>> by_subject;

  void Run(Consumer& c, std::stop_token stop);
  void Close();
};

// Uses db without taking Impl::mu; that holds because Close joins this thread before it resets db.
void Stream::Impl::Run(Consumer& c, std::stop_token stop) {
  const std::string prefix = SubjectPrefix(c.subject);
  std::uint64_t next = 0;
  std::unique_lock lock(c.mu);
  while (!stop.stop_requested()) {
    // Read before the scan. A message published after the scan began changes the count, so the
    // wait below returns at once instead of missing it.
    const std::uint64_t seen = c.published;
    lock.unlock();
    std::optional<std::pair<std::string, std::string>> msg;
    {
      std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
      // Starts at 0, which finds messages left from an earlier run, and later skips past what this
      // run has handled.
      it->Seek(prefix + EncodeSeq(next));
      if (it->Valid() && it->key().starts_with(prefix)) msg.emplace(it->key().ToString(), it->value().ToString());
      if (!it->status().ok()) logger.Errorf("{}read stream err: {}", LogPrefix(c.name), it->status().ToString());
    }
    lock.lock();
    if (!msg) {
      c.cv.wait(lock, stop, [&] { return c.published != seen; });
      continue;
    }
    if (!Deliver(c.handler, c.redelivery, c.logger, c.name, msg->second, stop, c.cv, lock)) return;
    // Runs only after the handler is done, so a crash in between delivers the message again:
    // handlers must cope with repeats.
    rocksdb::Status s = db->Delete(rocksdb::WriteOptions(), msg->first);
    if (!s.ok()) c.logger.Errorf("{}ack message err: {}", LogPrefix(c.name), s.ToString());
    // Moves on even when the delete failed, so such a message comes back only after a reopen, not
    // in a tight loop.
    next = DecodeSeq(std::string_view(msg->first).substr(prefix.size())) + 1;
  }
}

void Stream::Impl::Close() {
  std::map<std::string, std::shared_ptr<Consumer>, std::less<>> consumers;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    // Takes the consumers out so they are joined without Impl::mu. A handler that publishes to
    // this stream needs that mutex, and joining it with the mutex held would deadlock.
    consumers.swap(by_subject);
  }
  for (auto& [subject, c] : consumers) {
    c->task.request_stop();
    if (c->task.joinable()) c->task.join();
  }
  if (db) {
    db->Close();
    db.reset();
  }
}

Stream::Stream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Stream::~Stream() { impl_->Close(); }

std::shared_ptr<Stream> Stream::Open(const std::string& dir, vask::logger::Logger logger) {
  auto impl = std::make_unique<Impl>();
  impl->logger = std::move(logger);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw vask::errors::Newf(Kind::kUnavailable, "open message stream {}: {}", dir, ec.message());
  rocksdb::Options options;
  options.create_if_missing = true;
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(options, dir, &raw);
  if (!s.ok()) throw vask::errors::Wrapf(StoreError(s), "open message stream {}", dir);
  impl->db.reset(raw);
  std::string seq;
  s = impl->db->Get(rocksdb::ReadOptions(), kSeqKey, &seq);
  // A new store has no sequence key; last_seq then stays 0 and the first message gets 1.
  if (s.ok()) {
    impl->last_seq = DecodeSeq(seq);
  } else if (!s.IsNotFound()) {
    throw vask::errors::Wrapf(StoreError(s), "open message stream {}", dir);
  }
  // The constructor is private, out of reach of make_shared. Shared ownership is needed for the
  // weak_from_this call in RegisterRaw.
  return std::shared_ptr<Stream>(new Stream(std::move(impl)));
}

void Stream::Publish(std::string_view subject, const std::string& payload) {
  RefuseNul("subject", subject);
  std::shared_ptr<Consumer> consumer;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) throw vask::errors::Unavailable("stream closed");
    const std::uint64_t seq = impl_->last_seq + 1;
    // One batch writes the message and its number together, so a reopened stream never reuses the
    // number of a stored message and overwrites it.
    rocksdb::WriteBatch batch;
    batch.Put(SubjectPrefix(subject) + EncodeSeq(seq), payload);
    batch.Put(kSeqKey, EncodeSeq(seq));
    rocksdb::WriteOptions wo;
    wo.sync = true;  // published means it survives a crash
    rocksdb::Status s = impl_->db->Write(wo, &batch);
    if (!s.ok()) throw StoreError(s);
    // Advanced only after a successful write, so a failed publish leaves the number for the next
    // one.
    impl_->last_seq = seq;
    auto it = impl_->by_subject.find(subject);
    // The copy keeps the consumer alive after the lock is released, even if Close drops it from
    // the map.
    if (it != impl_->by_subject.end()) consumer = it->second;
  }
  if (consumer) {
    {
      std::lock_guard lock(consumer->mu);
      // Changed under the consumer's mutex, so the bump cannot fall between Run's check of the
      // count and its going to sleep.
      ++consumer->published;
    }
    consumer->cv.notify_all();
  }
}

void Stream::Consume(const std::string& name, const std::string& subject, RawHandler handler, Redelivery redelivery,
                     vask::logger::Logger logger) {
  RefuseNul("consumer name", name);
  RefuseNul("subject", subject);
  std::lock_guard lock(impl_->mu);
  if (impl_->closed) throw vask::errors::Wrapf(vask::errors::Unavailable("stream closed"), "consume stream failed");
  if (impl_->by_subject.contains(subject)) throw vask::errors::Conflict(std::string(kErrConsumerAlreadyExists));
  std::string stored;
  rocksdb::Status s = impl_->db->Get(rocksdb::ReadOptions(), ConsumerKey(name), &stored);
  if (s.IsNotFound()) {
    rocksdb::WriteOptions wo;
    wo.sync = true;
    // Stored before the task starts, binding the name to its subject across restarts; a later call
    // with another subject is a conflict.
    s = impl_->db->Put(wo, ConsumerKey(name), subject);
    if (!s.ok()) throw vask::errors::Wrapf(StoreError(s), "create consumer failed");
  } else if (!s.ok()) {
    throw vask::errors::Wrapf(StoreError(s), "get consumer failed");
  } else if (stored != subject) {
    throw vask::errors::Wrapf(vask::errors::Newf(Kind::kConflict, "consumer {} reads {}", name, stored),
                              "get consumer failed");
  }
  auto c = std::make_shared<Consumer>();
  c->name = name;
  c->subject = subject;
  c->handler = std::move(handler);
  c->redelivery = redelivery;
  c->logger = std::move(logger);
  try {
    Impl* impl = impl_.get();
    Consumer* raw = c.get();
    // The raw pointers stay valid because the map keeps the consumer and Close joins the thread
    // before Impl goes.
    c->task = std::jthread([impl, raw](std::stop_token stop) { impl->Run(*raw, stop); });
  } catch (const std::exception& e) {
    throw vask::errors::Wrapf(e, "consume stream failed");
  }
  impl_->by_subject.emplace(subject, std::move(c));
}

namespace {

// Holds the stream weakly, so a client left over does not keep the folder open; publishing after
// the stream is gone fails as unavailable.
class DurablePublisher : public Publisher {
 public:
  DurablePublisher(std::weak_ptr<Stream> stream, std::string subject)
      : stream_(std::move(stream)), subject_(std::move(subject)) {}
  void Publish(const vask::ctx::Context&, const std::string& payload) override {
    try {
      std::shared_ptr<Stream> stream = stream_.lock();
      if (!stream) throw vask::errors::Unavailable("stream closed");
      stream->Publish(subject_, payload);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "publish message failed");
    }
  }

 private:
  std::weak_ptr<Stream> stream_;
  std::string subject_;
};

// The fallback when no durable stream could be opened: a bounded queue and
// one consumer task, lost on restart.
class MemPublisher : public Publisher {
 public:
  MemPublisher(std::string name, RawHandler handler, Redelivery redelivery, vask::logger::Logger logger)
      : name_(std::move(name)), handler_(std::move(handler)), redelivery_(redelivery), logger_(std::move(logger)),
        task_([this](std::stop_token stop) { Run(stop); }) {}
  // Messages still queued are lost here; a handler in progress is waited for.
  ~MemPublisher() override {
    task_.request_stop();
    task_.join();
  }

  void Publish(const vask::ctx::Context& ctx, const std::string& payload) override {
    std::unique_lock lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + kMemPublishTimeout;
    // The earlier of the context's deadline and the fixed timeout wins: a caller with 2 s left
    // waits 2 s, not 5.
    if (ctx.Deadline() && *ctx.Deadline() < deadline) deadline = *ctx.Deadline();
    bool room = cv_.wait_until(lock, ctx.StopToken(), deadline, [&] { return queue_.size() < kMemStreamCapacity; });
    if (!room) throw Error(Kind::kTimeout, std::string(kErrPublishMemStreamTimeout));
    queue_.push_back(payload);
    // Publishers and the task wait on the same cv_, so waking just one could pick a waiter that
    // cannot proceed.
    cv_.notify_all();
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, stop, [&] { return !queue_.empty(); });
      // A stop can end the wait with the queue empty, so this check must come before front().
      if (stop.stop_requested()) return;
      std::string payload = std::move(queue_.front());
      // Taken off before delivery, so a message being handled or retried does not count towards
      // the capacity.
      queue_.pop_front();
      cv_.notify_all();  // room for a waiting publisher
      if (!Deliver(handler_, redelivery_, logger_, name_, payload, stop, cv_, lock)) return;
    }
  }

  std::string name_;
  RawHandler handler_;
  Redelivery redelivery_;
  vask::logger::Logger logger_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;
  // Last member, so the thread starts only once the queue, mutex and handler it uses are built.
  std::jthread task_;
};

}  // namespace

std::shared_ptr<Publisher> RegisterRaw(Stream* stream, vask::logger::Logger logger, const std::string& name,
                                       RawHandler handler, Redelivery redelivery) {
  if (stream == nullptr) return std::make_shared<MemPublisher>(name, std::move(handler), redelivery, std::move(logger));
  std::string subject = std::string(kSubjectPrefix) + name;
  // Comes before the publisher is made, so a refused consumer throws and the caller gets no
  // publishing side. The service name doubles as the durable consumer's name.
  stream->Consume(name, subject, std::move(handler), redelivery, std::move(logger));
  return std::make_shared<DurablePublisher>(stream->weak_from_this(), std::move(subject));
}

}  // namespace sundrel::zdstream
