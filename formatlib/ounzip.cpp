#include "formatlib/ounzip.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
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
constexpr uint64_t kWriteBehindBytes = 4 * 1024 * 1024;
constexpr uLong kNameBuffer = 512;
constexpr int kCrcBlock = 0xFFFF;
constexpr uLong kUnixHost = 3;
constexpr uint32_t kCentralRecord = 46;
constexpr uint32_t kLocalHeader = 30;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint64_t kSentinel32 = 0xFFFFFFFFu;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// ": <errno text>", so a full disk says so; empty for 0.
std::string causeOf(int err) {
  if (err == 0) return std::string();
  char buffer[256];
  return std::string(": ") + strerror_r(err, buffer, sizeof buffer);
}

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
  if (zip == nullptr) return isEmptyArchive(path) ? std::unique_ptr<OUnZip>(new OUnZip(nullptr, 0, nullptr)) : nullptr;
  unz_global_info64 global;
  auto file = OFileInputStream::open(path);
  if (!file || unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
    unzClose(zip);
    return nullptr;
  }
  return std::unique_ptr<OUnZip>(new OUnZip(zip, static_cast<uint32_t>(global.number_entry), std::move(file)));
}

OUnZip::OUnZip(void* handle, uint32_t entryCount, std::unique_ptr<OFileInputStream> file)
    : handle_(handle), entryCount_(entryCount), file_(std::move(file)) {}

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
  CopyBuffers buffers{std::vector<uint8_t>(kCopyBlock), std::vector<uint8_t>(kCopyBlock)};
  for (uint32_t i = 0; i < zip->entryCount_;) {
    if (!zip->extractEntry(destinationFolder, errors, &buffers, stopped)) return false;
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

bool OUnZip::extractEntry(const OString* destinationFolder, OString* errors, CopyBuffers* buffers,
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

  EntryData data;
  rc = locateData(&data);
  if (rc != UNZ_OK) {
    appendError(errors, OString::format("unzOpenCurrentFile error %d", rc));
    return false;
  }

  OString path(*destinationFolder);
  if (!path.endsWithChar(u'/')) path.appendChar(u'/');
  path.appendNarrow(relative);

  if (isFolder) {
    OStatus made = OFileManager::makeFolders(&path);
    if (!made) appendError(errors, OString::format("OUnZip folder failed: %S", made.message().c_str()));
    return made.ok();
  }

  size_t lastSlash = relative.rfind('/');
  if (lastSlash != std::string::npos) {
    // Archives need not list the folders of their files.
    OString parent(*destinationFolder);
    if (!parent.endsWithChar(u'/')) parent.appendChar(u'/');
    parent.appendNarrow(std::string_view(relative).substr(0, lastSlash));
    OStatus made = OFileManager::makeFolders(&parent);
    if (!made) {
      appendError(errors, OString::format("OUnZip folder failed: %S", made.message().c_str()));
      return false;
    }
  }
  // Not written through: a disk flush per small entry costs more than the whole extraction. The install's
  // one flush at its end finds the entries on their way to the disk already.
  auto out = OFileOutputStream::create(&path, false);
  if (!out) {
    std::string cause = causeOf(errno);
    OLOG_AT(nullptr, kOperation, "OUnZip: Unable to open writeable stream for file %s%S", &path, cause.c_str());
    appendError(errors, OString::format("OUnZip writeable stream failed for %s%S", &path, cause.c_str()));
    return false;
  }
  out->writeBehind(kWriteBehindBytes);

  std::unique_ptr<OString> failure = copyData(data, out.get(), buffers, &path, stopped);
  if (!failure) restoreExecutable(info, out->descriptor());
  out.reset();
  if (failure) {
    OLOG_AT(nullptr, kOperation, "OUnZip: %s", failure);
    appendError(errors, failure);
    OFileManager::deleteFile(&path);
    return false;
  }
  return true;
}

// minizip walks the directory, but the sizes and offset of an entry are read
// here from its records: Debian's minizip compares the zip64 markers with a
// 64-bit -1, so on this platform it never takes the 64-bit values and reads
// any entry over 4 GiB, or beyond 4 GiB in the archive, wrongly.
int OUnZip::locateData(EntryData* data) {
  uint64_t central = unzGetOffset64(handle_);
  uint8_t record[kCentralRecord];
  if (!file_) return UNZ_ERRNO;
  if (file_->readAt(record, kCentralRecord, central) != static_cast<int>(kCentralRecord) ||
      le32(record) != kCentralSignature) {
    return UNZ_BADZIPFILE;
  }
  data->flags = le16(record + 8);
  data->method = le16(record + 10);
  data->crc = le32(record + 16);
  data->compressed = le32(record + 20);
  data->uncompressed = le32(record + 24);
  uint16_t nameLength = le16(record + 28);
  uint16_t extraLength = le16(record + 30);
  uint64_t local = le32(record + 42);

  std::vector<uint8_t> extra(extraLength);
  if (file_->readAt(extra.data(), extraLength, central + kCentralRecord + nameLength) != extraLength) {
    return UNZ_BADZIPFILE;
  }
  // The zip64 field holds, in this order, only the values whose 32-bit field is all ones.
  for (size_t at = 0; at + 4 <= extra.size();) {
    uint16_t id = le16(&extra[at]);
    size_t size = le16(&extra[at + 2]);
    const uint8_t* field = &extra[at + 4];
    if (at + 4 + size > extra.size()) break;
    if (id == kZip64ExtraId) {
      size_t used = 0;
      for (uint64_t* value : {&data->uncompressed, &data->compressed, &local}) {
        if (*value != kSentinel32) continue;
        if (used + 8 > size) return UNZ_BADZIPFILE;
        *value = le64(field + used);
        used += 8;
      }
    }
    at += 4 + size;
  }

  if ((data->flags & 1) != 0) return UNZ_PARAMERROR;  // encrypted: we hold no password
  if (data->method != 0 && data->method != Z_DEFLATED) return UNZ_BADZIPFILE;
  uint8_t header[kLocalHeader];
  if (file_->readAt(header, kLocalHeader, local) != static_cast<int>(kLocalHeader) ||
      le32(header) != kLocalSignature) {
    return UNZ_BADZIPFILE;
  }
  data->start = local + kLocalHeader + le16(header + 26) + le16(header + 28);
  return UNZ_OK;
}

// Copies one entry's data in bounded blocks, checking its size and CRC. A
// block of zeros is skipped instead of written, leaving a hole: large images
// of zeros are common in games and then cost no disk writes.
std::unique_ptr<OString> OUnZip::copyData(const EntryData& data, OFileOutputStream* out, CopyBuffers* buffers,
                                          const OString* path, const StopTest& stopped) {
  uint8_t* in = buffers->in.data();
  uint8_t* block = buffers->out.data();
  const uint32_t blockSize = static_cast<uint32_t>(buffers->out.size());
  uint64_t readFrom = data.start;
  uint64_t compressedLeft = data.compressed;
  uint64_t written = 0;
  uLong crc = crc32(0L, Z_NULL, 0);

  z_stream stream{};
  bool deflated = data.method == Z_DEFLATED;
  if (deflated && inflateInit2(&stream, -MAX_WBITS) != Z_OK) return OString::format("OUnZip out of memory for %s", path);
  std::unique_ptr<OString> failure;
  bool ended = false;
  bool endsInHole = false;
  while (!ended && !failure) {
    // A stop must not wait for the rest of an entry that may be gigabytes.
    if (stopped && stopped()) {
      failure = OString::format("OUnZip stopped while extracting %s", path);
      break;
    }
    uint32_t produced = 0;
    if (!deflated) {
      produced = static_cast<uint32_t>(std::min<uint64_t>(compressedLeft, blockSize));
      if (produced == 0) break;
      if (file_->readAt(block, static_cast<int>(produced), readFrom) != static_cast<int>(produced)) {
        failure = OString::format("OUnZip entry truncated: %s", path);
        break;
      }
      readFrom += produced;
      compressedLeft -= produced;
    } else {
      stream.next_out = block;
      stream.avail_out = blockSize;
      while (stream.avail_out > 0) {
        if (stream.avail_in == 0 && compressedLeft > 0) {
          int want = static_cast<int>(std::min<uint64_t>(compressedLeft, buffers->in.size()));
          if (file_->readAt(in, want, readFrom) != want) break;
          readFrom += static_cast<uint64_t>(want);
          compressedLeft -= static_cast<uint64_t>(want);
          stream.next_in = in;
          stream.avail_in = static_cast<uInt>(want);
        }
        int zrc = inflate(&stream, Z_NO_FLUSH);
        if (zrc == Z_STREAM_END) {
          ended = true;
          break;
        }
        if (zrc != Z_OK && !(zrc == Z_BUF_ERROR && stream.avail_in == 0 && compressedLeft == 0)) {
          failure = OString::format("unzReadCurrentFile error %d for %s", zrc, path);
          break;
        }
        if (stream.avail_in == 0 && compressedLeft == 0) break;
      }
      produced = blockSize - stream.avail_out;
      if (produced == 0 && !ended && !failure) break;
    }
    if (failure) break;
    crc = crc32(crc, block, produced);
    bool zeros = produced > 0 && block[0] == 0 && std::memcmp(block, block + 1, produced - 1) == 0;
    if (zeros ? !out->seekTo(written + produced) : out->write(block, static_cast<int>(produced)) != static_cast<int>(produced)) {
      failure = OString::format("OUnZip write failed for %s%S", path, causeOf(out->lastError()).c_str());
    }
    written += produced;
    endsInHole = zeros;
  }
  if (deflated) inflateEnd(&stream);
  // A hole at the end of the file still needs the file to reach its size.
  if (!failure && endsInHole && !out->truncate(written)) {
    failure = OString::format("OUnZip write failed for %s%S", path, causeOf(out->lastError()).c_str());
  }
  // A deflate stream that ends early, or data cut short, shows in the size.
  if (!failure && written != data.uncompressed) failure = OString::format("OUnZip entry truncated: %s", path);
  if (!failure && static_cast<uint32_t>(crc) != data.crc) {
    failure = OString::format("unzCloseCurrentFile error %d for %s", UNZ_CRCERROR, path);
  }
  return failure;
}

uint32_t OUnZip::computeCrc32(OInputStream* stream) {
  uint32_t crc = 0;
  return computeCrc32(stream, nullptr, &crc) ? crc : 0;
}

bool OUnZip::computeCrc32(OInputStream* stream, const StopTest& stopped, uint32_t* crc) {
  if (stream == nullptr || crc == nullptr) return false;
  std::vector<uint8_t> block(kCrcBlock);
  uLong sum = crc32(0L, Z_NULL, 0);
  for (;;) {
    if (stopped && stopped()) return false;
    int n = stream->read(block.data(), kCrcBlock);
    if (n <= 0) break;
    sum = crc32(sum, block.data(), static_cast<uInt>(n));
  }
  *crc = static_cast<uint32_t>(sum);
  return true;
}
