// Archives past the 32-bit limits, written by Python's zipfile (a common writer)
// and by OZip. Their entries are zeros, so the archives and the extracted files
// stay small on disk; every extracted file is checked by its size and CRC.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "formatlib/ounzip.h"
#include "formatlib/ozip.h"
#include "formatlib/tests/testsupport.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1 << 20;

uint32_t crcOfZeros(uint64_t size) {
  static const std::vector<uint8_t> zeros(kMiB);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (uint64_t left = size; left > 0;) {
    uInt n = static_cast<uInt>(std::min<uint64_t>(left, kMiB));
    crc = crc32(crc, zeros.data(), n);
    left -= n;
  }
  return static_cast<uint32_t>(crc);
}

// The CRC of a file read as the extraction left it, without reading its holes: the
// kernel fills every page of a hole it is asked for, which costs more than the
// extraction itself. A hole's CRC is that of its zeros, joined on with crc32_combine.
uint32_t crcOfSparseFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  fstat(fd, &st);
  const off_t size = st.st_size;
  const uLong zeroMiB = crcOfZeros(kMiB);
  auto joinZeros = [&](uLong crc, uint64_t length) {
    for (; length >= kMiB; length -= kMiB) crc = crc32_combine(crc, zeroMiB, static_cast<z_off_t>(kMiB));
    return length ? crc32_combine(crc, crcOfZeros(length), static_cast<z_off_t>(length)) : crc;
  };
  std::vector<uint8_t> block(kMiB);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (off_t at = 0; at < size;) {
    off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) data = size;  // a hole to the end
    crc = joinZeros(crc, static_cast<uint64_t>(data - at));
    if (data >= size) break;
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) hole = size;
    for (off_t left = hole - data; left > 0;) {
      ssize_t n = pread(fd, block.data(), static_cast<size_t>(std::min<off_t>(left, kMiB)), hole - left);
      if (n <= 0) {
        close(fd);
        return 0;
      }
      crc = crc32(crc, block.data(), static_cast<uInt>(n));
      left -= n;
    }
    at = hole;
  }
  close(fd);
  return static_cast<uint32_t>(crc);
}

struct Expected {
  std::string name;
  uint64_t size;
  uint32_t crc;
};

class Zip64Test : public TempRootTest {
 protected:
  void SetUp() override {
    // Reading gigabytes of holes costs a disk file system a page fill each; a
    // large enough tmpfs hands out its zero page instead.
    struct statvfs shm {};
    bool roomy = statvfs("/dev/shm", &shm) == 0 && uint64_t{shm.f_bavail} * shm.f_frsize >= 8 * 1024 * kMiB;
    root_ = std::make_unique<TovTestRoot>(roomy ? "/dev/shm" : "/tmp");
    fs::create_directories(path("out"));
  }

  void make(const std::string& archive, const std::string& specs) {
    std::string command =
        "python3 '" TOV_SOURCE_DIR "/formatlib/tests/make_zip64.py' '" + path(archive) + "' " + specs;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Extracts and checks every file by a streaming CRC; the files are deleted once checked.
  void expectExtracted(const std::string& archive, const std::vector<Expected>& expected, uint32_t entries) {
    OString destination = opath("out"), source = opath(archive), errors;
    uint64_t done = 0;
    ASSERT_TRUE(OUnZip::extractAll(&destination, &source, &errors, &done)) << errors.narrow();
    EXPECT_EQ(done, entries);
    for (const auto& e : expected) {
      SCOPED_TRACE(e.name);
      std::string file = path("out/" + e.name);
      struct stat st {};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(static_cast<uint64_t>(st.st_size), e.size);
      // Blocks of zeros are holes: gigabytes of zeros take almost no disk.
      EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64 * kMiB);
      EXPECT_EQ(crcOfSparseFile(file), e.crc);
      fs::remove(file);
    }
  }
};

uint32_t crcOfText() {
  std::string text = pattern(kMiB);  // a "text" entry
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

TEST_F(Zip64Test, EntryOverTwoGiBExtractsExactly) {
  make("a.zip", "big.bin:2253:deflated after.txt:1:text");
  expectExtracted("a.zip", {{"big.bin", 2253 * kMiB, crcOfZeros(2253 * kMiB)}, {"after.txt", kMiB, crcOfText()}}, 2);
}

TEST_F(Zip64Test, EntryOverFourGiBExtractsExactly) {
  make("a.zip", "before.txt:1:text big.bin:4097:deflated after.bin:2:deflated");
  expectExtracted("a.zip",
                  {{"before.txt", kMiB, crcOfText()},
                   {"big.bin", 4097 * kMiB, crcOfZeros(4097 * kMiB)},
                   {"after.bin", 2 * kMiB, crcOfZeros(2 * kMiB)}},
                  3);
}

// Entries of about 1 GiB: from the fifth on they start beyond 4 GiB.
TEST_F(Zip64Test, ArchiveOverFourGiBExtractsEveryEntry) {
  make("a.zip", "p0:1025:stored p1:1025:stored p2:1025:stored p3:1025:stored p4:1025:stored t.txt:1:text "
                "z.bin:3:deflated");
  ASSERT_GT(fs::file_size(path("a.zip")), 5 * 1024 * kMiB);
  std::vector<Expected> expected;
  for (int i = 0; i < 5; ++i) expected.push_back({"p" + std::to_string(i), 1025 * kMiB, crcOfZeros(1025 * kMiB)});
  expected.push_back({"t.txt", kMiB, crcOfText()});
  expected.push_back({"z.bin", 3 * kMiB, crcOfZeros(3 * kMiB)});
  expectExtracted("a.zip", expected, 7);
}

// The log package's writer: a file over 4 GiB gets zip64 records that
// Python's zipfile reads, and it extracts back exactly.
TEST_F(Zip64Test, WriterStoresAFileOverFourGiB) {
  const uint64_t size = 4 * 1024 * kMiB + 3;
  {
    std::FILE* f = std::fopen(path("huge.log").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("start", f);
    std::fclose(f);
    fs::resize_file(path("huge.log"), size);
  }
  writeFile(path("small.log"), "small");
  {
    OString archive = opath("p.zip"), huge = opath("huge.log"), small = opath("small.log");
    auto zip = OZip::create(&archive);
    ASSERT_NE(zip, nullptr);
    ASSERT_TRUE(zip->addFile(&huge));
    ASSERT_TRUE(zip->addFile(&small));
    ASSERT_TRUE(zip->close());
  }
  std::string listing = path("listing.txt");
  std::string command = "python3 -c \"import sys, zipfile; [print(i.filename, i.file_size, i.CRC) for i in "
                        "zipfile.ZipFile(sys.argv[1]).infolist()]\" '" +
                        path("p.zip") + "' > '" + listing + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);

  std::string head = "start";
  uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(head.data()), 5);
  crc = crc32_combine(crc, crcOfZeros(size - 5), static_cast<z_off_t>(size - 5));
  uLong smallCrc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>("small"), 5);
  EXPECT_EQ(readFile(listing), "huge.log " + std::to_string(size) + " " + std::to_string(crc) + "\nsmall.log 5 " +
                                   std::to_string(smallCrc) + "\n");
  fs::remove(path("huge.log"));
  OString destination = opath("out"), source = opath("p.zip"), errors;
  ASSERT_TRUE(OUnZip::extractAll(&destination, &source, &errors, nullptr)) << errors.narrow();
  EXPECT_EQ(fs::file_size(path("out/huge.log")), size);
  EXPECT_EQ(crcOfSparseFile(path("out/huge.log")), crc);
  EXPECT_EQ(readFile(path("out/small.log")), "small");
}

}  // namespace
