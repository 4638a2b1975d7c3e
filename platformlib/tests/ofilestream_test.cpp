/*
 * Tests the file input and output streams against files written under a TovTestRoot. The reads
 * covered are zero-byte line splitting, open failures and their log text, and little-endian
 * fixed-width reads padded at end of file. The writes covered are append, truncate, seek,
 * write-behind hand-off ranges, text writers and full-disk reporting. Each test writes bytes,
 * drives a stream, then reads the file back through TovTestRoot helpers. WritebackLog replaces the
 * filesystem facade for its lifetime, so it must exist before any stream whose writebacks it
 * should record.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <utility>
#include <vector>

#include "corelib/ologger.h"
#include "corelib/ostringoutputstream.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofileoutputstream.h"
#include "platformlib/ofilesystem.h"
#include "tovtestroot.h"

namespace {

// Appends every logged line, with no separator, into one string that the test searches after
// restoring the previous backend.
struct Capture : OLogBackend {
  std::string all;
  void writeLine(const OString*, const OString& line) override { all += line.narrow(); }
};

// Only a zero byte or the end of the file ends a line, so a CR LF pair stays inside the line. An
// empty file yields no line, and each leading zero yields an empty line.
TEST(OFileStreamTest, ReadLineStopsAtZeroByteAndEnd) {
  TovTestRoot root;
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"ab\r\ncd", {"ab\r\ncd"}},
      {std::string("ab\0cd", 5), {"ab", "cd"}},
      {"", {}},
      {std::string("\0\0x", 3), {"", "", "x"}},
      // Lines longer than any read block, and a 0 byte right at a block's end.
      {std::string(100000, 'a') + '\0' + std::string(16383, 'b') + '\0' + "c",
       {std::string(100000, 'a'), std::string(16383, 'b'), "c"}},
  };
  for (const Case& c : cases) {
    TovTestRoot::write(root.file("f"), c.bytes);
    OString path(root.file("f"));
    auto in = OFileInputStream::open(&path);
    ASSERT_TRUE(in);
    std::vector<std::string> got;
    while (auto line = in->readLine()) got.push_back(line->narrow());
    // The loop ends when readLine returns nothing, so the final unterminated piece must still
    // arrive as a line.
    EXPECT_EQ(got, c.lines);
  }
  // What follows a line is still there for the other reads.
  TovTestRoot::write(root.file("f"), std::string("ab\0\x01\x02\x03\x04", 7));
  OString path(root.file("f"));
  auto in = OFileInputStream::open(&path);
  // readLine consumes "ab" and its zero byte, leaving 01 02 03 04, which readInt takes low byte
  // first as 0x04030201.
  EXPECT_EQ(in->readLine()->narrow(), "ab");
  EXPECT_EQ(in->available(), 4u);
  EXPECT_EQ(in->readInt(), 0x04030201);
}

// A missing file is logged with code 0x2 alongside the function name, and the log is checked only
// after the capture backend is removed.
TEST(OFileStreamTest, OpenFailuresLogTheWindowsCode) {
  TovTestRoot root;
  Capture capture;
  OLogBackend* previous = OLogger::backend();
  OLogger::setBackend(&capture);
  OString missing(root.file("missing")), folder(root.path());
  EXPECT_FALSE(OFileInputStream::open(&missing));
  EXPECT_FALSE(OFileInputStream::open(&folder));  // a folder must not open: read loops would spin
  // A named pipe without a writer fails at once instead of waiting for one.
  ASSERT_EQ(mkfifo(root.file("pipe").c_str(), 0600), 0);
  OString pipe(root.file("pipe"));
  // The open runs on another thread so that an open blocking on the pipe shows up as a timeout
  // instead of hanging the whole test.
  auto opening = std::async(std::launch::async, [&] { return OFileInputStream::open(&pipe) != nullptr; });
  if (opening.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "opening a named pipe waits for a writer";
    int writer = ::open(pipe.narrow().c_str(), O_WRONLY | O_NONBLOCK);  // lets the open return
    if (writer >= 0) ::close(writer);
  }
  EXPECT_FALSE(opening.get());
  // Restored before the checks because capture is a local that would otherwise stay installed past
  // its lifetime.
  OLogger::setBackend(previous);
  EXPECT_NE(capture.all.find("'OFileInputStream::open:"), std::string::npos);
  EXPECT_NE(capture.all.find("OFIS - Unable to open file " + root.file("missing") + " due to win32 code 0x2"),
            std::string::npos);
}

// Of six bytes, the first readInt takes 01..04, and the second finds only 05 06 and fills the
// missing high bytes with zero, giving 0x0605. size() still reports 6.
TEST(OFileStreamTest, FixedWidthReadsPadMissingBytes) {
  TovTestRoot root;
  TovTestRoot::write(root.file("f"), std::string("\x01\x02\x03\x04\x05\x06", 6));
  OString path(root.file("f"));
  auto in = OFileInputStream::open(&path);
  EXPECT_EQ(in->readInt(), 0x04030201);
  EXPECT_EQ(in->available(), 2u);
  EXPECT_EQ(in->readInt(), 0x0605);
  EXPECT_EQ(in->available(), 0u);
  EXPECT_EQ(in->size(), 6u);
}

TEST(OFileStreamTest, AppendCountsExistingSizeAndCreateTruncates) {
  TovTestRoot root;
  TovTestRoot::write(root.file("f"), std::string(100, 'x'));
  OString path(root.file("f"));
  {
    // The append position starts at the existing size of 100, and three single-byte writes move it
    // to 103.
    auto out = OFileOutputStream::openForAppend(&path, true);
    EXPECT_EQ(out->position(), 100u);
    for (int i = 0; i < 3; ++i) out->writeByte('y');
    EXPECT_EQ(out->position(), 103u);
  }
  EXPECT_EQ(TovTestRoot::read(root.file("f")).size(), 103u);
  {
    // Two appenders on one file never overwrite each other's lines.
    auto a = OFileOutputStream::openForAppend(&path, false);
    // Both streams write at the current end of file, so "1111" and then "2222" follow byte 103
    // without overwriting each other.
    auto b = OFileOutputStream::openForAppend(&path, false);
    OString one("1111"), two("2222");
    a->writeNarrow(&one);
    b->writeNarrow(&two);
  }
  EXPECT_EQ(TovTestRoot::read(root.file("f")).substr(103), "11112222");
  // create on an existing file truncates it to zero bytes.
  OFileOutputStream::create(&path, false);
  EXPECT_EQ(TovTestRoot::read(root.file("f")).size(), 0u);
}

TEST(OFileStreamTest, SeekToWritesInPlace) {
  TovTestRoot root;
  OString path(root.file("f"));
  auto out = OFileOutputStream::open(&path);
  OString tail("tail"), head("HE");
  // Seeking past the end and writing leaves a gap at bytes 2..5 that reads back as zeros. Writing
  // "HE" at 0 leaves the position at 2, not at the end.
  ASSERT_TRUE(out->seekTo(6));
  out->writeNarrow(&tail);
  ASSERT_TRUE(out->seekTo(0));
  out->writeNarrow(&head);
  EXPECT_EQ(out->position(), 2u);
  // Closing the stream flushes it before the file is read back.
  out.reset();
  EXPECT_EQ(TovTestRoot::read(root.file("f")), std::string("HE\0\0\0\0tail", 10));
}

// Records the writebacks started, and starts them.
class WritebackLog : public OFileSystem {
 public:
  // install returns the facade it replaces, which the destructor puts back.
  WritebackLog() { previous_ = OFileSystem::install(this); }
  ~WritebackLog() override { OFileSystem::install(previous_); }
  // Records the range, then passes it on to the base facade so the writeback still happens.
  int startWriteback(int fd, off_t offset, off_t length) override {
    ranges.emplace_back(offset, length);
    return OFileSystem::startWriteback(fd, offset, length);
  }
  std::vector<std::pair<off_t, off_t>> ranges;

 private:
  OFileSystem* previous_;
};

TEST(OFileStreamTest, WriteBehindHandsEveryWrittenByteToTheDiskOnce) {
  TovTestRoot root;
  OString path(root.file("f"));
  constexpr off_t kMiB = 1 << 20;
  std::vector<uint8_t> block(kMiB, 0x5a);
  WritebackLog log;
  {
    auto plain = OFileOutputStream::create(&path, false);
    plain->write(block.data(), kMiB);
  }
  // The plain stream never called writeBehind, so nothing may be recorded.
  EXPECT_TRUE(log.ranges.empty()) << "only a stream asked to writes behind";

  auto out = OFileOutputStream::open(&path);
  out->writeBehind(4 * kMiB);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(out->write(block.data(), kMiB), kMiB);
  // Every block as it fills, what is left before a seek, then what the new place got, at the close.
  ASSERT_TRUE(out->seekTo(2 * kMiB));
  ASSERT_EQ(out->write(block.data(), kMiB), kMiB);
  out.reset();
  // The ranges are two full 4 MiB windows, then the pending 2 MiB from 8 to 10 MiB flushed by the
  // seek, then the 1 MiB rewritten at 2 MiB, flushed at close.
  std::vector<std::pair<off_t, off_t>> expected{{0, 4 * kMiB}, {4 * kMiB, 4 * kMiB}, {8 * kMiB, 2 * kMiB},
                                                {2 * kMiB, kMiB}};
  EXPECT_EQ(log.ranges, expected);
  struct stat st;
  ASSERT_EQ(stat(root.file("f").c_str(), &st), 0);
  // The rewrite falls inside the file, so the size stays at ten blocks.
  EXPECT_EQ(st.st_size, 10 * kMiB);
}

TEST(OFileStreamTest, TextWriters) {
  TovTestRoot root;
  OString path(root.file("f"));
  auto out = OFileOutputStream::create(&path, false);
  OString smiley(u"\u263A"), withZero(u"ab\0cd", 5);
  out->writeNarrow(&smiley);
  out->writeText(&withZero, true);
  out.reset();
  // The literal is split so that \x3A cannot absorb the following "a" as a hex digit. U+263A
  // narrows to its low byte, and writeText stopped at the zero, writing only "ab".
  EXPECT_EQ(TovTestRoot::read(root.file("f")), "\x3A" "ab");

  OStringOutputStream text;
  OString five(std::string(500, 'z'));
  // A length of -1 writes the whole string, all 500 bytes.
  text.writeNarrow(&five, -1);
  EXPECT_EQ(text.position(), 500u);
}

TEST(OFileStreamTest, FullDiskShowsInTheByteCount) {
  struct stat st;
  // Writes to /dev/full fail with ENOSPC, so it stands for a full disk where the system provides
  // it.
  if (stat("/dev/full", &st) != 0) GTEST_SKIP() << "no /dev/full";
  OString path("/dev/full");
  auto out = OFileOutputStream::openForAppend(&path, false);
  ASSERT_TRUE(out);
  uint8_t bytes[4] = {1, 2, 3, 4};
  // The failed write reports zero bytes written, and the text writer reports false.
  EXPECT_EQ(out->write(bytes, 4), 0);
  OString line("x");
  EXPECT_FALSE(out->writeNarrow(&line));
}

}  // namespace
