// download-bench URL FILE RANGES: downloads URL into FILE with RANGES byte
// ranges through OFileDownload and prints "bytes=<n> seconds=<s> MBps=<r>
// cpu=<s> csw=<n>": the process's CPU seconds (user and system) and context
// switches (voluntary and not) for the download.
// Exits 0 only when the download completed.
#include <sys/resource.h>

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
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto started = std::chrono::steady_clock::now();
  auto download = OFileDownload::create(&url, &file, nullptr, static_cast<uint32_t>(ranges), 1);
  if (!download) return 1;
  download->join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto secondsOf = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  double cpu = secondsOf(after.ru_utime) - secondsOf(before.ru_utime) + secondsOf(after.ru_stime) -
               secondsOf(before.ru_stime);
  long switches = after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw - before.ru_nivcsw;
  bool complete = download->getState() == FILE_DOWNLOAD_COMPLETE;
  unsigned long long bytes = complete ? download->getTotalSize() : download->getDownloadedBytes();
  printf("bytes=%llu seconds=%.6f MBps=%.1f cpu=%.3f csw=%ld\n", bytes, seconds,
         seconds > 0 ? bytes / seconds / 1e6 : 0.0, cpu, switches);
  return complete ? 0 : 1;
}
