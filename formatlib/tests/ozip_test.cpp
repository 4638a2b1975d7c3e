/*
 * Tests of the zip layer: OUnZip extracts and opens archives and computes CRC-32 of streams, and
 * OZip writes them. Test archives are built directly with minizip. Some entries carry crafted
 * names, modes, sizes or CRCs, so each way extraction can refuse or fail can be reached. The
 * ZipTest fixture extracts into the folder "out" and collects the error text and a running entry
 * count in its members, which the assertions then inspect. Archives that OZip writes are read back
 * with minizip's unzip API, and their CRCs are checked against OUnZip::computeCrc32.
 */
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <minizip/zip.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "formatlib/ounzip.h"
#include "formatlib/ozip.h"
#include "formatlib/tests/testsupport.h"
#include "platformlib/ofileinputstream.h"

namespace fs = std::filesystem;

namespace {

// ---- archives made for the tests, with minizip directly ----

struct Entry {
  std::string name;
  std::string data;
  // Mode goes into the high 16 bits of the external attributes, which is where zip readers look
  // for Unix permissions and file type.
  uint32_t unixMode = 0;  // 0: made on DOS, no Unix attributes
  bool stored = false;
  bool utf8 = false;  // the name carries the UTF-8 flag
};

// Writes one entry through minizip's normal path, so its CRC and sizes are correct; only the name,
// method, host system and flags vary with the Entry.
void addEntry(zipFile zip, const Entry& e) {
  zip_fileinfo info{};
  info.external_fa = static_cast<uLong>(e.unixMode) << 16;
  // The high byte of "version made by" is the host system: 3 marks Unix, so readers trust the mode
  // in external_fa; 20 is the version number in the low byte.
  uLong madeBy = e.unixMode != 0 ? (3u << 8) | 20u : 20u;
  // A stored entry uses method 0 and level 0. Negative window bits give raw deflate, as zip
  // requires. 0x800 is the general-purpose flag that the Entry comment names.
  ASSERT_EQ(zipOpenNewFileInZip4_64(zip, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                    e.stored ? 0 : Z_DEFLATED, e.stored ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                    DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, madeBy, e.utf8 ? 0x800 : 0, 0),
            ZIP_OK);
  // Folder entries have empty data, so no write call is made for them.
  if (!e.data.empty()) {
    ASSERT_EQ(zipWriteInFileInZip(zip, e.data.data(), static_cast<unsigned>(e.data.size())), ZIP_OK);
  }
  ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
}

// Compresses the whole input in one call. This is enough because the output buffer is sized by
// deflateBound, so Z_FINISH can finish in a single pass.
std::string rawDeflate(const std::string& data) {
  z_stream s{};
  // -MAX_WBITS makes zlib emit raw deflate with no zlib header or trailer, the form zip stores in
  // an entry.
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

// An entry whose compressed bytes, size and CRC are given as they are.
void addRawEntry(zipFile zip, const std::string& name, const std::string& compressed, uLong size, uLong crc) {
  zip_fileinfo info{};
  // The final argument 1 opens the entry in raw mode, so minizip writes the bytes unchanged and
  // does not compress them again.
  ASSERT_EQ(zipOpenNewFileInZip2(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                 Z_DEFAULT_COMPRESSION, 1),
            ZIP_OK);
  ASSERT_EQ(zipWriteInFileInZip(zip, compressed.data(), static_cast<unsigned>(compressed.size())), ZIP_OK);
  // The recorded size and CRC come from the caller, so a test can make them disagree with the
  // data.
  ASSERT_EQ(zipCloseFileInZipRaw(zip, size, crc), ZIP_OK);
}

// Starts from crc32's initial value and runs over the whole string; this is the CRC a correct
// entry must record.
uLong crcOf(const std::string& data) {
  return crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}

struct Listed {
  std::string name;
  std::string data;
  uLong method;
  uLong crc;
  tm_unz date;
};

// Returns every entry's name, fully decompressed data, method, CRC and date; returns an empty list
// if the file does not open as an archive.
std::vector<Listed> listArchive(const std::string& file) {
  std::vector<Listed> entries;
  unzFile zip = unzOpen64(file.c_str());
  if (zip == nullptr) return entries;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info;
    // Names are cut to fit 512 bytes; the archives read here use short names.
    char name[512];
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) break;
    Listed e{name, "", info.compression_method, info.crc, info.tmu_date};
    unzOpenCurrentFile(zip);
    char buffer[4096];
    int n;
    while ((n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) e.data.append(buffer, static_cast<size_t>(n));
    // Closing an entry that was read to its end is where unzip compares the CRC, so a wrong CRC in
    // what OZip wrote fails here.
    EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << name;
    entries.push_back(e);
  }
  unzClose(zip);
  return entries;
}

class ZipTest : public TempRootTest {
 protected:
  // Each test starts with an empty "out" folder as the extraction target.
  void SetUp() override {
    TempRootTest::SetUp();
    fs::create_directories(path("out"));
    dest = opath("out");
  }
  void makeZip(const std::string& relative, const std::vector<Entry>& entries) {
    zipFile zip = zipOpen64(path(relative).c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    for (const auto& e : entries) addEntry(zip, e);
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
  }
  // Errors are appended to the errors member, and done is advanced by the number of entries
  // extracted.
  bool extract(const std::string& relative) {
    OString archive = opath(relative);
    return OUnZip::extractAll(&dest, &archive, &errors, &done);
  }
  // errors holds exactly one CR LF-terminated line that contains text.
  void expectOneErrorLine(const std::string& text) {
    // The checks together prove a single line: the text is present, the string ends with CR LF,
    // and the first CR LF is that final one.
    std::string e = errors.narrow();
    EXPECT_NE(e.find(text), std::string::npos) << e;
    ASSERT_GE(e.size(), 2u);
    EXPECT_EQ(e.substr(e.size() - 2), "\r\n");
    EXPECT_EQ(e.find("\r\n"), e.size() - 2) << e;
  }

  // Destination folder passed to every extraction; some tests swap it out.
  OString dest;
  OString errors;
  // Running count of extracted entries; extraction adds to it rather than resetting it.
  uint64_t done = 0;
};

// ---- extraction ----

TEST_F(ZipTest, FolderAndFileEntriesAreWrittenAndCounted) {
  makeZip("a.zip", {{"data/", ""}, {"data/a.txt", "hello"}});
  LogCapture log;
  // Starting at 5 shows the count is added to: 5 plus 2 entries (the folder and the file) gives 7.
  done = 5;
  EXPECT_TRUE(extract("a.zip"));
  EXPECT_EQ(done, 7u);
  EXPECT_EQ(readFile(path("out/data/a.txt")), "hello");
  // One line for the archive, none per entry.
  EXPECT_EQ(log.count("", "OUnZip: Extracted 2 entries of " + path("a.zip") + " into " + path("out")), 1u);
  EXPECT_EQ(log.count("", "OUnZip: Writing file"), 0u);
  EXPECT_TRUE(errors.isEmpty());
}

TEST_F(ZipTest, AcceptedNamesLandInsideTheFolder) {
  struct Case {
    const char* entry;
    const char* written;
  };
  const Case cases[] = {
      {"only/file/deep.txt", "only/file/deep.txt"},  // no folder entries: parents are made
      {"win\\style\\name.txt", "win/style/name.txt"},
      {"mixed\\sep/x.txt", "mixed/sep/x.txt"},
      {"dotted..name", "dotted..name"},
      {"\xc3\xa9t\xc3\xa9.txt", "\xc3\xa9t\xc3\xa9.txt"},
      {"winfolder\\", "winfolder"},
  };
  std::vector<Entry> entries;
  // Each entry's data is its expected output path, so reading the file back checks both where it
  // landed and what it holds.
  for (const auto& c : cases) entries.push_back({c.entry, std::string(c.written), 0, false, true});
  makeZip("ok.zip", entries);
  EXPECT_TRUE(extract("ok.zip")) << errors.narrow();
  // Folder entries count as extracted too, so the count equals the number of cases.
  EXPECT_EQ(done, std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // A trailing backslash marks a folder entry, so only a folder is expected there.
    if (std::string(c.entry).back() == '\\') {
      EXPECT_TRUE(fs::is_directory(path(std::string("out/") + c.written)));
    } else {
      EXPECT_EQ(readFile(path(std::string("out/") + c.written)), c.written);
    }
  }
}

TEST_F(ZipTest, DestinationWithTrailingSeparatorGetsNoSecond) {
  makeZip("a.zip", {{"f.txt", "x"}});
  // The destination carries its own trailing "/"; the file must still land directly in out.
  dest = OString(std::string_view(path("out") + "/"));
  LogCapture log;
  EXPECT_TRUE(extract("a.zip"));
  EXPECT_TRUE(fs::is_regular_file(path("out/f.txt")));
  EXPECT_EQ(readFile(path("out/f.txt")), "x");
}

TEST_F(ZipTest, HostileNamesAreRefusedBeforeAnythingIsWritten) {
  // The list includes "a/../b.txt", which would resolve inside the folder, and empty or "."
  // components such as "a//b.txt" and "./a.txt". All are refused, not only the names that escape.
  const char* names[] = {"../evil.txt", "..\\evil.txt", "a/../../evil.txt", "a\\..\\..\\evil.txt",
                         "/abs.txt",    "\\abs.txt",    "C:/evil.txt",      "C:evil.txt",
                         "a//b.txt",    "./a.txt",      "a/./b.txt",        "..",
                         "/",           "a/../b.txt"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // Each case runs with fresh error text, count and output folder, so one case's leftovers
    // cannot hide another's failure.
    errors = OString();
    done = 0;
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    // The bad name sits between two good entries, so the check on out below shows that "first.txt"
    // was not written either.
    makeZip("h.zip", {{"first.txt", "1"}, {name, "bad"}, {"last.txt", "3"}});
    LogCapture log;
    EXPECT_FALSE(extract("h.zip"));
    expectOneErrorLine(std::string("OUnZip entry name refused: ") + name);
    EXPECT_EQ(log.count("", "OUnZip: Refusing entry outside the destination folder"), 1u);
    // No entry counts, since refusal happens before any extraction.
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(fs::exists(path("evil.txt")));
    EXPECT_FALSE(fs::exists("/abs.txt"));
    // Every name is looked at before the first is written.
    EXPECT_TRUE(fs::is_empty(path("out")));
  }
}

TEST_F(ZipTest, LongNamesAreWrittenWholeOrNotAtAll) {
  std::string a(200, 'a'), b(200, 'b'), c(200, 'c');
  std::string deep;
  // 20 components of 250 bytes plus a slash make 5020 bytes before "x.txt".
  for (int i = 0; i < 20; ++i) deep += std::string(250, static_cast<char>('d' + i % 10)) + "/";
  struct Case {
    const char* what;
    std::string name;
    bool written;
  };
  const Case cases[] = {
      {"602 bytes in components of 200", a + "/" + b + "/" + c + ".txt", true},
      {"a component of 255 bytes", std::string(251, 'e') + ".txt", true},
      {"a component of 256 bytes", std::string(252, 'f') + ".txt", false},
      {"a folder component of 300 bytes", std::string(300, 'g') + "/x.txt", false},
      {"a path over the system's limit", deep + "x.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errors = OString();
    done = 0;
    fs::remove_all(path("out"));
    fs::create_directories(path("out"));
    makeZip("long.zip", {{"first.txt", "1"}, {c.name, "x"}});
    LogCapture log;
    EXPECT_EQ(extract("long.zip"), c.written) << errors.narrow();
    if (c.written) {
      EXPECT_EQ(readFile(path("out/" + c.name)), "x");
      continue;
    }
    // Only the first 100 bytes of the name are checked to appear in the error.
    expectOneErrorLine("OUnZip entry name too long: " + c.name.substr(0, 100));
    EXPECT_EQ(log.count("", "OUnZip: Entry name too long for the file system"), 1u);
    // The refusal happens before "first.txt" is written, so out stays empty.
    EXPECT_TRUE(fs::is_empty(path("out")));
  }
}

TEST_F(ZipTest, CorruptedEntriesFailAndLeaveNoFile) {
  const std::string content = pattern(100000);
  const std::string compressed = rawDeflate(content);
  struct Case {
    const char* name;
    std::string bytes;
    uLong size;
    uLong crc;
    const char* error;
  };
  // Each case makes the archive lie in a different way: a CRC off by one bit, a declared size 100
  // bytes past what the stream holds, or a stream that is not valid deflate.
  const Case cases[] = {
      {"wrong crc", compressed, content.size(), crcOf(content) ^ 1u, "unzCloseCurrentFile error -105"},
      {"stream shorter than its size", compressed, content.size() + 100, crcOf(content), "OUnZip entry truncated"},
      {"garbage data", pattern(5000).replace(0, 1, "\xff"), 8000, 0, "unzReadCurrentFile error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors = OString();
    done = 0;
    zipFile zip = zipOpen64(path("bad.zip").c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    // A correct entry before the broken one, and one after it, which must never be reached.
    addEntry(zip, {"good.txt", "fine"});
    addRawEntry(zip, "broken.bin", c.bytes, c.size, c.crc);
    addEntry(zip, {"after.txt", "never"});
    ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
    LogCapture log;
    EXPECT_FALSE(extract("bad.zip"));
    expectOneErrorLine(c.error);
    // "good.txt" is counted before the failure, but the rollback below still removes its file.
    EXPECT_EQ(done, 1u);
    // What came before the broken entry is taken back with it.
    EXPECT_TRUE(fs::is_empty(path("out")));
  }
}

TEST_F(ZipTest, AStopBetweenBlocksEndsTheExtractionWithNothingLeft) {
  // An entry of several blocks after a small one; the stop comes once the big one has begun.
  makeZip("big.zip", {{"first.txt", "fine"}, {"big.bin", pattern(3 << 20)}, {"after.txt", "never"}});
  OString archive = opath("big.zip");
  int asked = 0;
  // The callback answers true on its fourth call, which by the comment above falls after big.bin
  // has begun.
  EXPECT_FALSE(OUnZip::extractAll(&dest, &archive, &errors, &done, [&] { return ++asked > 3; }));
  expectOneErrorLine("OUnZip stopped while extracting");
  // Only first.txt was finished before the stop, yet the cleanup removes it as well.
  EXPECT_EQ(done, 1u);
  EXPECT_TRUE(fs::is_empty(path("out")));
}

TEST_F(ZipTest, FlippedByteInStoredEntryFailsCrcCheck) {
  const std::string content = pattern(3000);
  makeZip("s.zip", {{"stored.bin", content, 0, true}});
  std::string bytes = readFile(path("s.zip"));
  // The entry is stored uncompressed, so its content appears verbatim in the archive bytes and the
  // first 64 bytes locate it.
  size_t at = bytes.find(content.substr(0, 64));
  ASSERT_NE(at, std::string::npos);
  // Flipping one bit 1000 bytes in corrupts the data without touching any header; only the CRC
  // check at close can notice.
  bytes[at + 1000] ^= 0x20;
  writeFile(path("s.zip"), bytes);
  EXPECT_FALSE(extract("s.zip"));
  expectOneErrorLine("unzCloseCurrentFile error -105");
  EXPECT_FALSE(fs::exists(path("out/stored.bin")));
  EXPECT_EQ(done, 0u);
}

TEST_F(ZipTest, ArchivesThatDoNotOpenFail) {
  struct Case {
    const char* name;
    // An empty string means the file is removed and not written, giving the missing-file case.
    std::string bytes;  // empty: no file at all
  };
  makeZip("whole.zip", {{"a.txt", pattern(20000)}});
  std::string whole = readFile(path("whole.zip"));
  const Case cases[] = {
      {"missing", ""},
      {"not a zip", "this is plain text, not an archive"},
      {"cut short", whole.substr(0, whole.size() / 2)},
      {"end record that claims entries", std::string("PK\x05\x06\0\0\0\0\x01\0\x01\0", 12) + std::string(10, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errors = OString();
    fs::remove(path("x.zip"));
    if (!c.bytes.empty()) writeFile(path("x.zip"), c.bytes);
    LogCapture log;
    EXPECT_FALSE(extract("x.zip"));
    expectOneErrorLine("Unable to open zip archive: " + path("x.zip"));
    EXPECT_EQ(log.count("", "Unable to open zip archive: " + path("x.zip")), 1u);
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(fs::is_empty(path("out")));
    OString archive = opath("x.zip");
    // OUnZip::open fails on the same inputs, returning nullptr.
    EXPECT_EQ(OUnZip::open(&archive), nullptr);
  }
}

TEST_F(ZipTest, MissingArgumentsFailSilently) {
  makeZip("a.zip", {{"a.txt", "x"}});
  OString archive = opath("a.zip");
  LogCapture log;
  // Without a destination or an archive, extraction fails with no error text and no log line.
  EXPECT_FALSE(OUnZip::extractAll(nullptr, &archive, &errors, &done));
  EXPECT_FALSE(OUnZip::extractAll(&dest, nullptr, &errors, &done));
  EXPECT_TRUE(errors.isEmpty());
  EXPECT_EQ(log.count("", "OUnZip"), 0u);
  // The errors and done pointers may be null; extraction still runs and succeeds.
  EXPECT_TRUE(OUnZip::extractAll(&dest, &archive, nullptr, nullptr));
}

TEST_F(ZipTest, EmptyArchiveSucceedsWithNothingWritten) {
  // Empty archives are tried with and without an archive comment, since a comment changes where
  // the end record sits.
  for (const char* comment : {static_cast<const char*>(nullptr), "a comment"}) {
    SCOPED_TRACE(comment != nullptr ? comment : "no comment");
    zipFile zip = zipOpen64(path("empty.zip").c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(zip, nullptr);
    ASSERT_EQ(zipClose(zip, comment), ZIP_OK);
    OString archive = opath("empty.zip");
    auto opened = OUnZip::open(&archive);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->getEntryCount(), 0u);
    EXPECT_TRUE(extract("empty.zip")) << errors.narrow();
    EXPECT_EQ(done, 0u);
    EXPECT_TRUE(errors.isEmpty());
    EXPECT_TRUE(fs::is_empty(path("out")));
  }
}

TEST_F(ZipTest, EntryCountOfOpenedArchive) {
  makeZip("three.zip", {{"d/", ""}, {"d/a", "1"}, {"b", "2"}});
  OString archive = opath("three.zip");
  auto zip = OUnZip::open(&archive);
  ASSERT_NE(zip, nullptr);
  EXPECT_EQ(zip->getEntryCount(), 3u);
  // A null archive path yields nullptr instead of failing.
  EXPECT_EQ(OUnZip::open(nullptr), nullptr);
}

TEST_F(ZipTest, ExecutableBitIsRestoredAndNothingMore) {
  struct Case {
    const char* name;
    uint32_t mode;
    bool executable;
  };
  const Case cases[] = {
      {"tool", 0100755, true},
      {"owner-only-exec", 0100700, true},
      {"plain", 0100644, false},
      {"setuid", 0104777, true},
      {"from-dos", 0, false},
      {"no-type-bits-exec", 0755, true},
      {"symlink", 0120777, false},
  };
  std::vector<Entry> entries;
  for (const auto& c : cases) entries.push_back({c.name, "#!/bin/sh\n", c.mode});
  makeZip("perm.zip", entries);
  ASSERT_TRUE(extract("perm.zip")) << errors.narrow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st;
    // lstat inspects the written path itself, so a symlink would show up as one and fail S_ISREG.
    ASSERT_EQ(lstat(path(std::string("out/") + c.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Any execute bit in the entry makes the file executable; the exact permission set is not
    // copied.
    EXPECT_EQ((st.st_mode & 0111) != 0, c.executable);
    EXPECT_EQ(st.st_mode & 07022, 0u);  // never setuid, setgid, sticky or writable by others
  }
}

TEST_F(ZipTest, FailureTakesBackWhatTheExtractionWroteAndNothingElse) {
  // What was in the folder before stays; what the archive brought goes, into old folders or new.
  makeZip("a.zip", {{"first.txt", "1"},
                    {"old/new.txt", "2"},
                    {"old/deeper/new.txt", "3"},
                    {"fresh/", ""},
                    {"fresh/a/b.txt", "4"},
                    {"old/kept.txt", "replaced"},
                    {"taken", "x"}});
  // "taken" already exists as a folder, so opening the last entry as a file fails; the six entries
  // before it are counted.
  fs::create_directories(path("out/taken"));
  // "old" and "old/kept.txt" exist beforehand, so the rollback must keep the folder but remove
  // what the archive wrote into it.
  fs::create_directories(path("out/old"));
  writeFile(path("out/old/kept.txt"), "mine");
  writeFile(path("out/before.txt"), "mine too");
  LogCapture log;
  EXPECT_FALSE(extract("a.zip"));
  expectOneErrorLine("OUnZip writeable stream failed for " + path("out/taken"));
  EXPECT_EQ(log.count("", "OUnZip: Unable to open writeable stream for file " + path("out/taken")), 1u);
  EXPECT_EQ(done, 6u);
  std::vector<std::string> left;
  for (auto it = fs::recursive_directory_iterator(path("out")); it != fs::recursive_directory_iterator(); ++it) {
    left.push_back(fs::relative(it->path(), path("out")).string());
  }
  std::sort(left.begin(), left.end());
  // The file an entry replaced was the archive's from then on.
  EXPECT_EQ(left, (std::vector<std::string>{"before.txt", "old", "taken"}));
  EXPECT_EQ(readFile(path("out/before.txt")), "mine too");
}

TEST_F(ZipTest, FailedWriteFailsTheExtraction) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  makeZip("a.zip", {{"full.bin", pattern(50000)}});
  // Writing through the link into /dev/full makes the write fail.
  fs::create_symlink("/dev/full", path("out/full.bin"));
  EXPECT_FALSE(extract("a.zip"));
  expectOneErrorLine("OUnZip write failed for " + path("out/full.bin"));
  EXPECT_EQ(done, 0u);
  // The failure must not remove the link's target.
  EXPECT_TRUE(fs::exists("/dev/full"));
}

// ---- writing ----

// Sets a file's modification time to a whole, even second (DOS times have 2 s steps).
std::tm setModified(const std::string& file, std::time_t when) {
  // Converts through system_clock because file_clock has no direct conversion from time_t.
  auto sys = std::chrono::system_clock::from_time_t(when);
  fs::last_write_time(file, std::chrono::file_clock::from_sys(sys));
  std::tm local{};
  // The local time is returned because zip entries record local DOS time, and this is what the
  // archive should show.
  localtime_r(&when, &local);
  return local;
}

TEST_F(ZipTest, ArchiveListsBareNamesDeflatedWithLocalTimes) {
  fs::create_directories(path("logs"));
  writeFile(path("one.txt"), "first file");
  writeFile(path("logs/two.log"), pattern(70000));
  std::tm t1 = setModified(path("one.txt"), 1562231102);  // 2019-07-04
  std::tm t2 = setModified(path("logs/two.log"), 1700000000);
  // A file already at the archive path; the listing below finds only the two added entries, so
  // create replaces it.
  writeFile(path("pack.zip"), "an old file in the way");
  {
    OString archive = opath("pack.zip");
    auto zip = OZip::create(&archive);
    ASSERT_NE(zip, nullptr);
    OString one = opath("one.txt"), two = opath("logs/two.log"), missing = opath("missing.txt"),
            folder = opath("logs");
    EXPECT_TRUE(zip->addFile(&one));
    // Neither a missing file nor a folder can be added; each returns false and later adds still
    // work.
    EXPECT_FALSE(zip->addFile(&missing));
    EXPECT_FALSE(zip->addFile(&folder));
    EXPECT_TRUE(zip->addFile(&two));
  }
  // The archive is read only after zip has left its scope above.
  auto entries = listArchive(path("pack.zip"));
  ASSERT_EQ(entries.size(), 2u);
  // Entries carry only the file name: "logs/two.log" is stored as "two.log".
  EXPECT_EQ(entries[0].name, "one.txt");
  EXPECT_EQ(entries[1].name, "two.log");
  EXPECT_EQ(entries[0].data, "first file");
  EXPECT_EQ(entries[1].data, readFile(path("logs/two.log")));
  const std::tm* times[] = {&t1, &t2};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(entries[i].method, static_cast<uLong>(Z_DEFLATED));
    // tm counts years from 1900 while tm_unz holds the full year.
    EXPECT_EQ(entries[i].date.tm_year, static_cast<uInt>(times[i]->tm_year + 1900));
    EXPECT_EQ(entries[i].date.tm_mon, static_cast<uInt>(times[i]->tm_mon));
    EXPECT_EQ(entries[i].date.tm_mday, static_cast<uInt>(times[i]->tm_mday));
    EXPECT_EQ(entries[i].date.tm_hour, static_cast<uInt>(times[i]->tm_hour));
    EXPECT_EQ(entries[i].date.tm_min, static_cast<uInt>(times[i]->tm_min));
    EXPECT_EQ(entries[i].date.tm_sec, static_cast<uInt>(times[i]->tm_sec));
  }
}

TEST_F(ZipTest, CreateFailsWhereNoFileCanBeMade) {
  OString inMissingFolder = opath("no/such/folder/a.zip");
  EXPECT_EQ(OZip::create(&inMissingFolder), nullptr);
  EXPECT_EQ(OZip::create(nullptr), nullptr);
}

// Limits the size of files this process writes, for as long as it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // SIGXFSZ is ignored because by default exceeding RLIMIT_FSIZE kills the process; ignored, the
    // write fails with an error instead.
    previousHandler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limit = previous_;
    // Only the soft limit changes, so the destructor can raise it back to the previous value.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores the limit first, then the handler, so a signal raised in between is still ignored.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit previous_{};
  sighandler_t previousHandler_;
};

TEST_F(ZipTest, AddFileAnswersFalseOnWriteError) {
  writeFile(path("big.bin"), pattern(2 * 1024 * 1024));
  OString archive = opath("limited.zip"), big = opath("big.bin");
  auto zip = OZip::create(&archive);
  ASSERT_NE(zip, nullptr);
  {
    // The 2 MiB input cannot fit under a 256 KiB file size limit, so writing the entry fails.
    FileSizeLimit limit(256 * 1024);
    EXPECT_FALSE(zip->addFile(&big));
  }
  // The directory could be written now, but the archive stays broken.
  EXPECT_FALSE(zip->close());
}

TEST_F(ZipTest, CloseReportsAFailedFinalWrite) {
  writeFile(path("small.bin"), pattern(50000));
  OString full = opath("full.zip"), fine = opath("fine.zip"), small = opath("small.bin");
  auto zip = OZip::create(&full);
  ASSERT_NE(zip, nullptr);
  ASSERT_TRUE(zip->addFile(&small));
  {
    // From here on the disk takes nothing more: what is still to be written is lost.
    FileSizeLimit limit(fs::file_size(path("full.zip")));
    EXPECT_FALSE(zip->close());
  }
  // Once close has failed, a second close and a later addFile both return false.
  EXPECT_FALSE(zip->close());
  EXPECT_FALSE(zip->addFile(&small));

  // A separate archive written with no limit is unaffected, so the failures above come from the
  // limit only.
  auto good = OZip::create(&fine);
  ASSERT_TRUE(good->addFile(&small));
  EXPECT_TRUE(good->close());
  EXPECT_EQ(listArchive(path("fine.zip")).size(), 1u);
}

TEST_F(ZipTest, ExtractionRoundTripsWhatOZipWrote) {
  writeFile(path("a.bin"), pattern(300000));
  {
    OString archive = opath("rt.zip"), file = opath("a.bin");
    auto zip = OZip::create(&archive);
    ASSERT_NE(zip, nullptr);
    ASSERT_TRUE(zip->addFile(&file));
  }
  EXPECT_TRUE(extract("rt.zip"));
  EXPECT_EQ(readFile(path("out/a.bin")), readFile(path("a.bin")));
}

// ---- CRC-32 ----

TEST_F(ZipTest, Crc32OfStreams) {
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t skip;
    uint32_t expected;
  };
  // 0xCBF43926 is the standard CRC-32 check value for "123456789"; an empty input gives 0.
  const Case cases[] = {
      {"empty", "", 0, 0},
      {"check value", "123456789", 0, 0xCBF43926u},
      {"from the current position", "xx123456789", 2, 0xCBF43926u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(path("crc.bin"), c.bytes);
    OString file = opath("crc.bin");
    auto in = OFileInputStream::open(&file);
    ASSERT_NE(in, nullptr);
    // Skipping two bytes shows the CRC covers only what is read from the stream's current position
    // on.
    in->skip(c.skip);
    EXPECT_EQ(OUnZip::computeCrc32(in.get()), c.expected);
  }
  // A null stream gives 0.
  EXPECT_EQ(OUnZip::computeCrc32(nullptr), 0u);
}

TEST_F(ZipTest, Crc32MatchesWhatTheArchiveRecords) {
  // Three full blocks of 65535 bytes plus 17 more cover several reads and a short last one.
  writeFile(path("many-blocks.bin"), pattern(65535 * 3 + 17));
  {
    OString archive = opath("c.zip"), file = opath("many-blocks.bin");
    auto zip = OZip::create(&archive);
    ASSERT_TRUE(zip->addFile(&file));
  }
  auto entries = listArchive(path("c.zip"));
  ASSERT_EQ(entries.size(), 1u);
  OString file = opath("many-blocks.bin");
  auto in = OFileInputStream::open(&file);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(OUnZip::computeCrc32(in.get()), entries[0].crc);
  // Asked before every block: a stop after the second block ends the reading there.
  in = OFileInputStream::open(&file);
  int asked = 0;
  uint32_t crc = 0;
  // The callback stops on its third call, before the third block. The function returns false and
  // leaves the output CRC at 0, so it writes no partial value.
  EXPECT_FALSE(OUnZip::computeCrc32(in.get(), [&] { return ++asked > 2; }, &crc));
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(crc, 0u);
  // Two blocks of 65535 were read, so exactly one block plus 17 bytes remain in the stream.
  EXPECT_EQ(in->available(), 65535u + 17);
}

}  // namespace
