#include "formatlib/ounzip.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/oinputstream.h"
#include "corelib/ologger.h"
#include "platformlib/ofileinfo.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/ofileoutputstream.h"

namespace {

constexpr const char* kOperation = "OUnZip::extractAll";
constexpr uint32_t kCopyBlock = 0x40000;
constexpr uLong kNameBuffer = 512;
constexpr int kCrcBlock = 0xFFFF;
constexpr uLong kUnixHost = 3;

void appendError(OString* errors, const std::unique_ptr<OString>& line) {
  if (errors == nullptr || !line) return;
  errors->append(line.get());
  errors->appendNarrow("\r\n");
}

// Entry names come from outside: '\' and '/' both separate, and the name must
// be a relative path of real components so that it stays inside the folder.
// A trailing separator marks a folder entry.
bool normaliseEntryName(std::string name, std::string* relative, bool* isFolder) {
  std::replace(name.begin(), name.end(), '\\', '/');
  *isFolder = !name.empty() && name.back() == '/';
  if (*isFolder) name.pop_back();
  if (name.empty() || name.front() == '/') return false;
  if (name.find(':') != std::string::npos || name.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view part(name.data() + start, (slash == std::string::npos ? name.size() : slash) - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  *relative = std::move(name);
  return true;
}

// Programs packed on Unix keep their execute permission. Nothing else is
// taken over: the files belong to the service and stay unwritable by others.
void restoreExecutable(const unz_file_info64& info, int descriptor) {
  if ((info.version >> 8) != kUnixHost) return;
  uint32_t mode = static_cast<uint32_t>(info.external_fa >> 16);
  uint32_t type = mode & 0170000;
  if (type != 0 && type != 0100000) return;
  if ((mode & 0111) != 0) OFileInfo::setPermissions(descriptor, 0755);
}

// minizip refuses an archive without entries, which is nothing but the
// end-of-central-directory record (22 bytes, zero counts) and its comment.
bool isEmptyArchive(const OString* path) {
  auto in = OFileInputStream::open(path);
  if (!in || in->size() < 22 || in->size() > 22 + 0xFFFF) return false;
  uint8_t record[22];
  if (in->read(record, 22) != 22) return false;
  static const uint8_t kSignature[4] = {'P', 'K', 5, 6};
  if (!std::equal(kSignature, kSignature + 4, record)) return false;
  if (!std::all_of(record + 4, record + 20, [](uint8_t b) { return b == 0; })) return false;
  return in->size() == 22u + (record[20] | (record[21] << 8));
}

}  // namespace

std::unique_ptr<OUnZip> OUnZip::open(const OString* path) {
  if (path == nullptr || !OFileManager::doesFileExist(path)) return nullptr;
  std::string narrow = path->narrow();
  unzFile zip = unzOpen64(narrow.c_str());
  if (zip == nullptr) return isEmptyArchive(path) ? std::unique_ptr<OUnZip>(new OUnZip(nullptr, 0)) : nullptr;
  unz_global_info64 global;
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
    unzClose(zip);
    return nullptr;
  }
  return std::unique_ptr<OUnZip>(new OUnZip(zip, static_cast<uint32_t>(global.number_entry)));
}

OUnZip::~OUnZip() {
  if (handle_ != nullptr) unzClose(handle_);
}

bool OUnZip::extractAll(const OString* destinationFolder, const OString* archivePath, OString* errors,
                        uint64_t* entriesDone, const StopTest& stopped) {
  if (destinationFolder == nullptr || archivePath == nullptr) return false;
  auto zip = open(archivePath);
  if (!zip) {
    OLOG_AT(nullptr, kOperation, "Unable to open zip archive: %s", archivePath);
    appendError(errors, OString::format("Unable to open zip archive: %s", archivePath));
    return false;
  }
  if (zip->entryCount_ > 0) unzGoToFirstFile(zip->handle_);
  std::vector<uint8_t> buffer(kCopyBlock);
  for (uint32_t i = 0; i < zip->entryCount_;) {
    if (!zip->extractEntry(destinationFolder, errors, buffer.data(), kCopyBlock, stopped)) return false;
    ++i;
    if (i < zip->entryCount_) {
      int rc = unzGoToNextFile(zip->handle_);
      if (rc != UNZ_OK) {
        appendError(errors, OString::format("unzGoToNextFile error %d", rc));
        return false;
      }
    }
    if (entriesDone != nullptr) ++*entriesDone;
  }
  // One line per archive: a durable line per entry would cost more than small entries do.
  OLOG_AT(nullptr, kOperation, "OUnZip: Extracted %d entries of %s into %s", static_cast<int32_t>(zip->entryCount_),
          archivePath, destinationFolder);
  return true;
}

bool OUnZip::extractEntry(const OString* destinationFolder, OString* errors, uint8_t* buffer, uint32_t bufferSize,
                          const StopTest& stopped) {
  unz_file_info64 info;
  char rawName[kNameBuffer];
  int rc = unzGetCurrentFileInfo64(handle_, &info, rawName, kNameBuffer, nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) {
    appendError(errors, OString::format("unzGetCurrentFileInfo error %d", rc));
    return false;
  }
  std::string name(rawName, std::min<uLong>(info.size_filename, kNameBuffer - 1));

  std::string relative;
  bool isFolder = false;
  if (!normaliseEntryName(name, &relative, &isFolder)) {
    OString shown{std::string_view(name)};
    OLOG_AT(nullptr, kOperation, "OUnZip: Refusing entry outside the destination folder %s", &shown);
    appendError(errors, OString::format("OUnZip entry name refused: %s", &shown));
    return false;
  }

  rc = unzOpenCurrentFile(handle_);
  if (rc != UNZ_OK) {
    unzCloseCurrentFile(handle_);
    appendError(errors, OString::format("unzOpenCurrentFile error %d", rc));
    return false;
  }

  OString path(*destinationFolder);
  if (!path.endsWithChar(u'/')) path.appendChar(u'/');
  path.appendNarrow(relative);

  if (isFolder) {
    OFileManager::createFolders(&path);
    unzCloseCurrentFile(handle_);
    return true;
  }

  size_t lastSlash = relative.rfind('/');
  if (lastSlash != std::string::npos) {
    // Archives need not list the folders of their files.
    OString parent(*destinationFolder);
    if (!parent.endsWithChar(u'/')) parent.appendChar(u'/');
    parent.appendNarrow(std::string_view(relative).substr(0, lastSlash));
    OFileManager::createFolders(&parent);
  }
  // Not written through: a disk flush per small entry costs more than the whole extraction.
  auto out = OFileOutputStream::create(&path, false);
  if (!out) {
    OLOG_AT(nullptr, kOperation, "OUnZip: Unable to open writeable stream for file %s", &path);
    appendError(errors, OString::format("OUnZip writeable stream failed for %s", &path));
    unzCloseCurrentFile(handle_);
    return false;
  }

  std::unique_ptr<OString> failure;
  uint64_t copied = 0;
  for (;;) {
    // A stop must not wait for the rest of an entry that may be gigabytes.
    if (stopped && stopped()) {
      failure = OString::format("OUnZip stopped while extracting %s", &path);
      break;
    }
    int n = unzReadCurrentFile(handle_, buffer, bufferSize);
    if (n < 0) {
      failure = OString::format("unzReadCurrentFile error %d for %s", n, &path);
      break;
    }
    if (n == 0) break;
    if (out->write(buffer, n) != n) {
      failure = OString::format("OUnZip write failed for %s", &path);
      break;
    }
    copied += static_cast<uint64_t>(n);
  }
  // A deflate stream that ends early reads as a clean end; only the size shows it.
  if (!failure && copied != info.uncompressed_size) {
    failure = OString::format("OUnZip entry truncated: %s", &path);
  }
  if (!failure) restoreExecutable(info, out->descriptor());
  out.reset();
  rc = unzCloseCurrentFile(handle_);
  if (!failure && rc != UNZ_OK) failure = OString::format("unzCloseCurrentFile error %d for %s", rc, &path);
  if (failure) {
    OLOG_AT(nullptr, kOperation, "OUnZip: %s", failure);
    appendError(errors, failure);
    OFileManager::deleteFile(&path);
    return false;
  }
  return true;
}

uint32_t OUnZip::computeCrc32(OInputStream* stream) {
  if (stream == nullptr) return 0;
  std::vector<uint8_t> block(kCrcBlock);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    int n = stream->read(block.data(), kCrcBlock);
    if (n <= 0) break;
    crc = crc32(crc, block.data(), static_cast<uInt>(n));
  }
  return static_cast<uint32_t>(crc);
}
