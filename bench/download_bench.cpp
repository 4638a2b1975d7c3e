// download-bench URL FILE RANGES: downloads URL into FILE with RANGES byte
// ranges through OFileDownload and prints "bytes=<n> seconds=<s> MBps=<r>".
// Exits 0 only when the download completed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "networklib/ofiledownload.h"
#include "networklib/onetworktools.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s URL FILE RANGES\n", argv[0]);
    return 2;
  }
  int ranges = atoi(argv[3]);
  if (ranges < 1 || !ONetworkTools::initialise()) return 2;
  OString url{std::string_view(argv[1])};
  OString file{std::string_view(argv[2])};
  auto started = std::chrono::steady_clock::now();
  auto download = OFileDownload::create(&url, &file, nullptr, static_cast<uint32_t>(ranges), 1);
  if (!download) return 1;
  download->join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  bool complete = download->getState() == FILE_DOWNLOAD_COMPLETE;
  unsigned long long bytes = complete ? download->getTotalSize() : download->getDownloadedBytes();
  printf("bytes=%llu seconds=%.6f MBps=%.1f\n", bytes, seconds, seconds > 0 ? bytes / seconds / 1e6 : 0.0);
  return complete ? 0 : 1;
}
