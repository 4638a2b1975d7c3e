// Any bytes as a zip archive, extracted into a folder of its own: whatever
// the entries say, nothing may appear outside that folder, and no link inside
// it; an extraction that fails leaves the folder as empty as it found it.
#include <filesystem>
#include <fstream>
#include <string>

#include "formatlib/ounzip.h"
#include "fuzz/fuzzsupport.h"

namespace fs = std::filesystem;

namespace {

std::string gArchive;  // <root>/box/archive.zip
std::string gBox;      // <root>/box: holds the archive and the destination only
std::string gOut;      // <root>/box/out

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& root = fuzz::makeRoot();
  gBox = root + "/box";
  gArchive = gBox + "/archive.zip";
  gOut = gBox + "/out";
  fs::create_directories(gBox);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream archive(gArchive, std::ios::binary | std::ios::trunc);
    archive.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::create_directories(gOut);
  OString destination(gOut.c_str());
  OString archivePath(gArchive.c_str());
  if (auto zip = OUnZip::open(&archivePath)) zip->getEntryCount();
  OString errors;
  uint64_t done = 0;
  bool extracted = OUnZip::extractAll(&destination, &archivePath, &errors, &done);

  for (const auto& entry : fs::directory_iterator(gBox)) {
    if (entry.path() != gArchive && entry.path() != gOut) fuzz::fail("an entry was written outside its folder");
  }
  for (const auto& entry : fs::directory_iterator(fuzz::rootPath())) {
    if (entry.path() != gBox) fuzz::fail("an entry was written outside its folder");
  }
  std::error_code ec;
  if (!extracted && !fs::is_empty(gOut, ec)) fuzz::fail("a failed extraction left what it wrote");
  for (auto it = fs::recursive_directory_iterator(gOut, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_symlink()) fuzz::fail("extraction made a symbolic link");
  }
  fs::remove_all(gOut, ec);
  return 0;
}
