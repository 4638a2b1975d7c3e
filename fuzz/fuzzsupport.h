// What every fuzz target shares: a fresh TOV_ROOT for the whole run (removed
// at exit), and input bytes as 8-bit text.
#ifndef TOV_FUZZ_FUZZSUPPORT_H
#define TOV_FUZZ_FUZZSUPPORT_H

#include <signal.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "corelib/ostring.h"

namespace fuzz {

inline std::string& rootPath() {
  static std::string path;
  return path;
}

// Called from LLVMFuzzerInitialize, before any code under test runs.
inline const std::string& makeRoot() {
  char pattern[] = "/tmp/tovfuzz.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  rootPath() = pattern;
  setenv("TOV_ROOT", pattern, 1);
  signal(SIGPIPE, SIG_IGN);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(rootPath(), ec);
  });
  return rootPath();
}

inline OString text(const uint8_t* data, size_t size) {
  return OString(std::string_view(reinterpret_cast<const char*>(data), size));
}

// The characters of 8-bit text read as UTF-8, where a byte that starts no
// valid sequence stands for itself. JSON writing may escape such a byte, but
// must keep it as one character: it is neither lost nor joined to its neighbours.
inline std::u32string characters(const std::string& bytes) {
  std::u32string out;
  for (size_t i = 0; i < bytes.size();) {
    auto b = static_cast<unsigned char>(bytes[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool valid = n != 0 && i + n <= bytes.size();
    for (size_t k = 1; valid && k < n; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next >> 6) == 2;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid either.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && n > 1 && (c < kLeast[n] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)) valid = false;
    if (!valid) {
      out.push_back(b);
      ++i;
    } else {
      out.push_back(c);
      i += n;
    }
  }
  return out;
}

// A broken promise of the code under test: reported like a crash.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

}  // namespace fuzz

#endif  // TOV_FUZZ_FUZZSUPPORT_H
