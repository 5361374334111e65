// sundrel-repocheck DIR [--read-data] [--key-file FILE] [--stats]
//
// Audits a backup repository without changing it. Exit status 0 only when no
// error was found; warnings alone do not fail.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/protect/repository/v2/check.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: sundrel-repocheck DIR [--read-data] [--key-file FILE] [--stats]\n");
  return 2;
}

bool LoadKey(const std::string& path, std::string& key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  key = sundrel::protect::repository::v2::KeyFromFileText(raw);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sundrel::protect::repository::v2;
  std::string dir;
  CheckOptions opts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--read-data") {
      opts.read_data = true;
    } else if (a == "--stats") {
      opts.stats = true;
    } else if (a == "--key-file" && i + 1 < argc) {
      std::string key;
      if (!LoadKey(argv[++i], key)) {
        std::fprintf(stderr, "cannot read key file\n");
        return 2;
      }
      try {
        opts.encryptor = NewEncryptorWithKey(key);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "key file: %s\n", e.what());
        return 2;
      }
    } else if (!a.empty() && a[0] != '-' && dir.empty()) {
      dir = a;
    } else {
      return Usage();
    }
  }
  if (dir.empty()) return Usage();
  auto rep = CheckRepository(dir, opts);
  for (const auto& w : rep.warnings) std::printf("warning: %s\n", w.c_str());
  for (const auto& e : rep.errors) std::printf("error: %s\n", e.c_str());
  if (opts.stats) {
    std::printf("logical bytes: %llu\nunique chunks: %llu\nplain bytes: %llu\nstored bytes: %llu\n",
                static_cast<unsigned long long>(rep.stats.logical_bytes),
                static_cast<unsigned long long>(rep.stats.unique_chunks),
                static_cast<unsigned long long>(rep.stats.plain_bytes),
                static_cast<unsigned long long>(rep.stats.stored_bytes));
  }
  std::printf("%zu errors, %zu warnings\n", rep.errors.size(), rep.warnings.size());
  return rep.errors.empty() ? 0 : 1;
}
