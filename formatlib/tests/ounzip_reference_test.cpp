// Archives as other tools read them: each archive made here is extracted by
// OUnZip and by Info-ZIP unzip (or Python's zipfile, for DOS-host names that
// unzip leaves in another code page) and the two trees must be the same byte
// for byte; archives that state less than they hold, or names that cannot be
// written whole, are refused with nothing left behind, and a failed
// extraction keeps what it could not open. The room an archive needs is
// weighed through the file system seam.
#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "formatlib/ounzip.h"
#include "formatlib/tests/testsupport.h"
#include "platformlib/odiskspace.h"
#include "platformlib/ofilesystem.h"

namespace fs = std::filesystem;

namespace {

uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t le32(const std::string& b, size_t at) { return le16(b, at) | (static_cast<uint32_t>(le16(b, at + 2)) << 16); }
void put(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uLong crcOf(const std::string& data) {
  return crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}

std::string rawDeflate(const std::string& data) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

struct Item {
  std::string name;  // the bytes stored as the name
  std::string data;
  bool stored = false;
  bool utf8 = false;          // the name carries the UTF-8 flag
  int64_t statedSize = -1;    // >= 0: the size the records state instead of the data's
};

// An archive written by minizip, as the bytes of a file.
std::string archiveOf(const std::string& file, const std::vector<Item>& items) {
  zipFile zip = zipOpen64(file.c_str(), APPEND_STATUS_CREATE);
  EXPECT_NE(zip, nullptr);
  for (const auto& item : items) {
    zip_fileinfo info{};
    bool raw = item.statedSize >= 0;
    int method = item.stored ? 0 : Z_DEFLATED;
    EXPECT_EQ(zipOpenNewFileInZip4_64(zip, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                      item.stored ? 0 : Z_DEFAULT_COMPRESSION, raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                      Z_DEFAULT_STRATEGY, nullptr, 0, 20, item.utf8 ? 0x800 : 0, 0),
              ZIP_OK);
    std::string bytes = raw && !item.stored ? rawDeflate(item.data) : item.data;
    if (!bytes.empty()) {
      EXPECT_EQ(zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())), ZIP_OK);
    }
    if (raw) {
      EXPECT_EQ(zipCloseFileInZipRaw(zip, static_cast<uLong>(item.statedSize), crcOf(item.data)), ZIP_OK);
    } else {
      EXPECT_EQ(zipCloseFileInZip(zip), ZIP_OK);
    }
  }
  EXPECT_EQ(zipClose(zip, nullptr), ZIP_OK);
  std::string bytes = TovTestRoot::read(file);
  fs::remove(file);
  return bytes;
}

// The same archive ended by zip64 records, the end record's fields all ones, as
// writers end archives past 4 GiB or 65,535 entries.
std::string withZip64End(const std::string& archive) {
  size_t end = archive.size() - 22;
  EXPECT_EQ(le32(archive, end), 0x06054b50u);
  uint64_t entries = le16(archive, end + 10);
  uint64_t size = le32(archive, end + 12);
  uint64_t offset = le32(archive, end + 16);
  std::string out = archive.substr(0, end);
  put(&out, 0x06064b50, 4);
  put(&out, 44, 8);
  put(&out, 45, 2);
  put(&out, 45, 2);
  put(&out, 0, 4);
  put(&out, 0, 4);
  put(&out, entries, 8);
  put(&out, entries, 8);
  put(&out, size, 8);
  put(&out, offset, 8);
  put(&out, 0x07064b50, 4);
  put(&out, 0, 4);
  put(&out, end, 8);
  put(&out, 1, 4);
  put(&out, 0x06054b50, 4);
  put(&out, 0, 4);
  put(&out, 0xFFFF, 2);
  put(&out, 0xFFFF, 2);
  put(&out, 0xFFFFFFFF, 4);
  put(&out, 0xFFFFFFFF, 4);
  put(&out, 0, 2);
  return out;
}

// An archive written byte by byte, its entries stored: the host that made it
// ("version made by") and each name's bytes, flag and extra field are the test's.
struct RawEntry {
  std::string name;
  std::string data;
  uint8_t host = 0;
  bool utf8 = false;
  std::string extra;
};

std::string rawArchive(const std::vector<RawEntry>& entries) {
  std::string out, central;
  for (const auto& e : entries) {
    // What the local header and the directory record both say, in the same order.
    std::string fields;
    for (uint64_t v : {20, e.utf8 ? 0x800 : 0, 0, 0, 0}) put(&fields, v, 2);
    put(&fields, crcOf(e.data), 4);
    put(&fields, e.data.size(), 4);
    put(&fields, e.data.size(), 4);
    put(&fields, e.name.size(), 2);
    put(&fields, e.extra.size(), 2);
    uint64_t local = out.size();
    put(&out, 0x04034b50, 4);
    out += fields + e.name + e.extra + e.data;
    put(&central, 0x02014b50, 4);
    put(&central, (static_cast<uint64_t>(e.host) << 8) | 20, 2);
    central += fields;
    for (int i = 0; i < 3; ++i) put(&central, 0, 2);
    put(&central, 0, 4);
    put(&central, local, 4);
    central += e.name + e.extra;
  }
  std::string end;
  put(&end, 0x06054b50, 4);
  put(&end, 0, 4);
  put(&end, entries.size(), 2);
  put(&end, entries.size(), 2);
  put(&end, central.size(), 4);
  put(&end, out.size(), 4);
  put(&end, 0, 2);
  return out + central + end;
}

// A Unicode Path extra field (0x7075) giving utf8 for the stored name of which it holds the CRC.
std::string unicodePath(const std::string& storedName, const std::string& utf8) {
  std::string field;
  put(&field, 0x7075, 2);
  put(&field, 5 + utf8.size(), 2);
  put(&field, 1, 1);
  put(&field, crcOf(storedName), 4);
  return field + utf8;
}

// ISO-8859-1 bytes as UTF-8: unzip writes a DOS host's names in that set here.
std::string latin1ToUtf8(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

const std::string kStub = "#!/bin/sh\necho a self-extracting stub\nexit 0\n" + pattern(3000);

// Bytes that deflate cannot shrink, the same for the same seed.
std::string noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// Every file and folder below root: relative path to content ("/" for a folder).
std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = fs::relative(it->path(), root).string();
    tree[relative] = it->is_directory() ? std::string("/") : TovTestRoot::read(it->path().string());
  }
  return tree;
}

std::vector<std::string> namesOf(const std::map<std::string, std::string>& tree) {
  std::vector<std::string> names;
  for (const auto& [name, content] : tree) names.push_back(name);
  return names;
}

// A file system whose free room is what the test says, and which counts what is written.
class SmallDisk : public OFileSystem {
 public:
  int statFs(const char* path, struct statvfs* out) override {
    if (OFileSystem::statFs(path, out) != 0) return -1;
    out->f_frsize = out->f_bsize = 4096;
    out->f_bavail = bytes / 4096;
    out->f_files = files;
    out->f_favail = freeFiles;
    return 0;
  }
  ssize_t write(int fd, const void* data, size_t length) override {
    written += length;
    return OFileSystem::write(fd, data, length);
  }
  uint64_t bytes = uint64_t{1} << 40;
  uint64_t files = 1 << 20;
  uint64_t freeFiles = 1 << 20;
  uint64_t written = 0;
};

class InstalledDisk {
 public:
  explicit InstalledDisk(SmallDisk* disk) : previous_(OFileSystem::install(disk)) {}
  ~InstalledDisk() { OFileSystem::install(previous_); }

 private:
  OFileSystem* previous_;
};

class ReferenceTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    fs::create_directories(path("out"));
  }
  bool extract(const std::string& bytes) {
    writeFile(path("case.zip"), bytes);
    OString destination = opath("out"), archive = opath("case.zip");
    errors = OString();
    done = 0;
    return OUnZip::extractAll(&destination, &archive, &errors, &done);
  }
  // The tree an extraction into an empty folder leaves.
  std::map<std::string, std::string> extractAfresh(const std::string& bytes) {
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    EXPECT_TRUE(extract(bytes)) << errors.narrow();
    return treeOf(path("out"));
  }
  // What the reference tool makes of the archive extracted last.
  std::map<std::string, std::string> reference(bool python) {
    fs::remove_all(path("ref"));
    fs::create_directories(path("ref"));
    std::string command = python ? "python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '" +
                                       path("case.zip") + "' '" + path("ref") + "'"
                                 : "unzip -qq -o '" + path("case.zip") + "' -d '" + path("ref") + "' 2>/dev/null";
    // unzip answers 1 for an archive with a prefix: a warning, not a failure.
    int rc = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) <= 1) << command;
    return treeOf(path("ref"));
  }

  OString errors;
  uint64_t done = 0;
};

TEST_F(ReferenceTest, ArchivesExtractAsTheReferenceToolsExtractThem) {
  const std::vector<Item> plain = {
      {"a.txt", pattern(5000)}, {"dir/", ""}, {"dir/b.bin", pattern(300000), true}, {"dir/sub/c.txt", "small"}};
  std::vector<Item> empties;
  for (int i = 0; i < 3000; ++i) empties.push_back({"e" + std::to_string(i % 7) + "/" + std::to_string(i), ""});
  const std::string made = archiveOf(path("made.zip"), plain);
  // Entries of every size about the reader's 16 KiB and 64 KiB read sizes, stored and deflated, in folders and
  // not: small ones are read many at a time, larger ones straight, and their headers lie across reads.
  std::vector<Item> sized;
  const size_t sizes[] = {0, 1, 30, 4096, 16 * 1024 - 100, 16 * 1024, 16 * 1024 + 1, 40 * 1024, 65536, 70000};
  for (uint32_t i = 0; i < 60; ++i) {
    std::string folder = i % 4 == 0 ? std::string() : "s" + std::to_string(i % 4) + "/";
    sized.push_back({folder + std::to_string(i) + ".bin", noise(sizes[i % 10], i), i % 3 != 0});
  }
  const std::string mixed = archiveOf(path("made.zip"), sized);
  struct Case {
    const char* what;
    std::string bytes;
    bool python;                          // names without the flag: compared with Python's zipfile
    std::vector<std::string> namesAfter;  // when given, the names the tree must hold
  };
  const Case cases[] = {
      {"plain", made, false, {}},
      {"prefix before a plain archive", kStub + made, false, {}},
      {"zip64 end records", withZip64End(made), false, {}},
      {"prefix before a zip64 archive", kStub + withZip64End(made), false, {}},
      {"many empty entries", archiveOf(path("made.zip"), empties), false, {}},
      {"entries of every size about the read sizes", mixed, false, {}},
      {"prefix before entries of every size", kStub + mixed, false, {}},
      {"CP437 and flagged UTF-8 names",
       kStub + archiveOf(path("made.zip"), {{"caf\x82.txt", "1"},
                                            {"\x81" "ber/\x9bx.txt", "2"},
                                            {"box\xc9\xcd\xbb.txt", "3"},
                                            {"flag\xc3\xa9.txt", "4", false, true}}),
       true,
       {"box\xe2\x95\x94\xe2\x95\x90\xe2\x95\x97.txt", "caf\xc3\xa9.txt", "flag\xc3\xa9.txt", "\xc3\xbc" "ber",
        "\xc3\xbc" "ber/\xc2\xa2x.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ours = extractAfresh(c.bytes);
    EXPECT_EQ(ours, reference(c.python));
    if (!c.namesAfter.empty()) {
      EXPECT_EQ(namesOf(ours), c.namesAfter);
    }
  }
}

TEST_F(ReferenceTest, ArchivesThatStateLessThanTheyHoldOrNamesTooLongAreRefusedWithNothingLeft) {
  const std::string big = pattern(200000);
  struct Case {
    const char* what;
    std::vector<Item> items;
    std::string error;
    uint64_t mostWritten;  // bytes the extraction may write in all
  };
  const Case cases[] = {
      {"stored data past its stated size",
       {{"first.txt", "fine"}, {"big.bin", big, true, false, 1000}, {"after.txt", "never"}},
       "OUnZip entry larger than its stated size: " + path("out/big.bin"),
       4 + 1000},
      {"deflated data past its stated size",
       {{"first.txt", "fine"}, {"big.bin", big, false, false, 1000}, {"after.txt", "never"}},
       "OUnZip entry larger than its stated size: " + path("out/big.bin"),
       4 + 1000},
      {"deflated zeros stating nothing", {{"zeros.bin", std::string(1 << 22, '\0'), false, false, 0}},
       "OUnZip entry larger than its stated size: " + path("out/zeros.bin"), 0},
      {"a DOS name of 100 bytes that is 300 as UTF-8",
       {{"first.txt", "fine"}, {"dir/" + std::string(100, '\xcd'), "x"}},
       "OUnZip entry name too long: dir/\xe2\x95\x90",
       0},
      {"a component of 300 bytes",
       {{"first.txt", "fine"}, {"dir/" + std::string(296, 'n') + ".txt", "x"}},
       "OUnZip entry name too long: dir/nnnn",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = archiveOf(path("made.zip"), c.items);
    SmallDisk disk;
    {
      InstalledDisk installed(&disk);
      EXPECT_FALSE(extract(bytes));
    }
    std::string e = errors.narrow();
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
    EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 1) << e;
    EXPECT_LE(disk.written, c.mostWritten);
    EXPECT_TRUE(fs::is_empty(path("out")));
  }
}

TEST_F(ReferenceTest, StatedSizesAndEntriesAreWeighedAgainstTheRoomBeforeAnythingIsWritten) {
  // 40 files of 100 KiB and 1,000 files of one byte: 4,000 KiB stated, 8,000 KiB in blocks of 4 KiB, 1,040 files.
  std::vector<Item> items;
  for (int i = 0; i < 40; ++i) items.push_back({"big/" + std::to_string(i), pattern(100 << 10), true});
  for (int i = 0; i < 1000; ++i) items.push_back({"small/" + std::to_string(i), "x"});
  const std::string bytes = archiveOf(path("made.zip"), items);
  constexpr uint64_t kKiB = 1024;
  struct Case {
    const char* what;
    uint64_t bytes;
    uint64_t files;
    uint64_t freeFiles;
    bool fits;
  };
  const Case cases[] = {
      {"room to spare", 64 * 1024 * kKiB, 1 << 20, 1 << 20, true},
      {"exactly the blocks and files", 8000 * kKiB, 1 << 20, 1040, true},
      {"room for the stated bytes but not their blocks", 6000 * kKiB, 1 << 20, 1 << 20, false},
      {"one file short", 64 * 1024 * kKiB, 1 << 20, 1039, false},
      {"a file system that counts no files", 64 * 1024 * kKiB, 0, 0, true},
      {"a full disk", 0, 1 << 20, 1 << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    SmallDisk disk;
    disk.bytes = c.bytes;
    disk.files = c.files;
    disk.freeFiles = c.freeFiles;
    LogCapture log;
    bool extracted;
    {
      InstalledDisk installed(&disk);
      extracted = extract(bytes);
    }
    EXPECT_EQ(extracted, c.fits) << errors.narrow();
    if (c.fits) {
      EXPECT_EQ(done, items.size());
      continue;
    }
    EXPECT_EQ(errors.narrow(), ODiskSpace::kStorageMessage.narrow() + "\r\n");
    EXPECT_EQ(log.count("", "needs 8192000 bytes in 1040 files"), 1u);
    EXPECT_EQ(disk.written, 0u);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(fs::is_empty(path("out")));
  }
}

TEST_F(ReferenceTest, EntryNamesAreWrittenAsUnzipWritesThem) {
  // Made by zip on this system: UTF-8 names, no flag, host Unix.
  fs::create_directories(path("src/d\xc3\xafr"));
  writeFile(path("src/caf\xc3\xa9.txt"), "one");
  writeFile(path("src/d\xc3\xafr/\xc3\xb1.txt"), "two");
  std::string zipCommand = "cd '" + path("src") + "' && zip -qr '" + path("linux.zip") + "' .";
  ASSERT_EQ(std::system(zipCommand.c_str()), 0) << zipCommand;
  const std::string linux = readFile(path("linux.zip"));
  enum class Against { kUnzip, kUnzipLatin1, kPython };
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> names;  // the tree's names, as this system writes them
    Against against;                 // the tool whose tree must be the same
  };
  const Case cases[] = {
      {"zip on Linux", linux, {"caf\xc3\xa9.txt", "d\xc3\xafr", "d\xc3\xafr/\xc3\xb1.txt"}, Against::kUnzip},
      // unzip writes a DOS host's names in ISO-8859-1 here; they are the same letters.
      {"a DOS host's CP437 names",
       rawArchive({{"caf\x82.txt", "1", 0, false, ""}, {"\x81" "ber/x.txt", "2", 0, false, ""}}),
       {"caf\xc3\xa9.txt", "\xc3\xbc" "ber", "\xc3\xbc" "ber/x.txt"},
       Against::kUnzipLatin1},
      {"HPFS, NTFS and VFAT hosts' CP437 names",
       rawArchive({{"hpfs\x82", "1", 6, false, ""}, {"ntfs\x82", "2", 11, false, ""}, {"vfat\xcd", "3", 14, false, ""}}),
       {"hpfs\xc3\xa9", "ntfs\xc3\xa9", "vfat\xe2\x95\x90"},
       Against::kPython},
      {"a Unix host's bytes, whatever they are", rawArchive({{"unix\xe9.txt", "1", 3, false, ""}, {"utf\xc3\xa9.txt", "2", 3, false, ""}}),
       {"unix\xe9.txt", "utf\xc3\xa9.txt"}, Against::kUnzip},
      {"a Unicode Path field that belongs to its name",
       rawArchive({{"up\x82.txt", "1", 0, false, unicodePath("up\x82.txt", "up\xc3\xa9-x.txt")},
                   {"unixup\xe9.txt", "2", 3, false, unicodePath("unixup\xe9.txt", "unixup\xc3\xa9.txt")}}),
       {"unixup\xc3\xa9.txt", "up\xc3\xa9-x.txt"},
       Against::kUnzip},
      {"a Unicode Path field of another name",
       rawArchive({{"bad\x82.txt", "1", 0, false, unicodePath("other", "bad-x.txt")}}),
       {"bad\xc3\xa9.txt"},
       Against::kUnzipLatin1},
      // unzip reads the DOS code page into these too, against the flag.
      {"the UTF-8 flag from a DOS host", rawArchive({{"flag\xc3\xa9.txt", "1", 0, true, ""}}), {"flag\xc3\xa9.txt"},
       Against::kPython},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ours = extractAfresh(c.bytes);
    EXPECT_EQ(namesOf(ours), c.names);
    auto theirs = reference(c.against == Against::kPython);
    if (c.against == Against::kUnzipLatin1) {
      std::map<std::string, std::string> read;
      for (const auto& [name, content] : theirs) read[latin1ToUtf8(name)] = content;
      theirs = std::move(read);
    }
    EXPECT_EQ(ours, theirs);
  }
}

// A program that runs cannot be opened for writing (ETXTBSY): the extraction
// fails there, and takes back only what it made or opened.
TEST_F(ReferenceTest, AFailedExtractionKeepsTheFilesItCouldNotOpen) {
  const std::string program = readFile("/bin/sleep");
  fs::create_directories(path("out/data"));
  writeFile(path("out/prog"), program);
  fs::permissions(path("out/prog"), fs::perms(0755));
  writeFile(path("out/old.txt"), "old bytes");
  writeFile(path("out/other.txt"), "not in the archive");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string file = path("out/prog");
    execl(file.c_str(), "prog", "120", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Running once /proc names the program as its image.
  bool running = false;
  for (int i = 0; i < 1000 && !running; ++i) {
    std::error_code ec;
    running = fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == fs::path(path("out/prog"));
    if (!running) usleep(10000);
  }
  EXPECT_TRUE(running);
  const std::string bytes = archiveOf(path("made.zip"), {{"new/a.txt", "a"},
                                                          {"data/b.txt", "b"},
                                                          {"old.txt", "new bytes"},
                                                          {"prog", "not a program"},
                                                          {"after.txt", "never"}});
  bool extracted = extract(bytes);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(extracted);
  EXPECT_NE(errors.narrow().find("OUnZip writeable stream failed for " + path("out/prog") + ": Text file busy"),
            std::string::npos)
      << errors.narrow();
  // The program keeps its bytes, the folder that was there stays; what the extraction made or opened is gone.
  auto tree = treeOf(path("out"));
  EXPECT_EQ(tree, (std::map<std::string, std::string>{
                      {"data", "/"}, {"other.txt", "not in the archive"}, {"prog", program}}));
}

}  // namespace
