/*
 * Audits a repository by loading the index records into memory, listing the pack files on disk and
 * comparing the two. Control runs in a fixed order: index scan, pack scan, chunk records against
 * packs, manifests against chunk and metadata records, then an optional decoding pass. Later steps
 * rely on the maps filled by earlier ones, above all on whether a pack was found usable. Findings
 * are gathered as text in the report and the audit goes on, but a repository that cannot be opened
 * ends it at once.
 */
#include "internal/protect/repository/v2/check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/protect/repository/v2/index/keys.h"
#include "internal/protect/repository/v2/pack_reader.h"
#include "internal/protect/repository/v2/repository.h"
#include "proto/protect/repository/models.pb.h"

namespace sundrel::protect::repository::v2 {

namespace {

// An entry made for a file found on disk. If a scan throws midway, `entries` may be partly filled,
// so it means something only once `usable` is set.
struct PackFile {
  bool exists = false;
  EntryMap entries;  // what the pack holds, from its footer or its scan
  bool usable = false;
};

// pack-N.pack in group folder G with G = N rounded down: the only names a
// pack may have.
bool ParsePackName(const std::string& group, const std::string& name, std::uint64_t& id) {
  // 11 is the shortest possible name: five characters of "pack-", one digit and five of ".pack".
  if (name.size() < 11 || name.compare(0, 5, "pack-") != 0 || name.compare(name.size() - 5, 5, ".pack") != 0)
    return false;
  std::string digits = name.substr(5, name.size() - 10);
  // Nineteen digits always fit in 64 bits, so stoull cannot throw here.
  if (digits.empty() || digits.size() > 19 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  id = std::stoull(digits);
  // Formatting the id again rejects leading zeros: "pack-007.pack" parses to 7, which gives
  // "pack-7.pack" and does not match. As the folder must match too, an id has a single valid path.
  return fmt::format("pack-{}.pack", id) == name && group == std::to_string(PackPath::Group(id));
}

// Maps pack id to path, in id order whatever order readdir gives. A folder that cannot be opened
// adds nothing, so index records that name its packs are reported as missing later.
std::map<std::uint64_t, std::string> ListPackFiles(const std::string& packs, std::vector<std::string>& warnings) {
  std::map<std::uint64_t, std::string> out;
  DIR* d = ::opendir(packs.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string g = e->d_name;
    if (g == "." || g == "..") continue;
    std::string gdir = packs + "/" + g;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder gets the warning too.
    if (::lstat(gdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      warnings.push_back(fmt::format("unnamed file in packs: {}", g));
      continue;
    }
    DIR* gd = ::opendir(gdir.c_str());
    if (!gd) continue;
    while (auto* f = ::readdir(gd)) {
      std::string n = f->d_name;
      if (n == "." || n == "..") continue;
      std::uint64_t id;
      if (ParsePackName(g, n, id)) out.emplace(id, gdir + "/" + n);
      else warnings.push_back(fmt::format("unnamed pack file: {}/{}", g, n));
    }
    ::closedir(gd);
  }
  ::closedir(d);
  return out;
}

}  // namespace

CheckReport CheckRepository(const std::string& dir, const CheckOptions& options) {
  CheckReport rep;
  auto err = [&](std::string s) { rep.errors.push_back(std::move(s)); };
  std::unique_ptr<Repository> repo;
  try {
    RepositoryOptions ro;
    ro.read_only = true;
    ro.encryptor = options.encryptor;
    repo = OpenRepository(dir, std::move(ro));
  } catch (const std::exception& e) {
    err(fmt::format("open repository: {}", e.what()));
    return rep;
  }

  // The whole index in one snapshot.
  std::map<std::uint64_t, std::uint64_t> active;
  std::map<ChunkID, pb::ChunkIndexValue> chunks;
  // Pack id and chunk id of each deletion hint.
  std::vector<std::pair<std::uint64_t, ChunkID>> hints;
  std::map<std::string, pb::ObjectManifestValue> manifests;  // key without prefix
  std::set<std::string> metadata;
  {
    // The transaction lives only for this block. The records are copied into the maps, so nothing
    // refers to it while the packs are read.
    auto tx = repo->Store().Begin(false);
    tx->Scan("", true, [&](std::string_view k, std::string_view v) {
      if (k.empty()) return true;
      switch (k[0]) {
        case index::kActivePackPrefix: {
          pb::ActivePackValue a;
          // One prefix byte and an 8-byte pack id. A record that fails here is left out of
          // `active`, so its pack is then checked as a sealed one.
          if (k.size() != 9 || !a.ParseFromArray(v.data(), static_cast<int>(v.size()))) {
            err("damaged active pack record");
          } else {
            active[index::ParseActivePackKey(k)] = a.offset();
          }
          break;
        }
        case index::kChunkIndexPrefix: {
          pb::ChunkIndexValue c;
          // One prefix byte and a 32-byte chunk id. A damaged record is left out, so manifests
          // that use the chunk also report that it has no index entry.
          if (k.size() != 33 || !c.ParseFromArray(v.data(), static_cast<int>(v.size()))) err("damaged chunk record");
          else chunks[index::ToChunkID(k.substr(1))] = c;
          break;
        }
        case index::kDeletedChunkPrefix:
          if (k.size() == 41) {
            auto d = index::ParseDeletedChunkKey(k);
            hints.emplace_back(d.pack_id, d.chunk_id);
          } else {
            err("damaged deletion hint key");
          }
          break;
        case index::kObjectMetadataPrefix:
          metadata.emplace(k.substr(1));
          break;
        case index::kObjectManifestPrefix: {
          pb::ObjectManifestValue m;
          // At least five bytes must follow the prefix, since the messages below print the key
          // from its fifth byte on.
          if (k.size() <= 5 || !m.ParseFromArray(v.data(), static_cast<int>(v.size())))
            err(fmt::format("damaged object manifest record of {} bytes", v.size()));
          else manifests.emplace(std::string(k.substr(1)), std::move(m));
          break;
        }
        default:
          break;
      }
      return true;
    });
  }

  auto files = ListPackFiles(repo->Packs().Dir(), rep.warnings);
  std::map<std::uint64_t, PackFile> packs;
  for (const auto& [id, path] : files) {
    // Entered before the file is opened, so a pack that cannot be read counts as present but
    // unusable, not as missing.
    PackFile& pf = packs[id];
    pf.exists = true;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
      err(fmt::format("pack {}: cannot open", id));
      continue;
    }
    try {
      if (auto a = active.find(id); a != active.end()) {
        std::uint64_t size = FileSize(fd.Get());
        // A longer file is accepted, as the scan is bounded by the committed offset: with 4096
        // committed, a file of 5000 bytes passes here and one of 4000 is an error.
        if (size < a->second) {
          err(fmt::format("active pack {}: file is {} bytes, shorter than its committed offset {}", id, size,
                          a->second));
          continue;
        }
        std::uint64_t end = ScanRecords(fd.Get(), a->second, [&](std::uint64_t off, const RecordHeader& h) {
          pf.entries.emplace(h.id, static_cast<std::uint32_t>(off));
        });
        if (end != a->second) {
          err(fmt::format("active pack {}: records end at {}, not at its committed offset {}", id, end, a->second));
          continue;
        }
      } else {
        std::uint64_t records_end = 0;
        auto footer = LoadFooter(fd.Get(), &records_end);
        EntryMap scanned;
        std::uint64_t end = ScanRecords(fd.Get(), records_end, [&](std::uint64_t off, const RecordHeader& h) {
          scanned.emplace(h.id, static_cast<std::uint32_t>(off));
        });
        EntryMap listed;
        for (const auto& e : footer) listed.emplace(e.id, e.offset);
        // Both the ids and their offsets must agree, so a footer that lists the right chunks at
        // wrong places fails.
        if (end != records_end || listed != scanned) {
          err(fmt::format("sealed pack {}: footer does not match its records", id));
          continue;
        }
        pf.entries = std::move(listed);
      }
      // Reached only when every check passed; a `continue` or an exception leaves the pack
      // unusable.
      pf.usable = true;
    } catch (const std::exception& e) {
      err(fmt::format("{} pack {}: {}", active.count(id) ? "active" : "sealed", id, e.what()));
    }
  }
  for (const auto& [id, off] : active)
    if (!packs.count(id) && off > 0) err(fmt::format("active pack {}: file missing", id));

  // Chunk records against the packs.
  for (const auto& [id, v] : chunks) {
    auto p = packs.find(v.pack_id());
    if (p == packs.end() || !p->second.exists) {
      // An unusable pack falls through both branches: its own error is already reported, and
      // repeating it for every chunk would bury it.
      err(fmt::format("chunk {}: its pack {} is missing", ShortID(id), v.pack_id()));
    } else if (p->second.usable && !p->second.entries.count(id)) {
      err(fmt::format("chunk {}: pack {} does not hold it", ShortID(id), v.pack_id()));
    }
  }
  for (const auto& [pack, id] : hints)
    if (!packs.count(pack)) rep.warnings.push_back(fmt::format("deletion hint for chunk {} names missing pack {}", ShortID(id), pack));

  // References against manifests, objects against their metadata.
  std::map<ChunkID, std::uint64_t> refs;
  for (const auto& [key, m] : manifests) {
    rep.stats.logical_bytes += m.total_size();
    for (const auto& c : m.chunks()) {
      if (c.size() != 32) {
        err(fmt::format("object manifest with a chunk entry of {} bytes", c.size()));
        continue;
      }
      auto id = index::ToChunkID(c);
      // Counts occurrences, not objects: a manifest that lists a chunk twice adds 2, and the
      // stored refcount must include both.
      ++refs[id];
      if (!chunks.count(id)) err(fmt::format("manifest chunk {} has no index entry", ShortID(id)));
    }
    if (!metadata.count(key)) err(fmt::format("object {} has no metadata record", key.substr(4)));
  }
  for (const auto& key : metadata)
    if (!manifests.count(key)) err(fmt::format("metadata record of {} has no object", key.substr(4)));
  for (const auto& [id, v] : chunks) {
    auto n = refs.count(id) ? refs[id] : 0;
    if (v.refcount() != n)
      err(fmt::format("chunk {}: refcount {} but {} manifest occurrences", ShortID(id), v.refcount(), n));
  }

  // With `stats` alone, just the referenced chunks are decoded; `read_data` adds those with
  // refcount 0. The logical size above is summed under either option or none.
  if (options.read_data || options.stats) {
    std::map<std::uint64_t, std::unique_ptr<ReadOnlyPack>> readers;
    for (const auto& [id, v] : chunks) {
      bool live = v.refcount() > 0;
      if (!options.read_data && !live) continue;
      auto p = packs.find(v.pack_id());
      // Skips chunks whose pack has already been reported as missing, unusable or not holding
      // them.
      if (p == packs.end() || !p->second.usable || !p->second.entries.count(id)) continue;
      try {
        // One reader a pack, kept until the pass ends. If opening throws, the slot stays null and
        // the pack's next chunk tries again, giving an error for each chunk.
        auto& r = readers[v.pack_id()];
        if (!r) {
          auto a = active.find(v.pack_id());
          r = a == active.end()
                  ? ReadOnlyPack::OpenSealed(repo->Packs(), v.pack_id(), &repo->Decompressor(), options.encryptor)
                  : ReadOnlyPack::OpenUnsealed(repo->Packs(), v.pack_id(), a->second, &repo->Decompressor(),
                                               options.encryptor);
        }
        auto raw = r->ReadRawChunk(id);
        auto plain = DecodeChunk(raw, id, v.pack_id(), repo->Decompressor(), options.encryptor.get());
        // Counted after decoding, so a chunk that fails adds an error and nothing to the totals.
        if (live) {
          ++rep.stats.unique_chunks;
          rep.stats.plain_bytes += plain.size();
          rep.stats.stored_bytes += raw.data.size();
        }
      } catch (const std::exception& e) {
        err(fmt::format("chunk {} in pack {}: {}", ShortID(id), v.pack_id(), e.what()));
      }
    }
  }
  return rep;
}

}  // namespace sundrel::protect::repository::v2
