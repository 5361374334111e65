#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vask/archive/errors.h"

namespace vask::archive {

struct WriterOptions {
  bool gzip = false;
};
using Option = std::function<void(WriterOptions&)>;

// Compress the archive with gzip (default level).
Option GzipWriter();

// Packs the tree at `source` into the tar file `target` (".tar", or with
// GzipWriter ".tar.gz"/".tgz"). Entries come in walk order: the directory
// itself, then its entries in byte order, depth first; names are "/" plus the
// path from the source's parent ("/etc", "/etc/ca.pem"), directories without
// a trailing "/". Symbolic links are stored as links with an empty target and
// never followed; only regular files are opened, and each contributes
// exactly the size seen when its header was made. The first failure stops
// the walk and is thrown (vask::errors::Error); what was written so far stays
// at `target`. A refused target name creates nothing.
void Tar(const std::string& target, const std::string& source, const std::vector<Option>& options = {});

namespace detail {
// Tar with a callback run after each header is written (tests use it to
// change a file between its header and its data).
void TarWithHook(const std::string& target, const std::string& source, const std::vector<Option>& options,
                 const std::function<void(const std::string& name)>& after_header);
}  // namespace detail

}  // namespace vask::archive
