/*
 * Connects upload sources and in-memory strings with the stream interface of the object storage.
 * An upload source is wrapped in a seekable stream buffer for the length of one upload, so the
 * storage can find its size and go back to the start. Small objects are read into a string under a
 * size limit and written from one. Exceptions pass through to the caller.
 */
#include "internal/protect/m365backup/cloud/objects.h"

#include <sstream>
#include <streambuf>
#include <vector>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::cloud {

namespace {

// An input stream over an upload source, seekable as the storage needs it
// (to the end for the size, back to the start).
class SourceBuf : public std::streambuf {
 public:
  // The empty get area sends the first read to underflow. The buffer holds 65536 bytes, and the
  // source must outlive it.
  explicit SourceBuf(onedrive::UploadSource& src) : src_(src), buf_(1 << 16) { setg(buf_.data(), buf_.data(), buf_.data()); }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const std::size_t n = src_.Read(buf_.data(), buf_.size());
    pos_ += static_cast<std::int64_t>(n);
    setg(buf_.data(), buf_.data(), buf_.data() + n);
    if (n == 0) return traits_type::eof();
    return traits_type::to_int_type(*gptr());
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    // pos_ is where the source stands, which is the end of the buffered bytes; the reader is
    // behind by what is still unread. With 65536 bytes loaded and 1000 consumed this gives 65536 -
    // 64536 = 1000.
    const std::int64_t cur = pos_ - static_cast<std::int64_t>(egptr() - gptr());
    // A plain position query is answered without a seek, so the buffered bytes stay usable.
    if (dir == std::ios_base::cur && off == 0) return pos_type(cur);
    std::int64_t target = 0;
    if (dir == std::ios_base::beg) {
      target = src_.Seek(off, onedrive::UploadSource::kStart);
    } else if (dir == std::ios_base::end) {
      target = src_.Seek(off, onedrive::UploadSource::kEnd);
    } else {
      // A relative move counts from the reader's position, so it is made absolute first; the
      // source itself may stand further on.
      target = src_.Seek(cur + off, onedrive::UploadSource::kStart);
    }
    pos_ = target;
    // The buffered bytes belong to the old position; emptying the get area makes the next read
    // load from the new one.
    setg(buf_.data(), buf_.data(), buf_.data());
    return pos_type(target);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }

 private:
  onedrive::UploadSource& src_;
  std::vector<char> buf_;
  std::int64_t pos_ = 0;
};

}  // namespace

void ObjectStoreAdapter::Upload(const vask::ctx::Context& ctx, const std::string& key, onedrive::UploadSource& source,
                                const onedrive::ObjectMetadata* metadata) {
  SourceBuf buf(source);
  std::istream in(&buf);
  std::optional<Metadata> md;
  if (metadata != nullptr) md = *metadata;
  storage_.Upload(ctx, key, in, md);
}

void ObjectStoreAdapter::DeleteObject(const vask::ctx::Context& ctx, const std::string& key) {
  storage_.DeleteObject(ctx, key);
}

void ObjectStoreAdapter::CopyObject(const vask::ctx::Context& ctx, const std::string& src, const std::string& dst) {
  storage_.CopyObject(ctx, src, dst);
}

void ObjectStoreAdapter::ListPrefixWithMetadata(const vask::ctx::Context& ctx, const std::string& prefix,
                                                const std::function<void(const onedrive::CloudObject&)>& callback) {
  storage_.ListPrefixWithMetadata(ctx, prefix, [&](const ObjectInfo& o) {
    callback(onedrive::CloudObject{o.Key, o.Size, o.FileInfo, o.UploadTimestampMs});
  });
}

std::string DownloadLimited(const vask::ctx::Context& ctx, ObjectStorage& storage, const std::string& key,
                            std::size_t limit) {
  std::string out;
  storage.DownloadTo(ctx, key, [&](std::istream& in) {
    char buf[65536];
    // The last block usually comes up short and fails the stream, while gcount still tells how
    // much arrived; without the second test that tail would be lost.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      out.append(buf, static_cast<std::size_t>(in.gcount()));
      // An object of exactly the limit passes. The test follows each block, so at most one block
      // beyond the limit is held.
      if (out.size() > limit) {
        throw vask::errors::Invalid(fmt::format("object {} exceeds {} bytes", key, limit));
      }
    }
  });
  return out;
}

void UploadBytes(const vask::ctx::Context& ctx, ObjectStorage& storage, const std::string& key,
                 const std::string& bytes, const std::optional<Metadata>& metadata) {
  std::istringstream in(bytes);
  storage.Upload(ctx, key, in, metadata);
}

}  // namespace sundrel::protect::m365backup::cloud
