/*
 * Replaces a sealed pack by a new file holding the chosen records, and removes pack files.
 * RewritePack reads raw records from the source, lets the caller's hooks stop the work or change a
 * record, and writes them through an ActivePack on a temporary file. Sealing, syncing, closing and
 * renaming must follow in that order, so that the pack's name never leads to an unfinished file.
 */
#include "internal/protect/repository/v2/pack_rewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/protect/repository/v2/active_pack.h"

namespace sundrel::protect::repository::v2 {

using vask::errors::Wrapf;

std::uint64_t RewritePack(const PackPath& path, const ReadOnlyPack& src, const std::vector<FooterEntry>& keep,
                          const PackRewrite& how) {
  const std::uint64_t id = src.ID();
  const std::string final_path = path.Get(id);
  // Lies in the same folder as the pack file, which keeps the rename within one file system, as an
  // atomic replacement requires.
  const std::string tmp = final_path + std::string(how.suffix);
  const std::string in_pack = how.name_pack ? fmt::format(" in pack {}", id) : "";
  const std::string of_pack = how.name_pack ? fmt::format(" {}", id) : "";
  int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, how.mode);
  if (raw < 0) ThrowErrno("create temp pack", errno);
  // O_CREAT leaves an existing file's mode as it was; the rewrite's mode holds.
  ::fchmod(raw, static_cast<mode_t>(how.mode));
  auto pack = ActivePack::OnFile(path, id, Fd(raw));
  bool renamed = false;
  // Declared after `pack`, so it is destroyed first and its pointer is still valid. It holds
  // `renamed` by reference and sees the value at the time of exit.
  struct Cleanup {
    ActivePack* pack;
    const std::string& tmp;
    bool& renamed;
    ~Cleanup() {
      pack->Close();
      if (!renamed) ::unlink(tmp.c_str());
    }
  } cleanup{pack.get(), tmp, renamed};

  for (const auto& e : keep) {
    // Stands outside the try blocks, so an exception thrown to abandon the rewrite reaches the
    // caller unwrapped.
    if (how.before_each) how.before_each();
    RawRecord rec;
    try {
      rec = src.ReadRawChunk(e.id);
    } catch (const std::exception& ex) {
      throw Wrapf(ex, "read chunk {}{}", ShortID(e.id), in_pack);
    }
    if (how.transform) how.transform(rec);
    try {
      // The id stays that of the plain bytes even if the transform re-encoded the data; the flags
      // must describe the new form, because DecodeChunk goes by them.
      pack->WriteChunk(e.id, rec.data, rec.header.compressed, rec.header.encrypted);
    } catch (const std::exception& ex) {
      throw Wrapf(ex, "write chunk {}{}", ShortID(e.id), in_pack);
    }
  }
  try {
    pack->Seal();
  } catch (const std::exception& ex) {
    throw Wrapf(ex, "seal temp pack{}", of_pack);
  }
  try {
    // Comes after Seal so that what sealing wrote is synced as well.
    pack->Sync();
  } catch (const std::exception& ex) {
    throw Wrapf(ex, "sync temp pack{}", of_pack);
  }
  if (pack->Close() != 0) ThrowErrno(fmt::format("close temp pack{}", of_pack), errno);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0)
    ThrowErrno(how.name_pack ? fmt::format("atomic rename pack {}", id) : "atomic rename", errno);
  renamed = true;
  // The new name must be on disk before anything (a hint removal, a state
  // record) takes the rewrite for done.
  SyncDir(path.GroupDir(id));
  struct stat st {};
  return ::stat(final_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// A file already gone still gets its folder synced, so a repeated call can complete a removal
// whose first sync failed.
void RemovePackFile(const PackPath& path, std::uint64_t pack_id) {
  if (::unlink(path.Get(pack_id).c_str()) != 0 && errno != ENOENT) ThrowErrno("delete pack file", errno);
  SyncDir(path.GroupDir(pack_id));
}

}  // namespace sundrel::protect::repository::v2
