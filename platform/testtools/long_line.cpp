// testtool-long-line BYTES [--stderr] [--exit N]: prints one line of BYTES
// characters (more than the 64 KiB a line reader may hold by default),
// then "end", on standard output or standard error, and exits with N (0).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool Number(const char* text, long max, long* out) {
  char* end = nullptr;
  long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 0 || n > max) return false;
  *out = n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long bytes = 0;
  long exit_code = 0;
  bool to_stderr = false;
  bool ok = argc >= 2 && Number(argv[1], 64L << 20, &bytes);
  for (int i = 2; ok && i < argc; ++i) {
    if (std::strcmp(argv[i], "--stderr") == 0) {
      to_stderr = true;
    } else if (std::strcmp(argv[i], "--exit") == 0 && i + 1 < argc) {
      ok = Number(argv[++i], 255, &exit_code);
    } else {
      ok = false;
    }
  }
  if (!ok) {
    std::fprintf(stderr, "usage: testtool-long-line BYTES (up to 64 MiB) [--stderr] [--exit N]\n");
    return 2;
  }
  std::FILE* out = to_stderr ? stderr : stdout;
  std::string line(static_cast<std::size_t>(bytes), 'x');
  line += "\nend\n";
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) return 1;
  return static_cast<int>(exit_code);
}
