#include "formatlib/ounzip.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "corelib/oinputstream.h"
#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "platformlib/odiskspace.h"
#include "platformlib/ofileinfo.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/ofileoutputstream.h"

namespace {

constexpr const char* kOperation = "OUnZip::extractAll";
constexpr uint32_t kCopyBlock = 0x40000;
constexpr uint64_t kWriteBehindBytes = 4 * 1024 * 1024;
constexpr int kCrcBlock = 0xFFFF;
constexpr uLong kUnixHost = 3;
constexpr uint32_t kCentralRecord = 46;
constexpr uint32_t kLocalHeader = 30;
constexpr uint32_t kEndRecord = 22;
constexpr uint32_t kEnd64Locator = 20;
constexpr uint32_t kEnd64Record = 56;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kUtf8Flag = 0x0800;
constexpr uint16_t kUnicodePathExtraId = 0x7075;
// Hosts of "version made by" whose names are in the DOS code page.
constexpr uint8_t kFatHost = 0, kHpfsHost = 6, kNtfsHost = 11, kVfatHost = 14;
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

// The upper half of code page 437, the zip format's character set for names without the UTF-8 flag.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// File names on this system are UTF-8.
std::string cp437ToUtf8(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char c : raw) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    char16_t u = kCp437High[c - 0x80];
    if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    }
    out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
  return out;
}

// An entry's name as unzip writes it on this system: the UTF-8 flag means
// UTF-8; else the Unicode Path field, when it belongs to the stored name (its
// CRC is the name's); else CP437 from an MS-DOS-family host (FAT, HPFS, NTFS,
// VFAT), and the bytes as they stand from any other (zip on Linux stores
// UTF-8 names so, without the flag).
std::string nameOf(std::string_view raw, uint16_t flags, uint8_t host, std::string_view extra) {
  if ((flags & kUtf8Flag) != 0) return std::string(raw);
  for (size_t at = 0; at + 4 <= extra.size();) {
    const auto* field = reinterpret_cast<const uint8_t*>(extra.data() + at);
    size_t size = le16(field + 2);
    if (at + 4 + size > extra.size()) break;
    if (le16(field) == kUnicodePathExtraId && size >= 5 && field[4] == 1 &&
        le32(field + 5) == crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(raw.data()),
                                 static_cast<uInt>(raw.size()))) {
      return std::string(reinterpret_cast<const char*>(field + 9), size - 5);
    }
    at += 4 + size;
  }
  bool dosFamily = host == kFatHost || host == kHpfsHost || host == kNtfsHost || host == kVfatHost;
  return dosFamily ? cp437ToUtf8(raw) : std::string(raw);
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

// The longest component of a relative path, in bytes.
size_t longestComponent(std::string_view relative) {
  size_t longest = 0;
  for (size_t start = 0;;) {
    size_t slash = relative.find('/', start);
    size_t end = slash == std::string_view::npos ? relative.size() : slash;
    longest = std::max(longest, end - start);
    if (slash == std::string_view::npos) return longest;
    start = slash + 1;
  }
}

OString joinPath(const OString* folder, std::string_view relative) {
  OString path(*folder);
  if (!path.endsWithChar(u'/')) path.appendChar(u'/');
  path.appendNarrow(relative);
  return path;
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

// Where the archive ends and how many bytes stand in front of it. The
// central directory states where it begins as if the archive began the file;
// where it actually ends tells by how much that is off, which is how unzip
// reads a self-extracting archive or one written after a stub.
struct ArchiveEnd {
  uint64_t entries = 0;
  uint64_t prefix = 0;
};

bool findEnd(OFileInputStream* in, ArchiveEnd* end) {
  uint64_t size = in->size();
  if (size < kEndRecord) return false;
  uint64_t tailLength = std::min<uint64_t>(size, kEndRecord + 0xFFFF + kEnd64Locator + kEnd64Record);
  std::vector<uint8_t> tail(tailLength);
  uint64_t tailStart = size - tailLength;
  if (in->readAt(tail.data(), static_cast<int>(tailLength), tailStart) != static_cast<int>(tailLength)) return false;
  // The last end record, as minizip finds it.
  size_t at = tailLength - kEndRecord + 1;
  do {
    if (at == 0) return false;
    --at;
  } while (le32(&tail[at]) != kEndSignature);
  const uint8_t* record = &tail[at];
  uint64_t endAt = tailStart + at;
  uint64_t entries = le16(record + 10);
  uint64_t directorySize = le32(record + 12);
  uint64_t directoryOffset = le32(record + 16);
  uint64_t directoryEnd = endAt;
  if (at >= kEnd64Locator && le32(&tail[at - kEnd64Locator]) == kEnd64LocatorSignature) {
    uint64_t stated = le64(&tail[at - kEnd64Locator + 8]);
    // The zip64 record lies just before its locator; with a prefix it is not where the locator says.
    uint8_t record64[kEnd64Record];
    uint64_t locatorAt = endAt - kEnd64Locator;
    bool found = false;
    for (uint64_t candidate : {locatorAt >= kEnd64Record ? locatorAt - kEnd64Record : UINT64_MAX, stated}) {
      if (candidate >= size || size - candidate < kEnd64Record) continue;
      if (in->readAt(record64, kEnd64Record, candidate) == static_cast<int>(kEnd64Record) &&
          le32(record64) == kEnd64Signature) {
        directoryEnd = candidate;
        found = true;
        break;
      }
    }
    if (!found) return false;
    entries = le64(record64 + 32);
    directorySize = le64(record64 + 40);
    directoryOffset = le64(record64 + 48);
  }
  if (directoryOffset > directoryEnd || directorySize > directoryEnd - directoryOffset) return false;
  end->entries = entries;
  end->prefix = directoryEnd - directoryOffset - directorySize;
  return true;
}

}  // namespace

// The archive file as minizip and the entry reader see it: its bytes from the
// end of the prefix on, so that every offset the archive states is right.
class OUnZip::Reader {
 public:
  Reader(std::unique_ptr<OFileInputStream> file, uint64_t prefix) : file_(std::move(file)), prefix_(prefix) {}

  // The central directory: minizip reads it a field at a time, and the entry reader each record again; a read
  // each would be a system call each.
  int readAt(uint8_t* buffer, int length, uint64_t offset) { return directory_.read(this, buffer, length, offset); }
  // The entries' headers and data, which lie elsewhere in the file: with a window of their own the directory's
  // reads and theirs do not keep replacing each other's bytes (each entry read the file twice over).
  int readData(uint8_t* buffer, int length, uint64_t offset) { return data_.read(this, buffer, length, offset); }
  // Straight from the file: a header before data that is read whole anyway.
  int readDirect(uint8_t* buffer, int length, uint64_t offset) {
    if (offset > UINT64_MAX - prefix_ || length < 0) return -1;
    if (length == 0) return 0;  // nothing to copy, and the buffer may be null
    return file_->readAt(buffer, length, offset + prefix_);
  }
  // Reads this small come from a window; larger ones go straight to the caller's buffer.
  static constexpr size_t kSmallRead = 16 * 1024;
  uint64_t prefix() const { return prefix_; }

  // minizip's file functions over the same bytes.
  void fill(zlib_filefunc64_def* functions) {
    functions->zopen64_file = [](voidpf opaque, const void*, int) -> voidpf { return opaque; };
    functions->zread_file = [](voidpf, voidpf stream, void* buffer, uLong size) -> uLong {
      auto* self = static_cast<Reader*>(stream);
      int length = static_cast<int>(std::min<uLong>(size, 1u << 30));
      int got = self->readAt(static_cast<uint8_t*>(buffer), length, self->position_);
      if (got <= 0) return 0;
      self->position_ += static_cast<uint64_t>(got);
      return static_cast<uLong>(got);
    };
    functions->zwrite_file = [](voidpf, voidpf, const void*, uLong) -> uLong { return 0; };
    functions->ztell64_file = [](voidpf, voidpf stream) -> ZPOS64_T { return static_cast<Reader*>(stream)->position_; };
    functions->zseek64_file = [](voidpf, voidpf stream, ZPOS64_T offset, int origin) -> long {
      auto* self = static_cast<Reader*>(stream);
      uint64_t size = self->file_->size() - self->prefix_;
      switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: self->position_ = offset; break;
        case ZLIB_FILEFUNC_SEEK_CUR: self->position_ += offset; break;
        case ZLIB_FILEFUNC_SEEK_END: self->position_ = size + offset; break;
        default: return -1;
      }
      return 0;
    };
    functions->zclose_file = [](voidpf, voidpf) -> int { return 0; };
    functions->zerror_file = [](voidpf, voidpf) -> int { return 0; };
    functions->opaque = this;
  }

 private:
  // The file's bytes from start on (past the prefix), read at once.
  struct Window {
    static constexpr size_t kSize = 64 * 1024;
    std::vector<uint8_t> bytes;
    uint64_t start = 0;
    uint64_t length = 0;

    int read(Reader* reader, uint8_t* buffer, int want, uint64_t offset) {
      if (offset > UINT64_MAX - reader->prefix_ || want < 0) return -1;
      if (want == 0) return 0;  // nothing to copy, and the buffer may be null
      uint64_t end = offset + static_cast<uint64_t>(want);
      bool inside = offset >= start && end <= start + length;
      if (!inside && static_cast<size_t>(want) > kSmallRead) {
        return reader->file_->readAt(buffer, want, offset + reader->prefix_);
      }
      if (!inside) {
        bytes.resize(kSize);
        int got = reader->file_->readAt(bytes.data(), static_cast<int>(kSize), offset + reader->prefix_);
        start = offset;
        length = got > 0 ? static_cast<uint64_t>(got) : 0;
        if (got < 0) return got;
      }
      uint64_t from = offset - start;
      int n = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(want), length - from));
      memcpy(buffer, bytes.data() + from, static_cast<size_t>(n));
      return n;
    }
  };

  std::unique_ptr<OFileInputStream> file_;
  uint64_t prefix_;
  uint64_t position_ = 0;
  Window directory_;
  Window data_;
};

// What an extraction made, so that a failed one can take it back: for every
// entry the topmost file or folder of its path that was not there before
// (everything below it is the extraction's own), and files it replaced once
// it had opened them for writing. A file it could not open (a program that is
// running, say) is not its own: it stays with its bytes.
class OUnZip::Written {
 public:
  explicit Written(const OString* folder) : folder_(folder) {}

  // Before the entry's folders are made: the folders of its path, and the entry itself when it is a folder.
  void note(std::string_view relative, bool isFolder) {
    for (size_t end = 0; end != std::string_view::npos;) {
      end = relative.find('/', end + 1);
      bool last = end == std::string_view::npos;
      // A file entry becomes the extraction's own only once it is opened (opened()).
      if (last && !isFolder) return;
      std::string step(relative.substr(0, end));
      if (own_.count(step) != 0) return;
      OString path = joinPath(folder_, step);
      // A folder that was there stays.
      if (OFileManager::doesFileExist(&path)) continue;
      own_.insert(step);
      order_.push_back(std::move(step));
      return;
    }
  }

  // The entry's file was created or opened for writing: its bytes are the extraction's from now on.
  void opened(const std::string& relative) {
    for (size_t end = relative.find('/'); end != std::string::npos; end = relative.find('/', end + 1)) {
      if (own_.count(relative.substr(0, end)) != 0) return;
    }
    if (own_.insert(relative).second) order_.push_back(relative);
  }

  // The folders this extraction made sure of: an entry's parent is made once, not again for every file in it.
  bool hasFolder(const std::string& relative) const { return folders_.count(relative) != 0; }
  void addFolder(std::string relative) { folders_.insert(std::move(relative)); }

  void takeBack() {
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      OString path = joinPath(folder_, *it);
      OFileManager::deleteFolder(&path);
    }
    order_.clear();
    own_.clear();
    folders_.clear();
  }

 private:
  const OString* folder_;
  std::unordered_set<std::string> own_;
  std::vector<std::string> order_;
  std::unordered_set<std::string> folders_;
};

std::unique_ptr<OUnZip> OUnZip::open(const OString* path, OStatus* why) {
  if (path == nullptr || !OFileManager::doesFileExist(path)) return nullptr;
  auto file = OFileInputStream::open(path, why);
  ArchiveEnd end;
  if (!file || !findEnd(file.get(), &end)) return nullptr;
  auto reader = std::make_unique<Reader>(std::move(file), end.prefix);
  // minizip refuses an archive without entries.
  if (end.entries == 0) return std::unique_ptr<OUnZip>(new OUnZip(std::move(reader), nullptr, 0));
  zlib_filefunc64_def functions;
  reader->fill(&functions);
  std::string narrow = path->narrow();
  unzFile zip = unzOpen2_64(narrow.c_str(), &functions);
  if (zip == nullptr) return nullptr;
  unz_global_info64 global;
  if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
    unzClose(zip);
    return nullptr;
  }
  return std::unique_ptr<OUnZip>(new OUnZip(std::move(reader), zip, static_cast<uint32_t>(global.number_entry)));
}

OUnZip::OUnZip(std::unique_ptr<Reader> reader, void* handle, uint32_t entryCount)
    : reader_(std::move(reader)), handle_(handle), entryCount_(entryCount) {}

OUnZip::~OUnZip() {
  if (handle_ != nullptr) unzClose(handle_);
}

bool OUnZip::extractAll(const OString* destinationFolder, const OString* archivePath, OString* errors,
                        uint64_t* entriesDone, const StopTest& stopped, const ODescriptorWait::Pause& pause) {
  if (destinationFolder == nullptr || archivePath == nullptr) return false;
  std::unique_ptr<OUnZip> zip;
  OStatus opened = ODescriptorWait::retry(
      [&] {
        OStatus why;
        zip = open(archivePath, &why);
        return why;
      },
      pause, *archivePath);
  if (!zip) {
    std::string cause = opened ? std::string() : ": " + opened.message();
    OLOG_FAILURE_AT(nullptr, kOperation, "Unable to open zip archive: %s%S", archivePath, cause.c_str());
    appendError(errors, OString::format("Unable to open zip archive: %s%S", archivePath, cause.c_str()));
    return false;
  }
  if (!zip->weigh(destinationFolder, archivePath, errors)) return false;
  if (zip->entryCount_ > 0) unzGoToFirstFile(zip->handle_);
  CopyBuffers buffers{std::vector<uint8_t>(kCopyBlock), std::vector<uint8_t>(kCopyBlock)};
  Written written(destinationFolder);
  bool ok = true;
  for (uint32_t i = 0; i < zip->entryCount_ && ok;) {
    ok = zip->extractEntry(destinationFolder, errors, &buffers, stopped, pause, &written);
    if (!ok) break;
    ++i;
    if (i < zip->entryCount_) {
      int rc = unzGoToNextFile(zip->handle_);
      if (rc != UNZ_OK) {
        appendError(errors, OString::format("unzGoToNextFile error %d", rc));
        ok = false;
        break;
      }
    }
    if (entriesDone != nullptr) ++*entriesDone;
  }
  if (!ok) {
    // Before the owner records the failure: on a full disk it is this room that lets it.
    written.takeBack();
    OLOG_FAILURE_AT(nullptr, kOperation, "OUnZip: Removed what was extracted of %s", archivePath);
    return false;
  }
  // One line per archive: a durable line per entry would cost more than small entries do.
  OLOG_AT(nullptr, kOperation, "OUnZip: Extracted %d entries of %s into %s", static_cast<int32_t>(zip->entryCount_),
          archivePath, destinationFolder);
  return true;
}

bool OUnZip::weigh(const OString* destinationFolder, const OString* archivePath, OString* errors) {
  ODiskRoom room;
  // Unknown room (the folder is not there yet, say) is found out by the writes themselves.
  ODiskSpace::room(destinationFolder, &room);
  uint64_t folderLength = destinationFolder->narrow().size();
  if (folderLength > 0 && destinationFolder->endsWithChar(u'/')) --folderLength;
  uint64_t bytes = 0;
  uint64_t files = 0;
  if (entryCount_ > 0) unzGoToFirstFile(handle_);
  for (uint32_t i = 0; i < entryCount_; ++i) {
    if (i > 0) {
      int rc = unzGoToNextFile(handle_);
      if (rc != UNZ_OK) {
        appendError(errors, OString::format("unzGoToNextFile error %d", rc));
        return false;
      }
    }
    EntryData data;
    int rc = readEntry(&data);
    if (rc != UNZ_OK) {
      appendError(errors, OString::format("unzGetCurrentFileInfo error %d", rc));
      return false;
    }
    std::string relative;
    bool isFolder = false;
    OString shown{std::string_view(data.name)};
    if (!normaliseEntryName(data.name, &relative, &isFolder)) {
      OLOG_FAILURE_AT(nullptr, kOperation, "OUnZip: Refusing entry outside the destination folder %s", OLogText::clip(shown));
      appendError(errors, OString::format("OUnZip entry name refused: %s", OLogText::clip(shown)));
      return false;
    }
    // A name is written whole or not at all: a cut one would be another file.
    if (longestComponent(relative) > room.nameMax || folderLength + 1 + relative.size() >= room.pathMax) {
      OLOG_FAILURE_AT(nullptr, kOperation, "OUnZip: Entry name too long for the file system: %s", OLogText::clip(shown));
      appendError(errors, OString::format("OUnZip entry name too long: %s", OLogText::clip(shown)));
      return false;
    }
    // Each file takes whole blocks; a size beyond the disk's stays beyond it when added up.
    uint64_t blocks = data.uncompressed / room.blockSize + (data.uncompressed % room.blockSize != 0 ? 1 : 0);
    uint64_t taken = blocks > UINT64_MAX / room.blockSize ? UINT64_MAX : blocks * room.blockSize;
    bytes = taken > UINT64_MAX - bytes ? UINT64_MAX : bytes + taken;
    ++files;
  }
  if (bytes <= room.bytes && files <= room.files) return true;
  OLOG_FAILURE_AT(nullptr, kOperation, "OUnZip: %s needs %l bytes in %l files; %s has room for %l bytes and %l files",
                  archivePath, bytes, files, destinationFolder, room.bytes, room.files);
  appendError(errors, std::make_unique<OString>(ODiskSpace::kStorageMessage));
  return false;
}

bool OUnZip::extractEntry(const OString* destinationFolder, OString* errors, CopyBuffers* buffers,
                          const StopTest& stopped, const ODescriptorWait::Pause& pause, Written* written) {
  unz_file_info64 info;
  int rc = unzGetCurrentFileInfo64(handle_, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  EntryData data;
  if (rc == UNZ_OK) rc = readEntry(&data);
  if (rc != UNZ_OK) {
    appendError(errors, OString::format("unzGetCurrentFileInfo error %d", rc));
    return false;
  }
  std::string relative;
  bool isFolder = false;
  if (!normaliseEntryName(data.name, &relative, &isFolder)) {
    // Weighed already; an archive changed under the reader ends here.
    appendError(errors, OString::format("OUnZip entry name refused: %s", OLogText::clip(OString(std::string_view(data.name)))));
    return false;
  }

  rc = locateData(&data);
  if (rc != UNZ_OK) {
    appendError(errors, OString::format("unzOpenCurrentFile error %d", rc));
    return false;
  }

  OString path = joinPath(destinationFolder, relative);
  written->note(relative, isFolder);

  if (isFolder) {
    OStatus made = OFileManager::makeFolders(&path);
    if (!made) appendError(errors, OString::format("OUnZip folder failed: %S", made.message().c_str()));
    if (made) written->addFolder(relative);
    return made.ok();
  }

  size_t lastSlash = relative.rfind('/');
  if (lastSlash != std::string::npos && !written->hasFolder(relative.substr(0, lastSlash))) {
    // Archives need not list the folders of their files.
    OString parent = joinPath(destinationFolder, std::string_view(relative).substr(0, lastSlash));
    OStatus made = OFileManager::makeFolders(&parent);
    if (!made) {
      appendError(errors, OString::format("OUnZip folder failed: %S", made.message().c_str()));
      return false;
    }
    written->addFolder(relative.substr(0, lastSlash));
  }
  // Not written through: a disk flush per small entry costs more than the whole extraction. The install's
  // one flush at its end finds the entries on their way to the disk already.
  std::unique_ptr<OFileOutputStream> out;
  OStatus opened = ODescriptorWait::retry(
      [&] {
        OStatus why;
        out = OFileOutputStream::create(&path, false, &why);
        return why;
      },
      pause, path);
  if (!out) {
    // Not opened, so not replaced: whatever is there keeps its bytes.
    std::string cause = causeOf(opened.err);
    OLOG_FAILURE_AT(nullptr, kOperation, "OUnZip: Unable to open writeable stream for file %s%S", &path, cause.c_str());
    appendError(errors, OString::format("OUnZip writeable stream failed for %s%S", &path, cause.c_str()));
    return false;
  }
  written->opened(relative);
  out->writeBehind(kWriteBehindBytes);

  std::unique_ptr<OString> failure = copyData(data, out.get(), buffers, &path, stopped);
  if (!failure) restoreExecutable(info, out->descriptor());
  out.reset();
  if (failure) {
    OLOG_FAILURE_AT(nullptr, kOperation, "OUnZip: %s", failure);
    appendError(errors, failure);
    OFileManager::deleteFile(&path);
    return false;
  }
  return true;
}

// minizip walks the directory, but the name, sizes and offset of an entry are
// read here from its records: Debian's minizip compares the zip64 markers with
// a 64-bit -1, so on this platform it never takes the 64-bit values and reads
// any entry over 4 GiB, or beyond 4 GiB in the archive, wrongly; and it cuts
// names to the buffer it is given.
int OUnZip::readEntry(EntryData* data) {
  uint64_t central = unzGetOffset64(handle_);
  uint8_t record[kCentralRecord];
  if (reader_->readAt(record, kCentralRecord, central) != static_cast<int>(kCentralRecord) ||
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
  data->local = le32(record + 42);
  data->centralNames = static_cast<uint32_t>(nameLength) + extraLength;

  std::vector<uint8_t> nameAndExtra(static_cast<size_t>(nameLength) + extraLength);
  if (reader_->readAt(nameAndExtra.data(), static_cast<int>(nameAndExtra.size()), central + kCentralRecord) !=
      static_cast<int>(nameAndExtra.size())) {
    return UNZ_BADZIPFILE;
  }
  std::string_view raw(reinterpret_cast<const char*>(nameAndExtra.data()), nameLength);
  const uint8_t* extra = nameAndExtra.data() + nameLength;
  data->name = nameOf(raw, data->flags, static_cast<uint8_t>(le16(record + 4) >> 8),
                      std::string_view(reinterpret_cast<const char*>(extra), extraLength));
  // The zip64 field holds, in this order, only the values whose 32-bit field is all ones.
  for (size_t at = 0; at + 4 <= extraLength;) {
    uint16_t id = le16(extra + at);
    size_t size = le16(extra + at + 2);
    const uint8_t* field = extra + at + 4;
    if (at + 4 + size > extraLength) break;
    if (id == kZip64ExtraId) {
      size_t used = 0;
      for (uint64_t* value : {&data->uncompressed, &data->compressed, &data->local}) {
        if (*value != kSentinel32) continue;
        if (used + 8 > size) return UNZ_BADZIPFILE;
        *value = le64(field + used);
        used += 8;
      }
    }
    at += 4 + size;
  }
  return UNZ_OK;
}

int OUnZip::locateData(EntryData* data) {
  if ((data->flags & 1) != 0) return UNZ_PARAMERROR;  // encrypted: we hold no password
  if (data->method != 0 && data->method != Z_DEFLATED) return UNZ_BADZIPFILE;
  uint8_t header[kLocalHeader];
  // A small entry's header and data come in one read with its neighbours'; a larger one's data is read
  // straight into the copy's buffer, so its header alone is read.
  uint64_t extent = kLocalHeader + data->centralNames + data->compressed;
  int got = extent <= Reader::kSmallRead ? reader_->readData(header, kLocalHeader, data->local)
                                         : reader_->readDirect(header, kLocalHeader, data->local);
  if (got != static_cast<int>(kLocalHeader) ||
      le32(header) != kLocalSignature) {
    return UNZ_BADZIPFILE;
  }
  data->start = data->local + kLocalHeader + le16(header + 26) + le16(header + 28);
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
      if (reader_->readData(block, static_cast<int>(produced), readFrom) != static_cast<int>(produced)) {
        failure = OString::format("OUnZip entry truncated: %s", path);
        break;
      }
      readFrom += produced;
      compressedLeft -= produced;
    } else {
      // One byte more than the entry may still hold is enough to tell that it holds more.
      uint64_t left = data.uncompressed - written;
      const uint32_t room = left >= blockSize ? blockSize : static_cast<uint32_t>(left) + 1;
      stream.next_out = block;
      stream.avail_out = room;
      while (stream.avail_out > 0) {
        if (stream.avail_in == 0 && compressedLeft > 0) {
          int want = static_cast<int>(std::min<uint64_t>(compressedLeft, buffers->in.size()));
          if (reader_->readData(in, want, readFrom) != want) break;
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
      produced = room - stream.avail_out;
      if (produced == 0 && !ended && !failure) break;
    }
    if (failure) break;
    // The stated size is what the disk was weighed for: not a byte more is written.
    if (produced > data.uncompressed - written) {
      failure = OString::format("OUnZip entry larger than its stated size: %s", path);
      break;
    }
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
