#include "internal/protect/repository/v2/store_batcher.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

#include "internal/protect/repository/v2/repository.h"

namespace sundrel::protect::repository::v2 {

using vask::errors::Error;
using vask::errors::Kind;
using vask::errors::Wrapf;

std::string_view EncodeChunk(Compressor& compressor, const Encryptor* encryptor, std::span<const std::uint8_t> plain,
                             std::string& sealed) {
  std::string_view frame;
  try {
    frame = compressor.Compress(plain);
  } catch (const std::exception& e) {
    throw Wrapf(e, "compress chunk");
  }
  if (!encryptor) return frame;
  try {
    return encryptor->EncryptInto(frame, sealed);
  } catch (const std::exception& e) {
    throw Wrapf(e, "encrypt chunk");
  }
}

void StoreBatcher::Chunk::Encode(Compressor& compressor, std::shared_ptr<const Encryptor> with) {
  // `stored` only grows: a chunk kept from one use to the next encodes
  // without a fresh allocation.
  auto bytes = EncodeChunk(compressor, with.get(), {reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()},
                           stored);
  if (bytes.data() == stored.data()) {
    stored.resize(bytes.size());
  } else {
    stored.assign(bytes);
  }
  encryptor = std::move(with);
}

void StoreBatcher::Store(const vask::ctx::Context& ctx, Member& member) {
  {
    std::unique_lock lock(mu_);
    queue_.push_back(&member);
    // A context that can end is looked at now and then while its store is
    // queued; any other waits for a leader's notice.
    const bool can_end = ctx.StopToken().stop_possible() || ctx.Deadline().has_value();
    auto queued = [&] { return std::find(queue_.begin(), queue_.end(), &member); };
    while (!member.done) {
      // A member that another leader took is written in that group: its
      // store waits for the group and never leads.
      if (queued() == queue_.end() || leaders_ >= kMaxLeaders) {
        if (can_end && queued() != queue_.end()) {
          cv_.wait_for(lock, std::chrono::milliseconds(5));
        } else {
          cv_.wait(lock);
        }
        if (member.done) break;
        // Still queued (not in a group being written): the context may end the wait.
        auto it = queued();
        if (it == queue_.end()) continue;
        std::optional<Error> end;
        if (ctx.StopToken().stop_requested()) {
          end.emplace(Kind::kCanceled, "context canceled");
        } else if (ctx.Deadline() && vask::ctx::Context::Clock::now() >= *ctx.Deadline()) {
          end.emplace(Kind::kTimeout, "context deadline exceeded");
        }
        if (end) {
          queue_.erase(it);
          throw Wrapf(Wrapf(*end, "acquire write slot"), "get chunk writer");
        }
        continue;
      }
      // The slot first, then the group: the stores that come while the
      // leader waits for a slot join the group it writes. A leader whose
      // context ends while it waits leaves alone, and another leads; if
      // another leader took its member meanwhile, it waits for that group.
      ++leaders_;
      lock.unlock();
      std::unique_ptr<PackWriter> writer;
      std::exception_ptr slot_error;
      try {
        writer = TakeWriter(ctx);
      } catch (...) {
        slot_error = std::current_exception();
      }
      if (slot_error) {
        lock.lock();
        --leaders_;
        cv_.notify_all();
        auto it = queued();
        if (it == queue_.end()) continue;
        queue_.erase(it);
        std::rethrow_exception(slot_error);
      }
      lock.lock();
      // Everything queued so far, in order, up to the group's bounds; what
      // comes while it is written waits for the next group.
      std::vector<Member*> group;
      std::size_t bytes = 0;
      while (!queue_.empty() && group.size() < kMaxGroup &&
             (group.empty() || bytes + queue_.front()->bytes <= kMaxGroupBytes)) {
        bytes += queue_.front()->bytes;
        group.push_back(queue_.front());
        queue_.pop_front();
      }
      // Another leader may have taken this one's member (and every other)
      // while it waited: an empty group hands its slot back unused.
      lock.unlock();
      const auto members = group;
      if (group.empty()) writer.reset();
      while (!group.empty()) {
        group = Run(group, std::move(writer));
        writer = nullptr;
      }
      lock.lock();
      --leaders_;
      for (auto* m : members) m->done = true;
      cv_.notify_all();
    }
  }
  if (member.error) std::rethrow_exception(member.error);
}

std::unique_ptr<PackWriter> StoreBatcher::TakeWriter(const vask::ctx::Context& ctx) {
  try {
    return repo_.writers_->GetWriter(ctx);
  } catch (const std::exception& e) {
    throw Wrapf(e, "get chunk writer");
  }
}

std::vector<StoreBatcher::Member*> StoreBatcher::Run(const std::vector<Member*>& group,
                                                     std::unique_ptr<PackWriter> writer) {
  auto fail_all = [&](std::exception_ptr error) {
    for (auto* m : group) m->error = error;
    return std::vector<Member*>{};
  };
  if (!writer) {
    // Another run of the same group: its members' contexts were checked
    // while they waited, and the wait is bounded by the stores holding the
    // other slots.
    try {
      writer = TakeWriter(vask::ctx::Context());
    } catch (...) {
      return fail_all(std::current_exception());
    }
  }
  // Read once the slot is held, so that no change of encryptor falls inside
  // what the group writes; a member that encoded with another one (a
  // migration began meanwhile) is encoded again.
  const auto encryptor = repo_.GetEncryptor();
  std::unique_ptr<Compressor> compressor;
  std::set<ChunkID> written;
  std::vector<std::vector<ChunkID>> shared(group.size());
  for (std::size_t i = 0; i < group.size(); ++i) group[i]->commit.fresh.clear();
  try {
    for (std::size_t i = 0; i < group.size(); ++i) {
      for (auto& c : group[i]->chunks) {
        // A chunk new in two members is written and recorded once; the later
        // member references it.
        if (!written.insert(c.id).second) {
          shared[i].push_back(c.id);
          continue;
        }
        if (c.encryptor != encryptor) {
          if (!compressor) compressor = repo_.options_.compressor->NewCompressor();
          c.Encode(*compressor, encryptor);
        }
        std::uint64_t pack = 0;
        try {
          pack = writer->WriteChunk(c.id, c.stored, true, encryptor != nullptr);
        } catch (const std::exception& e) {
          throw Wrapf(e, "write chunk to pack");
        }
        group[i]->commit.fresh.emplace_back(c.id, pack);
      }
    }
    try {
      writer->Sync();
    } catch (const std::exception& e) {
      throw Wrapf(e, "sync packs");
    }
  } catch (...) {
    return fail_all(std::current_exception());  // the writer rolls back as it goes
  }
  auto& idx = *repo_.index_;
  std::size_t failed = group.size();  // the member whose writes failed, if any
  try {
    repo_.CommitWithWriter(*writer, [&](index::Txn& tx) {
      failed = group.size();
      for (std::size_t i = 0; i < group.size(); ++i) {
        tx.SetSavePoint();
        try {
          CommitStoreTx(idx, tx, group[i]->commit, shared[i]);
        } catch (const std::exception& e) {
          tx.RollbackToSavePoint();
          failed = i;
          group[i]->error = std::make_exception_ptr(Wrapf(e, "commit failed"));
          throw;
        }
        tx.PopSavePoint();
      }
    });
  } catch (...) {
    auto error = std::current_exception();
    writer.reset();  // uncommitted: the pack is cut back to its last record
    if (failed == group.size()) return fail_all(error);
    // The group's transaction held that member's failure: it fails alone
    // and the others run again, their chunks written anew.
    std::vector<Member*> again;
    for (std::size_t i = 0; i < group.size(); ++i)
      if (i != failed) again.push_back(group[i]);
    return again;
  }
  for (auto* m : group) m->error = nullptr;
  return {};
}

}  // namespace sundrel::protect::repository::v2
