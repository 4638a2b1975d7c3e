// Memory a game's manifest costs once its download has taken it: writes a
// manifest of a chosen shape, then, in a fresh process, reads it as a download
// does (bounded parse, checks, file entries) and prints the growth of the
// resident set against the manifest's size, after the take and at its peak
// (the parsed tree, gone once the record is built). Then the download's file
// installer installs every file of it (one byte each, its CRC checked) and the
// peak growth while it ran is printed too. A resume is measured apart: a
// download folder as a stopped download leaves it (the kept manifest and its
// record), then, in a fresh process, both read back as a resume reads them.
//
//   manifest-memory-bench make base|entries|tiny FILE   (base: file URLs of nearly 8 KiB; entries: the most
//                                                   files the default cap allows; tiny: as many, all but the
//                                                   first bare {"path":"fN"})
//   manifest-memory-bench take FILE URL            (prints "<bytes> <entries> <growth> <ratio> <peak> <ratio>
//                                                   <install> <ratio>")
//   manifest-memory-bench keep FILE URL DIR        (DIR: a download folder holding FILE as its kept manifest, and
//                                                   its record)
//   manifest-memory-bench resume DIR URL           (prints "<bytes> <growth> <ratio> <peak> <ratio>")
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "formatlib/ojson.h"
#include "manifestdownloaderlib/ofileinstaller.h"
#include "manifestdownloaderlib/ogamemanifestdownload.h"
#include "manifestdownloaderlib/oinstallercache.h"
#include "manifestdownloaderlib/omanifestrecord.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/othread.h"

namespace {

// A figure of /proc/self/status in bytes: "VmRSS:" now, "VmHWM:" the peak.
long statusBytes(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t length = std::string(name).size();
  while (std::getline(status, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + length) * 1024;
  }
  return 0;
}
long rssBytes() { return statusBytes("VmRSS:"); }
// From here on "VmHWM:" is the peak since now.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Each file holds this one byte; its CRC-32 is the manifest's "crc".
constexpr char kFileByte = 'a';
constexpr const char* kFileCrc = "0xe8b7be43";

int make(const std::string& shape, const std::string& file) {
  std::ofstream out(file);
  // Short paths below the base: each entry small, so that the entries, not their text, are what costs.
  size_t count = shape == "base" ? 15000 : 100000;
  out << "{\"install\":{\"paths\":[";
  for (size_t i = 0; i < count; ++i) {
    out << (i ? "," : "") << "{\"path\":\"f" << i << "\"";
    // tiny: only the first element whole, the others bare paths (the smallest entries a manifest can list).
    if (shape != "tiny" || i == 0) out << ",\"actions\":[\"copy\"],\"crc\":\"" << kFileCrc << "\",\"size\":1";
    out << "}";
  }
  out << "]},\"attributes\":{\"launch\":\"f0\"}}";
  return out ? 0 : 1;
}

int take(const std::string& file, const std::string& url) {
  OString path{std::string_view(file)};
  char folder[] = "/tmp/manifest-memory-XXXXXX";
  if (mkdtemp(folder) == nullptr) return 1;
  std::string base(folder);
  OString downloads{std::string_view(base + "/temp")}, install{std::string_view(base + "/game")};
  OString cacheFolder{std::string_view(base + "/cache")}, cacheIndex{std::string_view(base + "/cache.json")};
  OString manifestUrl{std::string_view(url)};
  ManifestDownloaderLib::OInstallerCache cache(&cacheFolder, &cacheIndex);
  uint64_t bytes = 0;
  {
    auto stream = OFileInputStream::open(&path);
    if (!stream) return 1;
    bytes = stream->size();
  }
  // The files as a download leaves them, made before the first figure: one byte each, named f0, f1, ...
  std::system(("mkdir -p '" + base + "/temp' '" + base + "/game'").c_str());
  {
    std::ifstream manifest(file);
    std::string text((std::istreambuf_iterator<char>(manifest)), std::istreambuf_iterator<char>());
    for (size_t at = text.find("\"path\":\""); at != std::string::npos; at = text.find("\"path\":\"", at + 1)) {
      size_t start = at + 8;
      std::ofstream(base + "/temp/" + text.substr(start, text.find('"', start) - start)) << kFileByte;
    }
  }
  long before = rssBytes();
  auto download = ManifestDownloaderLib::OGameManifestDownload::create(
      &manifestUrl, &downloads, &install, 1, OThread::make<ManifestDownloaderLib::OFileInstaller>(), nullptr,
      &cache);
  // The text as a fetch hands it over, read as the download reads it.
  std::string text;
  {
    std::ifstream manifest(file, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(manifest), std::istreambuf_iterator<char>());
  }
  bool taken = download && download->takeManifest(std::move(text));
  long growth = rssBytes() - before;
  long peak = statusBytes("VmHWM:") - before;
  size_t entries = download ? download->fileEntries()->size() : 0;
  // The install as a game's ends: every entry copied into the game's folder, the peak while it ran.
  long installPeak = 0;
  bool installed = false;
  if (taken) {
    auto* installer = download->installer();
    installer->setInstallFolder(&install);
    resetPeak();
    installer->setFileEntries(download->fileEntries());
    if (installer->start().ok()) {
      installer->join();
      installed = installer->getResult() == ManifestDownloaderLib::OFileInstaller::RESULT_SUCCESS &&
                  installer->getInstalled() == entries;
    }
    installPeak = statusBytes("VmHWM:") - before;
  }
  std::printf("%llu %zu %ld %.2f %ld %.2f %ld %.2f%s\n", static_cast<unsigned long long>(bytes), entries, growth,
              static_cast<double>(growth) / static_cast<double>(bytes), peak,
              static_cast<double>(peak) / static_cast<double>(bytes), installPeak,
              static_cast<double>(installPeak) / static_cast<double>(bytes),
              !taken ? " refused" : installed ? "" : " not-installed");
  download.reset();
  std::system(("rm -rf '" + base + "'").c_str());
  return taken && installed ? 0 : 1;
}

std::string readAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int keep(const std::string& file, const std::string& url, const std::string& dir) {
  OString folder{std::string_view(dir + "/")}, location{std::string_view(url)};
  ManifestDownloaderLib::OManifestRecord record;
  record.setFolder(folder);
  record.setLocation(&location);
  return record.takeFetched(readAll(file), {}) && record.save() ? 0 : 1;
}

int resume(const std::string& dir, const std::string& url) {
  OString folder{std::string_view(dir + "/")}, location{std::string_view(url)};
  uint64_t bytes =
      readAll(ManifestDownloaderLib::OManifestRecord::recordFolderOf(folder).narrow() + "kelo-manifest.json").size();
  long before = rssBytes();
  resetPeak();
  bool taken = false;
  long growth = 0;
  {
    ManifestDownloaderLib::OManifestRecord record;
    record.setFolder(folder);
    record.setLocation(&location);
    taken = record.loadKept() && record.takeKept() && record.takeRecord();
    growth = rssBytes() - before;
  }
  long peak = statusBytes("VmHWM:") - before;
  std::printf("%llu %ld %.2f %ld %.2f%s\n", static_cast<unsigned long long>(bytes), growth,
              static_cast<double>(growth) / static_cast<double>(bytes), peak,
              static_cast<double>(peak) / static_cast<double>(bytes), taken ? "" : " refused");
  return taken ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "make") return make(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "take") return take(argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "keep") return keep(argv[2], argv[3], argv[4]);
  if (argc == 4 && std::string(argv[1]) == "resume") return resume(argv[2], argv[3]);
  std::fprintf(stderr, "usage: manifest-memory-bench make base|entries|tiny FILE | take FILE URL | keep FILE URL DIR | "
                       "resume DIR URL\n");
  return 2;
}
