// The tus server over a minimal disk store, on a loopback port: the
// component's own cost for bench/tus_vs_tus_server.sh. Bytes go from the
// streamed request body straight into the upload's file.
//   tus_file_server <port> <folder>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "pkg/osext/osext.h"
#include "pkg/tus/tus.h"
#include "vask/errors/error.h"
#include "vask/http/server/server.h"

namespace {

using sundrel::tus::FileInfo;

class DiskStore;

// Carries only an id and a reference to the store, so a new object per lookup sees the same
// upload. The store must outlive it.
class DiskUpload : public sundrel::tus::Upload {
 public:
  DiskUpload(DiskStore& s, std::string id) : s_(s), id_(std::move(id)) {}
  FileInfo GetInfo(const vask::ctx::Context&) override;
  std::int64_t WriteChunk(const vask::ctx::Context&, std::int64_t, sundrel::tus::Reader& body,
                          std::int64_t& written) override;
  // Nothing is left to do here, since WriteChunk puts the bytes straight into the upload's one
  // file.
  void FinishUpload(const vask::ctx::Context&) override {}
  void Terminate(const vask::ctx::Context&) override;

 private:
  DiskStore& s_;
  std::string id_;
};

class DiskStore : public sundrel::tus::DataStore {
 public:
  explicit DiskStore(std::string dir) : dir_(std::move(dir)) {}
  std::shared_ptr<sundrel::tus::Upload> NewUpload(const vask::ctx::Context&, FileInfo info) override {
    std::lock_guard lock(mu_);
    // Ids count from 1 in each process, so a reused folder may already hold 1.bin; O_TRUNC below
    // empties it, or its old size would be reported as the new upload's offset.
    info.id = std::to_string(++next_);
    // The file has to exist from here on, because WriteChunk opens it without O_CREAT.
    int fd = ::open(Path(info.id).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw sundrel::osext::PathError("open", Path(info.id), errno);
    ::close(fd);
    infos_[info.id] = info;
    return std::make_shared<DiskUpload>(*this, info.id);
  }
  std::shared_ptr<sundrel::tus::Upload> GetUpload(const vask::ctx::Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    if (!infos_.count(id)) throw vask::errors::NotFound("upload not found", std::string(sundrel::tus::kErrUploadNotFound));
    return std::make_shared<DiskUpload>(*this, id);
  }
  std::string Path(const std::string& id) const { return dir_ + "/" + id + ".bin"; }

  // Guards next_ and infos_. WriteChunk doesn't take it, so a long transfer doesn't hold up other
  // uploads.
  std::mutex mu_;
  std::string dir_;
  int next_ = 0;
  std::map<std::string, FileInfo> infos_;
};

FileInfo DiskUpload::GetInfo(const vask::ctx::Context&) {
  std::lock_guard lock(s_.mu_);
  auto info = s_.infos_.at(id_);
  struct stat st {};
  // The offset comes from the file's size, not from infos_, which WriteChunk never updates: after
  // 3 MiB have been appended it is 3145728.
  if (::stat(s_.Path(id_).c_str(), &st) == 0) info.offset = st.st_size;
  return info;
}

// Ignores the offset argument and appends, so bytes land at the file's end, the same place GetInfo
// reports as the offset.
std::int64_t DiskUpload::WriteChunk(const vask::ctx::Context&, std::int64_t, sundrel::tus::Reader& body,
                                    std::int64_t& written) {
  int fd = ::open(s_.Path(id_).c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) throw sundrel::osext::PathError("open", s_.Path(id_), errno);
  std::string buf(1 << 20, '\0');
  while (std::size_t n = body.Read(buf.data(), buf.size())) {
    // write may take fewer bytes than asked: with n = 1048576 and w = 4096, the next call starts
    // at byte 4096.
    for (std::size_t done = 0; done < n;) {
      ssize_t w = ::write(fd, buf.data() + done, n - done);
      if (w < 0) {
        ::close(fd);
        throw sundrel::osext::PathError("write", s_.Path(id_), errno);
      }
      done += static_cast<std::size_t>(w);
      // Counted after each write, so the caller's variable holds the bytes already stored even if
      // a later write throws.
      written += w;
    }
  }
  ::close(fd);
  return written;
}

void DiskUpload::Terminate(const vask::ctx::Context&) {
  std::lock_guard lock(s_.mu_);
  ::unlink(s_.Path(id_).c_str());
  s_.infos_.erase(id_);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <port> <folder>\n", argv[0]);
    return 2;
  }
  auto store = std::make_shared<DiskStore>(argv[2]);
  sundrel::tus::Handler tus({.base_path = "/files", .store = store});
  vask::http::server::ServerOptions o;
  o.port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  o.stream_body = [](const vask::http::server::Request& h) { return h.method == "PATCH" || h.method == "POST"; };
  // The handler refers to tus by reference; declared after it, the server is destroyed first.
  vask::http::server::Server server(o, [&](vask::http::server::ResponseWriter& w, vask::http::server::Request& r) {
    if (r.method == "POST") return tus.PostFile(w, r);
    if (r.method == "HEAD") return tus.HeadFile(w, r);
    if (r.method == "PATCH") return tus.PatchFile(w, r);
    if (r.method == "DELETE") return tus.DelFile(w, r);
    w.WriteHeader(405);
  });
  server.Start();
  std::printf("listening on %u\n", server.Port());
  // Stdout is fully buffered when it isn't a terminal, so without the flush the line could stay
  // unseen while main waits below.
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
