/*
 * Writes a file or folder tree as a tar archive, optionally gzip-compressed. TarWithHook checks
 * the target's extension, opens it and lets a Walker go through the source depth first, a folder
 * ahead of its children. For each entry the Walker emits a header, then the content padded to
 * whole blocks, all through one Output that compresses if asked and writes to the descriptor.
 * Output only borrows that descriptor and must be finished before it is closed. A failed walk is
 * remembered while the archive is still ended properly, and is thrown after the close.
 */
#include "vask/archive/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/files/fd.h"

namespace vask::archive {

namespace {

using vask::errors::Error;
using vask::errors::Kind;

// Tar is laid out in blocks of this size: a header fills one, and content is padded up to the next
// multiple.
constexpr std::size_t kBlock = 512;

// The caller passes errno in, so that nothing done while building the message can change it.
[[noreturn]] void ThrowErrno(std::string_view op, const std::string& path, int err) {
  Kind kind = err == ENOENT ? Kind::kNotFound : (err == EACCES || err == EPERM) ? Kind::kForbidden : Kind::kInternal;
  throw Error(kind, fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

using vask::files::UniqueFd;

// The file, optionally behind a gzip compressor, with a write buffer.
class Output {
 public:
  Output(int fd, bool gzip, std::string path) : fd_(fd), gzip_(gzip), path_(std::move(path)) {
    if (gzip_) {
      // 15 is zlib's largest window, and adding 16 selects a gzip header and trailer in place of
      // the zlib ones.
      if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw Error(Kind::kInternal, "gzip: cannot initialise compressor");
      }
      z_ready_ = true;
    }
  }
  // Frees the compressor only. It does not end the stream, so Finish has to be called before, and
  // the descriptor stays open for its owner.
  ~Output() {
    if (z_ready_) deflateEnd(&z_);
  }

  void Write(const char* p, std::size_t n) {
    if (!gzip_) {
      WriteFile(p, n);
      return;
    }
    // The cast is there for zlib's non-const field; deflate only reads the input. All of it is
    // consumed before Write returns, so the caller may reuse its buffer.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
    z_.avail_in = static_cast<uInt>(n);
    Deflate(Z_NO_FLUSH);
  }

  // Ends the compressed stream (a no-op without gzip).
  void Finish() {
    if (!gzip_ || finished_) return;
    finished_ = true;
    z_.next_in = nullptr;
    z_.avail_in = 0;
    Deflate(Z_FINISH);
  }

 private:
  void Deflate(int flush) {
    std::array<char, 65536> out;
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) throw Error(Kind::kInternal, "gzip: compression failed");
      WriteFile(out.data(), out.size() - z_.avail_out);
      // Without Z_FINISH, room left in the buffer means that all input was taken; a full buffer
      // may hide more output, so the loop goes round again. With Z_FINISH only Z_STREAM_END
      // counts, as the trailer may need further rounds.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z_.avail_out != 0) break;
    }
  }

  void WriteFile(const char* p, std::size_t n) {
    while (n > 0) {
      // write may take fewer bytes than asked, so the loop goes on from where it stopped; an
      // interrupted call is simply repeated.
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        ThrowErrno("write", path_, errno);
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }

  int fd_;
  bool gzip_;
  std::string path_;
  z_stream z_{};
  bool z_ready_ = false;
  bool finished_ = false;
};

bool IsAscii(std::string_view s) {
  // NUL is refused as well, because it would end a text field of the header early.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != 0; });
}

// Writes `v` as zero-padded octal filling `width - 1` digits and a NUL;
// false when it does not fit.
bool PutOctal(char* field, std::size_t width, std::uint64_t v) {
  std::string digits = fmt::format("{:o}", v);
  // A field of width 8 holds 7 digits, up to 2097151, and one of width 12 holds 11, up to
  // 8589934591, one byte short of 8 GiB. On false the field is untouched, and the caller can use a
  // PAX record instead.
  if (digits.size() > width - 1) return false;
  std::string padded = std::string(width - 1 - digits.size(), '0') + digits;
  std::memcpy(field, padded.data(), width - 1);
  field[width - 1] = '\0';
  return true;
}

void PutString(char* field, std::size_t width, std::string_view s) {
  // The blocks start out zeroed, so a shorter text is followed by NULs, while one that fills the
  // field has none.
  std::memcpy(field, s.data(), std::min(width, s.size()));
}

// "len key=value\n" where len counts the whole record.
std::string PaxRecord(std::string_view key, std::string_view value) {
  std::size_t base = key.size() + value.size() + 3;  // blank, "=", newline
  // The length counts its own digits, so it is raised until it agrees with itself. For "path" with
  // a 91-byte value the base is 98: 99 is tried, then 100, and 101 fits, being 98 plus three
  // digits.
  std::size_t len = base + 1;
  while (std::to_string(len).size() + base != len) len = std::to_string(len).size() + base;
  return fmt::format("{} {}={}\n", len, key, value);
}

// USTAR's prefix/name split of a long ASCII name, when one exists.
// helpers-check: allow the tar header's prefix and name fields of a long name
std::optional<std::pair<std::string, std::string>> SplitUstarName(const std::string& name) {
  if (name.size() <= 100 || !IsAscii(name)) return std::nullopt;
  // The search starts at index 155 at most, so the prefix cannot exceed 155 bytes. The last slash
  // in reach leaves the shortest rest; if that is over 100 bytes, no other cut helps. A 200-byte
  // name with slashes at 90 and 150 splits into 150 and 49 bytes, and the slash between them is
  // not stored.
  std::size_t limit = std::min<std::size_t>(name.size(), 156);
  std::size_t slash = name.rfind('/', limit - 1);
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  std::string prefix = name.substr(0, slash), rest = name.substr(slash + 1);
  if (prefix.size() > 155 || rest.empty() || rest.size() > 100) return std::nullopt;
  return std::pair{prefix, rest};
}

// What one header describes. The type is tar's code: '0' file, '2' symlink, '3' and '4' character
// and block device, '5' folder, '6' FIFO. Size is set for files only, and the device numbers for
// '3' and '4' only.
struct Header {
  std::string name;
  char type = '0';
  std::uint32_t mode = 0;
  std::uint64_t uid = 0, gid = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  std::string uname, gname;
  std::uint32_t devmajor = 0, devminor = 0;
};

void Checksum(std::array<char, kBlock>& b) {
  // The sum is defined with its own field read as blanks, so every other field must be final by
  // now. At most it is 512 * 255 = 130560, octal 377000, which fits the six digits.
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : b) sum += static_cast<unsigned char>(c);
  std::string s = fmt::format("{:06o}", sum);
  std::memcpy(b.data() + 148, s.data(), 6);
  b[154] = '\0';
  b[155] = ' ';
}

void WritePadding(Output& out, std::uint64_t size) {
  static const std::array<char, kBlock> kZeros{};
  // A size of 1000 leaves 488 bytes in the last block and gets 24 zeros; 1024 or 0 gets none.
  std::size_t rest = static_cast<std::size_t>(size % kBlock);
  if (rest != 0) out.Write(kZeros.data(), kBlock - rest);
}

// One USTAR header, preceded by a PAX extended header for what USTAR cannot
// hold (long or non-ASCII names, large sizes and ids, times before 1970).
void WriteHeader(Output& out, const Header& h) {
  std::array<char, kBlock> b{};
  std::string pax;
  std::string name = h.name;
  std::string prefix;
  if (!IsAscii(h.name) || h.name.size() > 100) {
    if (auto split = SplitUstarName(h.name)) {
      prefix = split->first;
      name = split->second;
    } else {
      // The record carries the full name; the first 100 bytes in the plain field serve readers
      // that do not know PAX.
      pax += PaxRecord("path", h.name);
      name = h.name.substr(0, 100);
    }
  }
  PutString(&b[0], 100, name);
  PutOctal(&b[100], 8, h.mode);
  // An id such as 3000000 needs more than 7 octal digits, so it goes into a record and the field
  // becomes 0. Group, size and time below follow the same pattern.
  if (!PutOctal(&b[108], 8, h.uid)) {
    pax += PaxRecord("uid", std::to_string(h.uid));
    PutOctal(&b[108], 8, 0);
  }
  if (!PutOctal(&b[116], 8, h.gid)) {
    pax += PaxRecord("gid", std::to_string(h.gid));
    PutOctal(&b[116], 8, 0);
  }
  if (!PutOctal(&b[124], 12, h.size)) {
    pax += PaxRecord("size", std::to_string(h.size));
    PutOctal(&b[124], 12, 0);
  }
  // The sign is tested first, since the cast would turn a time before 1970 into a huge number.
  if (h.mtime < 0 || !PutOctal(&b[136], 12, static_cast<std::uint64_t>(h.mtime))) {
    pax += PaxRecord("mtime", std::to_string(h.mtime));
    PutOctal(&b[136], 12, 0);
  }
  b[156] = h.type;
  // The literal is split because "\000" would be read as one octal escape, losing the two version
  // digits.
  std::memcpy(&b[257], "ustar\0" "00", 8);
  if (IsAscii(h.uname) && h.uname.size() <= 32) {
    PutString(&b[265], 32, h.uname);
  } else {
    pax += PaxRecord("uname", h.uname);
  }
  if (IsAscii(h.gname) && h.gname.size() <= 32) {
    PutString(&b[297], 32, h.gname);
  } else {
    pax += PaxRecord("gname", h.gname);
  }
  if (h.type == '3' || h.type == '4') {
    PutOctal(&b[329], 8, h.devmajor);
    PutOctal(&b[337], 8, h.devminor);
  }
  PutString(&b[345], 155, prefix);
  Checksum(b);

  // An 'x' entry applies to the entry right after it, so it is written directly before the header
  // it completes.
  if (!pax.empty()) {
    std::array<char, kBlock> x{};
    std::string base = h.name.substr(h.name.rfind('/') == std::string::npos ? 0 : h.name.rfind('/') + 1);
    std::string xname = "PaxHeaders.0/" + base;
    PutString(&x[0], 100, IsAscii(xname) ? xname : std::string("PaxHeaders.0/entry"));
    PutOctal(&x[100], 8, 0644);
    PutOctal(&x[108], 8, 0);
    PutOctal(&x[116], 8, 0);
    PutOctal(&x[124], 12, pax.size());
    PutOctal(&x[136], 12, h.mtime > 0 ? static_cast<std::uint64_t>(h.mtime) : 0);
    x[156] = 'x';
    std::memcpy(&x[257], "ustar\0" "00", 8);
    Checksum(x);
    out.Write(x.data(), kBlock);
    out.Write(pax.data(), pax.size());
    WritePadding(out, pax.size());
  }
  out.Write(b.data(), kBlock);
}

// Owner names, looked up once per id (best effort, as tar does).
class Names {
 public:
  const std::string& User(uid_t uid) {
    // The empty entry goes in before the lookup, so an id without a name is remembered too and not
    // asked for again. Map nodes do not move, so returned references stay valid as more names are
    // added.
    auto [it, inserted] = users_.try_emplace(uid);
    if (inserted) {
      passwd pw{}, *res = nullptr;
      std::array<char, 4096> buf{};
      if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) it->second = res->pw_name;
    }
    return it->second;
  }
  const std::string& Group(gid_t gid) {
    auto [it, inserted] = groups_.try_emplace(gid);
    if (inserted) {
      group gr{}, *res = nullptr;
      std::array<char, 4096> buf{};
      if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res) it->second = res->gr_name;
    }
    return it->second;
  }

 private:
  std::map<uid_t, std::string> users_;
  std::map<gid_t, std::string> groups_;
};

// Holds references to the output and the hook, so both must outlive it.
class Walker {
 public:
  Walker(Output& out, const std::function<void(const std::string&)>& hook) : out_(out), hook_(hook) {}

  // Adds the entry `path` (relative to `dir_fd`, or as given for the root)
  // under the archive name `name`, and everything beneath it.
  void Add(int dir_fd, const std::string& path, const std::string& shown, const std::string& name) {
    struct stat st {};
    // Links are not followed, so a link is archived as a link. Here `shown` serves only for
    // messages; the lookup goes through the parent's descriptor.
    if (::fstatat(dir_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) ThrowErrno("lstat", shown, errno);

    Header h;
    h.name = name;
    h.mode = st.st_mode & 07777;
    h.uid = st.st_uid;
    h.gid = st.st_gid;
    h.uname = names_.User(st.st_uid);
    h.gname = names_.Group(st.st_gid);
    // Whole seconds, rounded to the nearest.
    h.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) + (st.st_mtim.tv_nsec >= 500000000 ? 1 : 0);
    if (S_ISREG(st.st_mode)) {
      h.type = '0';
      h.size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      h.type = '5';
    } else if (S_ISLNK(st.st_mode)) {
      h.type = '2';
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      h.type = S_ISCHR(st.st_mode) ? '3' : '4';
      h.devmajor = major(st.st_rdev);
      h.devminor = minor(st.st_rdev);
    } else if (S_ISFIFO(st.st_mode)) {
      h.type = '6';
    } else {
      // The exception ends the whole walk, not just this entry.
      throw Error(Kind::kUnsupported, fmt::format("archive/tar: sockets not supported: {}", shown));
    }

    // Open before writing the header, so that what is opened is what the
    // header describes: O_NOFOLLOW and the inode check refuse an entry
    // swapped for a link (or anything else) after it was looked at.
    UniqueFd fd;
    if (h.type == '0' || h.type == '5') {
      // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place; the check
      // below then refuses it.
      int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (h.type == '5' ? O_DIRECTORY : O_NONBLOCK);
      fd.Reset(::openat(dir_fd, path.c_str(), flags));
      if (fd.Get() < 0) ThrowErrno("open", shown, errno);
      struct stat now {};
      if (::fstat(fd.Get(), &now) != 0) ThrowErrno("stat", shown, errno);
      // Inode numbers are unique only within one device, so both are compared.
      if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        throw Error(Kind::kConflict, fmt::format("open {}: changed during the walk", shown));
      }
    }

    WriteHeader(out_, h);
    // The hook runs between header and content, when the size is already fixed in the archive but
    // nothing has been read yet.
    if (hook_) hook_(name);

    if (h.type == '0') {
      CopyExactly(fd.Get(), h.size, shown);
    } else if (h.type == '5') {
      // The names are collected before the descent. Each folder keeps its descriptor open while
      // its children are added, so a walk holds one per level of depth.
      for (const std::string& child : List(fd.Get(), shown)) {
        Add(fd.Get(), child, shown + "/" + child, name + "/" + child);
      }
    }
  }

 private:
  void CopyExactly(int fd, std::uint64_t size, const std::string& shown) {
    std::array<char, 65536> buf;
    std::uint64_t left = size;
    while (left > 0) {
      // Never asks for more than the header announced: bytes appended since are left out, and a
      // file that has shrunk ends in the conflict below, as the next header would otherwise be
      // misplaced.
      ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
      if (n < 0) {
        if (errno == EINTR) continue;
        ThrowErrno("read", shown, errno);
      }
      if (n == 0) throw Error(Kind::kConflict, fmt::format("copy {}: unexpected EOF", shown));
      out_.Write(buf.data(), static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
    }
    WritePadding(out_, size);
  }

  static std::vector<std::string> List(int dir_fd, const std::string& shown) {
    // closedir also closes the descriptor it was given, and the caller still needs its own to open
    // the children.
    int dup_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup_fd < 0) ThrowErrno("open", shown, errno);
    DIR* dir = ::fdopendir(dup_fd);
    if (dir == nullptr) {
      int err = errno;
      ::close(dup_fd);
      ThrowErrno("open", shown, err);
    }
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on an error; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      dirent* e = ::readdir(dir);
      if (e == nullptr) {
        int err = errno;
        ::closedir(dir);
        if (err != 0) ThrowErrno("readdirent", shown, err);
        break;
      }
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    // Sorting makes the order of entries independent of the file system.
    std::sort(names.begin(), names.end());
    return names;
  }

  Output& out_;
  const std::function<void(const std::string&)>& hook_;
  Names names_;
};

// The last path component of `source`, ignoring trailing slashes.
std::string BaseName(const std::string& source) {
  // "/srv/data//" gives "data", and "/" gives an empty name.
  std::string s = source;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

}  // namespace

Option GzipWriter() {
  return [](WriterOptions& o) { o.gzip = true; };
}

void Tar(const std::string& target, const std::string& source, const std::vector<Option>& options) {
  detail::TarWithHook(target, source, options, nullptr);
}

namespace detail {

void TarWithHook(const std::string& target, const std::string& source, const std::vector<Option>& options,
                 const std::function<void(const std::string& name)>& after_header) {
  WriterOptions opts;
  for (const auto& o : options) {
    if (o) o(opts);
  }
  // Checked before the open, which truncates: a wrong extension leaves an existing target
  // untouched.
  if (opts.gzip) {
    if (!target.ends_with(".tar.gz") && !target.ends_with(".tgz")) {
      throw Error(Kind::kInvalid, fmt::format("{}; must be .tar.gz or .tgz", kErrIncorrectExtension),
                  std::string(kErrIncorrectExtension));
    }
  } else if (!target.ends_with(".tar")) {
    throw Error(Kind::kInvalid, fmt::format("{}; must be .tar", kErrIncorrectExtension),
                std::string(kErrIncorrectExtension));
  }

  UniqueFd file(::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.Get() < 0) ThrowErrno("open", target, errno);

  std::optional<Error> failure;
  {
    // The inner block destroys the compressor before the descriptor is closed below.
    Output out(file.Get(), opts.gzip, target);
    try {
      Walker walker(out, after_header);
      std::string base = BaseName(source);
      // Names in the archive start at the source's own folder: "/srv/data" is stored as "/data"
      // and a file x in it as "/data/x".
      std::string root_name = base == "/" ? "/" : "/" + base;
      walker.Add(AT_FDCWD, source, source, root_name);
    } catch (const Error& e) {
      failure = e;
    } catch (const std::exception& e) {
      failure = Error(Kind::kInternal, e.what());
    }
    // End the archive and the compressed stream whether or not the walk
    // failed, so that what was written can still be read.
    try {
      // Two zero blocks mark the end of a tar archive.
      static const std::array<char, 2 * kBlock> kEnd{};
      out.Write(kEnd.data(), kEnd.size());
      out.Finish();
    } catch (const Error& e) {
      // The first failure is the one reported; a later one is usually just its consequence.
      if (!failure) failure = e;
    }
  }
  // Closed by hand because a destructor could not report a failed close, and some file systems
  // report a lost write only then.
  int fd = file.Release();
  if (::close(fd) != 0 && !failure) failure = Error(Kind::kInternal, fmt::format("close {}: {}", target, std::strerror(errno)));
  if (failure) throw *failure;
}

}  // namespace detail

}  // namespace vask::archive
