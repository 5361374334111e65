#pragma once

// What the archive writer needs of an archive format (zip, the tar family):
// entries go in one by one and the archive comes out of an Output. The
// format writers of the file browser's downloads stand behind this interface
// and build on NewZipWriter and NewTarWriter, which live with the
// foundation's archive code.

#include "vask/archive/format.h"

namespace sundrel::archive {

using vask::archive::Content;
using vask::archive::Entry;
using vask::archive::FileInfo;
using vask::archive::FormatWriter;
using vask::archive::NewTarWriter;
using vask::archive::NewZipWriter;
using vask::archive::Output;
using vask::archive::ZipSettings;

}  // namespace sundrel::archive
