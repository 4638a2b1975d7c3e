// A game manifest from a channel server, read as the download reads a
// fetched one, up to the list of files it would fetch and the installers it
// would cache: every file must land inside the download folder. The path
// rules themselves get the raw input too, and the manifest's read of its file
// list an element at a time must agree with the whole parse of the text.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corelib/opathrules.h"
#include "formatlib/ojson.h"
#include "fuzz/fuzzsupport.h"
#include "manifestdownloaderlib/ofileinstaller.h"
#include "manifestdownloaderlib/ogamemanifestdownload.h"
#include "manifestdownloaderlib/oinstallercache.h"

using namespace ManifestDownloaderLib;

namespace {

std::string gDownloads;  // <root>/downloads/
std::string gInstall;

// A relative path that the rules let through: no empty, "." or ".." component, not absolute.
void checkRelative(const OString& path) {
  std::string text = path.narrow();
  if (text.empty() || text.front() == '/') fuzz::fail("an absolute or empty relative path");
  if (text.find('\\') != std::string::npos) fuzz::fail("a '\\' left in a normalised path");
  size_t start = 0;
  for (;;) {
    size_t end = text.find('/', start);
    std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") fuzz::fail("a path component that leaves its folder");
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

void checkPathRules(const OString& input) {
  if (auto relative = OPathRules::normaliseRelativePath(&input)) checkRelative(*relative);
  if (OPathRules::isSafeComponent(&input)) {
    std::string text = input.narrow();
    if (text.empty() || text == "." || text == ".." || text.find_first_of("/\\") != std::string::npos) {
      fuzz::fail("an unsafe component passed");
    }
  }
}

// The split read against the whole parse: the same verdict, the same elements
// in order after their count, the same rest.
void checkSplit(const std::string& bytes) {
  std::unique_ptr<OString> wholeWhy, splitWhy;
  auto whole = OJSon::parseBounded(bytes, 16 << 20, &wholeWhy);
  std::string work = bytes;
  std::vector<std::string> seen;
  std::optional<uint64_t> told;
  OJSonArrayVisitor visitor{[&](uint64_t count) {
                              if (told) fuzz::fail("the count told twice");
                              told = count;
                            },
                            [&](uint32_t index, const OJSonNode& element) {
                              if (!told || index != seen.size()) fuzz::fail("an element out of order");
                              seen.push_back(element.compactText());
                            }};
  auto split = OJSon::parseSplit(&work, 16 << 20, &splitWhy, "install", "paths", visitor);
  if ((wholeWhy == nullptr) != (splitWhy == nullptr)) fuzz::fail("refused by one read only");
  if ((whole == nullptr) != (split == nullptr)) fuzz::fail("parsed by one read only");
  if (!whole) return;
  OJSonNode paths = whole->root().member("install").member("paths");
  if (told != (paths.isArray() ? std::optional<uint64_t>(paths.size()) : std::nullopt)) fuzz::fail("a wrong count");
  for (uint32_t i = 0; i < paths.size() && paths.isArray(); ++i) {
    if (i >= seen.size() || seen[i] != paths.at(i).compactText()) fuzz::fail("an element differs");
  }
  if (paths.isArray()) {
    OString install("install"), list("paths");
    if (!whole->selectKey(&install)) fuzz::fail("install");
    whole->createArray(&list);
  }
  if (split->styledText() != whole->styledText()) fuzz::fail("the rest differs");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = fuzz::makeRoot();
  gDownloads = root + "/downloads/";
  gInstall = root + "/install";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OString input = fuzz::text(data, size);
  checkPathRules(input);

  static constexpr OString kUrl{u"https://files.kelo.example/games/one/kelo-manifest.json"};
  OString downloads(gDownloads.c_str());
  OString install(gInstall.c_str());
  auto download = OGameManifestDownload::create(&kUrl, &downloads, &install, 2, OThread::make<OFileInstaller>(),
                                                nullptr);
  if (!download) fuzz::fail("create");
  std::string bytes(reinterpret_cast<const char*>(data), size);
  checkSplit(bytes);
  if (!download->takeManifest(bytes)) return 0;
  for (const auto& entry : *download->fileEntries()) {
    std::string destination = entry->destination().narrow();
    if (destination.compare(0, gDownloads.size(), gDownloads) != 0) fuzz::fail("a file outside the download folder");
    checkRelative(OString(std::string_view(destination).substr(gDownloads.size())));
  }
  // Where each installer would be cached (the cache refuses the names that leave its folder).
  for (const auto& command : *download->installCommands()) OInstallerCache::getCacheName(&command->path);
  return 0;
}
