#include "networklib/ofiledownload.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/mount.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <array>
#include <regex>
#include <thread>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <set>

#include "network_fixture.h"
#include "networklib/ocurlhub.h"
#include "networklib/ocurltransfer.h"
#include "networklib/odownload.h"
#include "networklib/odownloadlanes.h"
#include "networklib/onetworktools.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/tests/faultyfilesystem.h"
#include "platformlib/tests/platformtest.h"

using nettest::net;

namespace {

constexpr size_t kFileSize = 300 * 1024 + 17;

std::unique_ptr<OFileDownload> download(const std::string& url, const std::string& destination, uint32_t streams) {
  OString u(std::string_view{url});
  OString d(std::string_view{destination});
  return OFileDownload::create(&u, &d, nullptr, streams, 0);
}

// Runs a download to its end; the controller wakes when its workers finish.
void runToEnd(OFileDownload* d) {
  EXPECT_TRUE(d->start().ok());
  d->join();
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct Case {
  const char* name;
  const char* query;  // faults for the fixture
  uint32_t streams;
  bool tls;
  OFileDownloadState state;
  int64_t errorCode;
  const char* message;  // part of the error message, "" for none expected
  const char* logLine;  // part of a log line naming this case's URL, "" for none
};

std::string describe(const Case& c) { return std::string(c.name) + " " + c.query; }

}  // namespace

// One table of cases against the fixture; every completed file is compared
// byte for byte, every failed one must hold no byte from a wrong offset.
TEST(OFileDownload, AgainstServerFaults) {
  const Case cases[] = {
      {"one-range", "", 1, false, FILE_DOWNLOAD_COMPLETE, 0, "", "ODownload Complete for ["},
      {"four-ranges", "", 4, false, FILE_DOWNLOAD_COMPLETE, 0, "", "ODownload Complete for ["},
      {"tls", "", 3, true, FILE_DOWNLOAD_COMPLETE, 0, "", "ODownload Complete for ["},
      {"no-accept-ranges", "no_accept_ranges=1", 4, false, FILE_DOWNLOAD_COMPLETE, 0, "",
       "- Switching to singlethreaded download"},
      {"ignores-range", "ignore_range=1", 4, false, FILE_DOWNLOAD_COMPLETE, 0, "",
       "ran out of retries, switching to single threaded download"},
      {"third-try-partial", "ignore_range_times=2", 2, false, FILE_DOWNLOAD_COMPLETE, 0, "",
       "status response was 200 auto-retrying attempt: [2] of [3]"},
      {"always-416", "range_status=416", 4, false, FILE_DOWNLOAD_FAILED, 416, "416 Error Returned",
       "requested range was not satisfiable, switching to single threaded download"},
      {"range-404", "range_status=404", 2, false, FILE_DOWNLOAD_FAILED, 404,
       "return http status code 404 and not 206 as expected", "ODownload Failed for ["},
      {"wrong-content-range", "bad_content_range=1", 2, false, FILE_DOWNLOAD_FAILED, 206, "got Content-Range [bytes ",
       "ODownload Failed for ["},
      {"drop", "drop_at=70000", 2, false, FILE_DOWNLOAD_FAILED, 0, "has stalled due to error [12030:",
       "has stalled due to error [12030:The connection with the server was terminated abnormally"},
      {"stall", "stall_at=5000", 1, false, FILE_DOWNLOAD_FAILED, 0, "has stalled due to error [12002:",
       "has stalled due to error [12002:The operation timed out"},
      // A server whose size changed since the HEAD: its bytes belong to another file.
      {"other-total-206", "head_size=300000", 2, false, FILE_DOWNLOAD_FAILED, 206,
       "for a file of 307217 bytes, not the 300000 being downloaded", "ODownload Failed for ["},
      {"other-length-200", "head_size=300000&ignore_range=1", 1, false, FILE_DOWNLOAD_FAILED, 200,
       "answered 200 with Content-Length 307217, not the 300000", "ODownload Failed for ["},
      {"over-reported-size", "head_size=307300&no_accept_ranges=1", 1, false, FILE_DOWNLOAD_FAILED, 206,
       "for a file of 307217 bytes, not the 307300 being downloaded", "ODownload Failed for ["},
      // Legal 206s shorter than asked: each range goes on from where the last answer ended.
      {"short-206s", "max_range=40000", 1, false, FILE_DOWNLOAD_COMPLETE, 0, "", "ODownload Complete for ["},
      {"short-206s-ranges", "max_range=40000", 3, false, FILE_DOWNLOAD_COMPLETE, 0, "", "ODownload Complete for ["},
      // Changed between the HEAD and the GET, told only by where a body without Content-Length ends: longer is
      // fetched again from its first byte (and fails while the HEAD still gives the old size), shorter is cut short.
      {"longer-no-length", "head_size=300000&ignore_range=1&no_get_length=1", 1, false, FILE_DOWNLOAD_FAILED, 200,
       "sent more than the 300000 bytes its answer announced: the file changed on the server", "ODownload Failed for ["},
      {"longer-no-length-once", "head_size=300000&head_size_times=1&ignore_range=1&no_get_length=1", 1, false,
       FILE_DOWNLOAD_COMPLETE, 0, "", "the file changed on the server; it is fetched again from its first byte"},
      {"shorter-no-length", "head_size=307300&ignore_range=1&no_get_length=1", 1, false, FILE_DOWNLOAD_FAILED, 0,
       "ended after 307217 of the 307300 bytes of the range from 0", "ODownload Failed for ["},
      {"short-206s-other-total", "max_range=1000&head_size=307300", 1, false, FILE_DOWNLOAD_FAILED, 206,
       "for a file of 307217 bytes, not the 307300 being downloaded", "ODownload Failed for ["},
      {"206-length-not-its-span", "length_delta=1", 1, false, FILE_DOWNLOAD_FAILED, 206,
       "] with Content-Length 307218; nothing written", "ODownload Failed for ["},
      {"head-refused", "head_status=405", 2, false, FILE_DOWNLOAD_FAILED, 405, "result code was [405]",
       "OFileDownload: File doesnt exist(404) or timeout error for url ["},
      {"no-length", "no_length=1", 2, false, FILE_DOWNLOAD_FAILED, 0, "",
       "does not contain Content-length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(describe(c));
    std::string name = std::string("fault-") + c.name + ".bin";
    std::string data = net().serve(name, kFileSize);
    std::string token = nettest::uniqueToken("dl");
    std::string path = "/files/" + name + "?token=QS3cret-" + token + (*c.query ? "&" : "") + c.query;
    std::string url = c.tls ? net().https(path) : net().http(path);
    std::string destination = net().scratch(token) + "/nested/folder/" + name;
    auto d = download(url, destination, c.streams);
    ASSERT_TRUE(d);
    runToEnd(d.get());
    std::string message = d->getErrorMessage()->narrow();
    EXPECT_EQ(c.state, d->getState()) << message;
    EXPECT_EQ(c.errorCode, d->getErrorCode());
    // A failure always says why.
    if (c.state == FILE_DOWNLOAD_FAILED) {
      EXPECT_FALSE(message.empty());
    }
    if (*c.message) {
      EXPECT_NE(std::string::npos, message.find(c.message)) << message;
    }
    // The URL's query holds the token: logs and messages show the URL without it.
    std::string log = net().log();
    EXPECT_EQ(std::string::npos, log.find("QS3cret")) << "the token was logged";
    EXPECT_EQ(std::string::npos, message.find("QS3cret")) << message;
    if (*c.logLine) {
      EXPECT_NE(std::string::npos, log.find(c.logLine)) << c.logLine;
      std::string shown = url.substr(0, url.find('?')) + "?[redacted]";
      EXPECT_NE(std::string::npos, log.find(shown)) << shown;
    }
    std::string got = nettest::readFile(destination);
    if (c.state == FILE_DOWNLOAD_COMPLETE) {
      EXPECT_TRUE(got == data) << "file differs";
      EXPECT_EQ(kFileSize, d->getDownloadedBytes());
      EXPECT_EQ(kFileSize, d->getTotalSize());
    } else {
      // What was written sits at its own offset; the rest is still zero.
      for (size_t at = 0; at < got.size(); ++at) {
        if (got[at] != 0 && got[at] != data[at]) {
          ADD_FAILURE() << "wrong byte at " << at;
          break;
        }
      }
    }
  }
}

TEST(OFileDownload, RangesAskForTheirOwnBytesOnly) {
  std::string data = net().serve("split.bin", 1000);
  std::string token = nettest::uniqueToken("split");
  std::string destination = net().scratch(token) + "/split.bin";
  auto d = download(net().http("/files/split.bin?token=" + token), destination, 3);
  runToEnd(d.get());
  ASSERT_EQ(FILE_DOWNLOAD_COMPLETE, d->getState());
  EXPECT_EQ(data, nettest::readFile(destination));
  std::string seen = net().requests(token);
  for (const char* range : {"bytes=0-332", "bytes=333-665", "bytes=666-999"}) {
    EXPECT_NE(std::string::npos, seen.find(range)) << seen;
  }
  ASSERT_TRUE(d->getStreamsJson());
  EXPECT_EQ(
      "{ \"streams\": [{ \"size\": 333, \"start_offset\": 0, \"current_offset\": 333 },"
      "{ \"size\": 333, \"start_offset\": 333, \"current_offset\": 666 },"
      "{ \"size\": 334, \"start_offset\": 666, \"current_offset\": 1000 }] }",
      d->getStreamsJson()->narrow());
}

TEST(OFileDownload, ProgressText) {
  auto d = download(net().http("/files/none"), net().scratch("json") + "/x", 2);
  EXPECT_FALSE(d->getStreamsJson());  // no range set yet
  d->setStreamRange(0, 0, 40, 100);
  EXPECT_FALSE(d->getStreamsJson());  // slot 1 still empty
  d->setStreamRange(1, 100, 100, 0);  // a length of 0 is ignored
  d->setStreamRange(5, 100, 100, 10);  // so is an index past the count
  EXPECT_FALSE(d->getStreamsJson());
  d->setStreamRange(1, 100, 150, 1000);
  EXPECT_EQ(
      "{ \"streams\": [{ \"size\": 100, \"start_offset\": 0, \"current_offset\": 40 },"
      "{ \"size\": 1000, \"start_offset\": 100, \"current_offset\": 150 }] }",
      d->getStreamsJson()->narrow());
  EXPECT_EQ(90u, d->getDownloadedBytes());
}

// Resumes: the file exists, the total and the ranges are preset.
TEST(OFileDownload, Resume) {
  constexpr size_t kSize = 200000;
  std::string data = net().serve("resume.bin", kSize);
  struct Range {
    uint32_t index;
    uint64_t start, current, length;
  };
  struct ResumeCase {
    const char* name;
    const char* query;
    uint32_t streams;
    std::vector<Range> ranges;
    size_t present;  // leading bytes already in the file
    OFileDownloadState state;
    const char* expectRange;  // a Range header the server must have seen, "" for none
    bool anyRequest;
    size_t junk = 0;  // bytes of another file after the present ones
    bool crcWritten = false;  // the whole file came in order through one range: its CRC came with it
  } cases[] = {
      {"complete", "", 1, {{0, 0, kSize, kSize}}, kSize, FILE_DOWNLOAD_COMPLETE, "", false},
      {"one-range-afresh", "", 1, {}, 0, FILE_DOWNLOAD_COMPLETE, "bytes=0-199999", true, 0, true},
      {"one-past-end", "", 2, {{0, 0, 100001, 100000}, {1, 100000, 200001, 100000}}, kSize, FILE_DOWNLOAD_COMPLETE,
       "", false},
      {"rest-of-file", "", 1, {{0, 0, 5000, kSize}}, 5000, FILE_DOWNLOAD_COMPLETE, "bytes=5000-199999", true},
      {"no-ranges-splits-afresh", "", 2, {}, 0, FILE_DOWNLOAD_COMPLETE, "bytes=100000-199999", true},
      {"server-ignores-range", "ignore_range=1", 1, {{0, 0, 5000, kSize}}, 5000, FILE_DOWNLOAD_COMPLETE, "", true, 0,
       true},
      // A leftover longer than the file loses its tail, fetched or not.
      {"longer-leftover-complete", "", 1, {{0, 0, kSize, kSize}}, kSize, FILE_DOWNLOAD_COMPLETE, "", false, 777},
      {"longer-leftover-resumed", "", 1, {{0, 0, 5000, kSize}}, 5000, FILE_DOWNLOAD_COMPLETE, "bytes=5000-199999",
       true, kSize},
      {"gap-is-not-complete", "", 3, {{0, 0, 0, 60000}, {2, 120000, 120000, 80000}}, 0, FILE_DOWNLOAD_FAILED, "",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token = nettest::uniqueToken("resume");
    std::string destination = net().scratch(token) + "/resume.bin";
    // What a failed earlier run left: the fetched head of the file, nothing after it.
    nettest::writeFile(destination, data.substr(0, c.present) + std::string(c.junk, 'j'));
    auto d = download(net().http("/files/resume.bin?token=" + token + (*c.query ? "&" : "") + c.query),
                      destination, c.streams);
    d->setTotalSize(kSize);
    for (const auto& r : c.ranges) d->setStreamRange(r.index, r.start, r.current, r.length);
    runToEnd(d.get());
    EXPECT_EQ(c.state, d->getState());
    std::string seen = net().requests(token);
    EXPECT_EQ(c.anyRequest, seen != "[]") << seen;
    if (*c.expectRange) {
      EXPECT_NE(std::string::npos, seen.find(c.expectRange)) << seen;
    }
    std::string got = nettest::readFile(destination);
    uint32_t crc = 0;
    EXPECT_EQ(c.crcWritten, d->getWrittenCrc(&crc));
    if (c.crcWritten) {
      EXPECT_EQ(crc, crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    }
    if (c.state == FILE_DOWNLOAD_COMPLETE) {
      EXPECT_TRUE(got == data) << "file differs";
    } else {
      EXPECT_EQ(kSize, got.size());  // set to its full length before the workers start
      EXPECT_NE(std::string::npos, d->getErrorMessage()->narrow().find("do not cover"));
    }
  }
}

TEST(OFileDownload, ServerThatIgnoresRangesOnResumeIsFetchedWhole) {
  std::string data = net().serve("whole.bin", 50000);
  std::string token = nettest::uniqueToken("whole");
  std::string destination = net().scratch(token) + "/whole.bin";
  nettest::writeFile(destination, std::string(50000, 'x'));
  auto d = download(net().http("/files/whole.bin?token=" + token + "&ignore_range=1"), destination, 1);
  d->setTotalSize(50000);
  d->setStreamRange(0, 0, 5000, 50000);
  runToEnd(d.get());
  ASSERT_EQ(FILE_DOWNLOAD_COMPLETE, d->getState());
  EXPECT_TRUE(nettest::readFile(destination) == data);
  std::string seen = net().requests(token);
  // The first request and its three retries ask from 5000 on; the restart asks for everything.
  EXPECT_EQ(4u, countOf(seen, "bytes=5000-49999")) << seen;
  EXPECT_EQ(1u, countOf(seen, "bytes=0-49999")) << seen;
  EXPECT_EQ(1u, countOf(seen, "\"HEAD\"")) << seen;
}

TEST(OFileDownload, StopKeepsFileAndProgress) {
  constexpr size_t kSize = 600 * 1024;
  net().serve("stop.bin", kSize);
  std::string destination = net().scratch(nettest::uniqueToken("stop")) + "/stop.bin";
  // The server sends 300 KiB and then nothing until the client leaves.
  auto d = download(net().http("/files/stop.bin?stall_at=307200"), destination, 1);
  EXPECT_TRUE(d->start().ok());
  ASSERT_TRUE(nettest::waitUntil([&] { return d->getDownloadedBytes() >= 128 * 1024; }));
  d->stop();
  EXPECT_TRUE(d->isFinished());
  EXPECT_EQ(FILE_DOWNLOAD_DOWNLOADING, d->getState());
  EXPECT_EQ(kSize, std::filesystem::file_size(destination));
  auto progress = d->getStreamsJson();
  ASSERT_TRUE(progress);
  EXPECT_NE(std::string::npos, progress->narrow().find("\"start_offset\": 0"));
  EXPECT_GE(d->getDownloadedBytes(), 128u * 1024);
  EXPECT_LE(d->getDownloadedBytes(), 307200u);
}

TEST(OFileDownload, StopWhileWaitingForTheHead) {
  net().serve("silent.bin", 1000);
  auto d = download(net().http("/files/silent.bin?stall_head=1"), net().scratch(nettest::uniqueToken("silent")) + "/silent.bin", 1);
  EXPECT_TRUE(d->start().ok());
  ASSERT_TRUE(nettest::waitUntil([&] { return d->getState() == FILE_DOWNLOAD_HEAD_REQUEST; }));
  d->stop();
  EXPECT_TRUE(d->isFinished());
  EXPECT_NE(FILE_DOWNLOAD_FAILED, d->getState());
}

// A range worker held up past the stop bound is handed over and ends later on
// its own: by then its download is deleted, and nothing it reads may be gone.
TEST(OFileDownload, AWorkerThatOutlivesItsDownloadReadsNothingFreed) {
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  std::weak_ptr<Gate> watched = gate;
  net().serve("stuck.bin", 5000);
  std::string url = net().http("/redirect?to=" + net().http("/files/stuck.bin"));
  auto d = download(url, net().scratch(nettest::uniqueToken("stuck")) + "/stuck.bin", 1);
  // The head request's redirect passes; the range worker's is held until the gate opens, then refused.
  d->setRedirectCheck([gate](const std::string&) {
    std::unique_lock<std::mutex> guard(gate->lock);
    if (++gate->calls == 1) return true;
    gate->changed.notify_all();
    gate->changed.wait(guard, [&] { return gate->open; });
    return false;
  });
  gate.reset();
  EXPECT_TRUE(d->start().ok());
  {
    auto held = watched.lock();
    ASSERT_TRUE(held);
    std::unique_lock<std::mutex> guard(held->lock);
    ASSERT_TRUE(held->changed.wait_for(guard, std::chrono::seconds(60), [&] { return held->calls == 2; }));
  }
  d->stop();
  d.reset();
  {
    auto held = watched.lock();
    ASSERT_TRUE(held) << "the held worker is still running";
    std::lock_guard<std::mutex> guard(held->lock);
    held->open = true;
    held->changed.notify_all();
  }
  // The worker runs to its end and is freed with everything that held the check.
  EXPECT_TRUE(nettest::waitUntil([&] { return watched.expired(); }));
}

TEST(OFileDownload, CreateNeedsUrlAndDestination) {
  OString text("x");
  EXPECT_FALSE(OFileDownload::create(nullptr, &text, nullptr, 1, 0));
  EXPECT_FALSE(OFileDownload::create(&text, nullptr, nullptr, 1, 0));
}

// A file system that fills up: the download fails with the storage message.
TEST(OFileDownload, FullDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  std::string mountPoint = net().scratch(nettest::uniqueToken("full"));
  if (mount("tovtest", mountPoint.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "cannot mount tmpfs";
  net().serve("full.bin", 1 << 20);
  struct FullCase {
    const char* name;
    bool resume;
  } cases[] = {{"fresh", false}, {"resume", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string destination = mountPoint + "/" + c.name + ".bin";
    if (c.resume) nettest::writeFile(destination, "");
    auto d = download(net().http("/files/full.bin"), destination, 2);
    if (c.resume) {
      d->setTotalSize(1 << 20);
      d->splitStreams();
    }
    runToEnd(d.get());
    EXPECT_EQ(FILE_DOWNLOAD_FAILED, d->getState());
    EXPECT_EQ("Failed to write to filesystem, please check there is enough storage space",
              d->getErrorMessage()->narrow());
    // Progress never counts bytes that did not reach the disk.
    EXPECT_LE(d->getDownloadedBytes(), 256u * 1024);
    std::filesystem::remove(destination);
  }
  umount(mountPoint.c_str());
}

namespace {

uint32_t crcOf(const std::string& data) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The validator as the fixture's request log (JSON) shows it.
std::string logged(const std::string& validator) {
  std::string out;
  for (char c : validator) out += c == '"' ? std::string("\\\"") : std::string(1, c);
  return "\"if_range\": \"" + out + "\"";
}

}  // namespace

// The bytes are written by the thread that receives them, however small the
// pieces come: one byte per packet, on a hub's thread (as a game's lanes run
// files) and on a download's own threads, through one range and through several.
TEST(OFileDownload, BytesWrittenAsTheyArriveOneAtATime) {
  constexpr size_t kSize = 3001;
  std::string data = net().serve("trickle.bin", kSize);
  struct TrickleCase {
    const char* name;
    uint32_t streams;
    bool onHub;
  } cases[] = {{"hub-one-range", 1, true}, {"hub-three-ranges", 3, true}, {"own-thread-one-range", 1, false},
               {"own-threads-three-ranges", 3, false}};
  auto hub = OCurlHub::create(4);
  ASSERT_TRUE(hub);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string destination = net().scratch(nettest::uniqueToken("trickle")) + "/trickle.bin";
    auto d = download(net().http("/files/trickle.bin?chunk=1"), destination, c.streams);
    if (c.onHub) {
      d->runHere(hub);
    } else {
      runToEnd(d.get());
    }
    ASSERT_EQ(FILE_DOWNLOAD_COMPLETE, d->getState()) << d->getErrorMessage()->narrow();
    EXPECT_TRUE(nettest::readFile(destination) == data) << "file differs";
    EXPECT_EQ(kSize, d->getDownloadedBytes());
    uint32_t crc = 0;
    // One range writes the file in order: its CRC comes with the writes.
    EXPECT_EQ(c.streams == 1, d->getWrittenCrc(&crc));
    if (c.streams == 1) {
      EXPECT_EQ(crcOf(data), crc);
    }
  }
}

// A size the caller knows (a manifest's) needs no HEAD: the file is made at
// that size by the thread that runs the download.
TEST(OFileDownload, KnownSizeMakesTheFileWithoutAskingTheServer) {
  std::string data = net().serve("known.bin", 70000);
  std::string token = nettest::uniqueToken("known");
  std::string destination = net().scratch(token) + "/deeper/folder/known.bin";
  auto d = download(net().http("/files/known.bin?token=" + token), destination, 1);
  d->setKnownSize(data.size());
  auto hub = OCurlHub::create(1);
  d->runHere(hub);
  ASSERT_EQ(FILE_DOWNLOAD_COMPLETE, d->getState());
  EXPECT_TRUE(nettest::readFile(destination) == data);
  std::string seen = net().requests(token);
  EXPECT_EQ(0u, countOf(seen, "\"HEAD\"")) << seen;
  EXPECT_FALSE(d->allocationFailed());

  // A file that cannot be made fails at once and says what the system said; it is no want of room.
  std::string blocked = net().scratch(token) + "/plain";
  nettest::writeFile(blocked, "a file, not a folder");
  auto refused = download(net().http("/files/known.bin"), blocked + "/known.bin", 1);
  refused->setKnownSize(data.size());
  refused->runHere(hub);
  EXPECT_EQ(FILE_DOWNLOAD_FAILED, refused->getState());
  EXPECT_TRUE(refused->allocationFailed());
  std::string message = refused->getErrorMessage()->narrow();
  EXPECT_NE(message.find("Not a directory"), std::string::npos) << message;
  EXPECT_EQ(message.find("storage space"), std::string::npos) << message;
}

// File errors keep their cause: only a full disk or quota reads as want of
// room; a process out of descriptors waits until one is free and goes on, on
// the thread that runs the download (a lane) or on its own.
TEST(OFileDownload, FileErrorsKeepTheirCause) {
  std::string data = net().serve("cause.bin", 70000);
  struct CauseCase {
    const char* name;
    FileFault fault;
    bool onLane;
    bool completes;
    bool allocation;      // failed making the file
    const char* message;  // part of the error message
    uint32_t ranges = 1;  // the file made at its size is the first range's; any other range opens it
  } cases[] = {
      {"no descriptor for the allocation", {FileFault::kOpen, "", 1, EMFILE, false}, true, true, false, ""},
      {"no descriptor in the system", {FileFault::kOpen, "", 1, ENFILE, false}, false, true, false, ""},
      {"no descriptor for the second range", {FileFault::kOpen, "", 2, EMFILE, false}, true, true, false, "", 2},
      {"no descriptor, three times", {FileFault::kOpen, "", 1, EMFILE, true}, false, true, false, ""},
      {"refused", {FileFault::kOpen, "", 1, EACCES}, true, false, true, "Permission denied"},
      {"disk full", {FileFault::kFallocate, "", 1, ENOSPC}, true, false, true, "storage space"},
      {"quota", {FileFault::kFallocate, "", 1, EDQUOT}, false, false, true, "storage space"},
      {"write error", {FileFault::kWrite, "", 1, EIO}, true, false, false, "Input/output error"},
      {"disk full while writing", {FileFault::kWrite, "", 1, ENOSPC}, false, false, false, "storage space"},
  };
  auto hub = OCurlHub::create(1);
  for (const CauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string token = nettest::uniqueToken("cause");
    std::string destination = net().scratch(token) + "/cause.bin";
    FileFault fault = c.fault;
    fault.pathPart = token;
    FaultyFileSystem fs(fault);
    auto d = download(net().http("/files/cause.bin"), destination, c.ranges);
    d->setKnownSize(data.size());
    // A sticky shortage of descriptors passes after three failed opens.
    std::atomic<bool> released{false};
    std::thread release;
    if (fault.sticky && fault.err == EMFILE) {
      release = std::thread([&] {
        nettest::waitUntil([&] { return fs.failed() >= 3; });
        fs.arm(FileFault{});
        released = true;
      });
    }
    int failed = 0;
    c.onLane ? d->runHere(hub) : runToEnd(d.get());
    if (release.joinable()) {
      release.join();
      failed = released ? 3 : 0;
    } else {
      failed = fs.failed();
    }
    std::string message = d->getErrorMessage()->narrow();
    EXPECT_GE(failed, 1);
    if (c.completes) {
      EXPECT_EQ(FILE_DOWNLOAD_COMPLETE, d->getState()) << message;
      EXPECT_TRUE(nettest::readFile(destination) == data);
      continue;
    }
    EXPECT_EQ(FILE_DOWNLOAD_FAILED, d->getState());
    EXPECT_EQ(c.allocation, d->allocationFailed());
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    if (std::string(c.message) != "storage space") {
      EXPECT_EQ(message.find("storage space"), std::string::npos) << message;
    }
  }
}

// A download waiting for a descriptor that never comes ends at a stop, neither complete nor failed for want of room.
TEST(OFileDownload, AStopEndsTheWaitForADescriptor) {
  std::string data = net().serve("nofd.bin", 70000);
  std::string token = nettest::uniqueToken("nofd");
  FaultyFileSystem fs({FileFault::kOpen, token, 1, EMFILE, true});
  auto d = download(net().http("/files/nofd.bin"), net().scratch(token) + "/nofd.bin", 1);
  d->setKnownSize(data.size());
  auto hub = OCurlHub::create(1);
  std::thread lane([&] { d->runHere(hub); });
  EXPECT_TRUE(nettest::waitUntil([&] { return fs.failed() >= 3; }));
  d->stop();
  lane.join();
  EXPECT_NE(FILE_DOWNLOAD_COMPLETE, d->getState());
  EXPECT_EQ(d->getErrorMessage()->narrow().find("storage space"), std::string::npos);
}

// Once the process has run short, a download leaves a few descriptors to the
// rest of the process (the local interface's connections): with no more than
// those free it waits, and it goes on once more come free.
TEST(OFileDownload, ADownloadLeavesAFewDescriptorsToTheRestOfTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors this test takes away";
#endif
  std::string data = net().serve("leaves.bin", 70000);
  std::string destination = net().scratch(nettest::uniqueToken("leaves")) + "/leaves.bin";
  auto d = download(net().http("/files/leaves.bin"), destination, 1);
  d->setKnownSize(data.size());
  auto hub = OCurlHub::forOneThread(2);
  ASSERT_TRUE(hub);
  platformtest::LogCapture log;
  platformtest::DescriptorsTaken taken;
  ASSERT_TRUE(taken.full());
  taken.giveBack(ODescriptorWait::kLeftForOthers);
  ODescriptorWait::noteShortage();
  std::thread lane([&] { d->runHere(hub); });
  EXPECT_TRUE(nettest::waitUntil([&] { return log.contains("waits for a file descriptor: descriptor probe: "); }))
      << log.text();
  // Its file is not even made yet.
  EXPECT_EQ(d->getState(), FILE_DOWNLOAD_PREALLOCATING);
  EXPECT_FALSE(std::filesystem::exists(destination));
  taken.release();
  lane.join();
  EXPECT_EQ(d->getState(), FILE_DOWNLOAD_COMPLETE) << d->getErrorMessage()->narrow();
  EXPECT_TRUE(nettest::readFile(destination) == data);
}

// A lane whose connection finds no descriptor for its socket waits for one
// (its file closed meanwhile) and goes on: the shortage is neither a failure
// of the file nor a network error, and the file comes whole.
TEST(OFileDownload, AConnectionWithoutADescriptorWaitsForOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks open descriptors: with every one taken they
  // report errors that are not there.
  GTEST_SKIP() << "the sanitizers need descriptors this test takes away";
#endif
  std::string data = net().serve("nosocket.bin", 70000);
  // The last descriptor is the connection's to want: none is left to the rest of the process first.
  ODescriptorWait::setLeftForOthers(0);
  struct Restore {
    ~Restore() { ODescriptorWait::setLeftForOthers(ODescriptorWait::kLeftForOthers); }
  } restore;
  // One run: true when the connection was the one left without a descriptor.
  auto run = [&]() -> bool {
    std::string token = nettest::uniqueToken("nosocket");
    std::string destination = net().scratch(token) + "/nosocket.bin";
    auto d = download(net().http("/files/nosocket.bin"), destination, 1);
    d->setKnownSize(data.size());
    auto hub = OCurlHub::forOneThread(2);
    if (!hub) {
      ADD_FAILURE() << "no hub";
      return false;
    }
    platformtest::LogCapture log;
    // The file's own opens are held back first, so that the lane waits at a known place while the test takes
    // every descriptor (again: each pause gives back what the lane's hub held).
    FaultyFileSystem fs({FileFault::kOpen, token, 1, EMFILE, true});
    platformtest::DescriptorsTaken taken;
    EXPECT_TRUE(taken.full());
    std::atomic<bool> ended{false};
    std::thread lane([&] {
      d->runHere(hub);
      ended = true;
    });
    EXPECT_TRUE(nettest::waitUntil([&] { return fs.failed() >= 3; })) << log.text();
    taken.takeAll();
    // One free descriptor: the file opens, and its connection finds none.
    taken.giveBack(1);
    fs.arm(FileFault{});
    // The hub's handle, swapped at each pause, may give back descriptors of its own after the count was
    // taken: then the connection finds one, and the run proves nothing but its bytes.
    nettest::waitUntil([&] { return log.contains("waits for a file descriptor: connect for ") || ended; });
    bool waited = log.contains("waits for a file descriptor: connect for ");
    if (waited) {
      EXPECT_EQ(d->getState(), FILE_DOWNLOAD_DOWNLOADING);
    }
    taken.release();
    lane.join();
    EXPECT_EQ(d->getState(), FILE_DOWNLOAD_COMPLETE) << d->getErrorMessage()->narrow();
    EXPECT_TRUE(nettest::readFile(destination) == data);
    EXPECT_FALSE(log.contains("got no answer")) << log.text();
    return waited;
  };
  bool waited = false;
  for (int attempt = 0; attempt < 5 && !waited && !HasFailure(); ++attempt) waited = run();
  EXPECT_TRUE(waited) << "no run left the connection without a descriptor";
}

// The machine's own host name when it resolves (through the system's
// resolver, not a name libcurl answers itself) to 127.0.0.1, where the
// fixture listens; empty otherwise.
std::string loopbackHostName() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0 || std::string(name).empty() || std::string(name) == "localhost") {
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0) return {};
  bool loopback = true;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    loopback = loopback && ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) == INADDR_LOOPBACK;
  }
  freeaddrinfo(found);
  return loopback ? name : std::string();
}

// What a connection needs besides its socket, taken away: the resolver's
// socket pair for a host name, the trust store's file for an https server.
// Each shortage is waited out like the socket's, the file made whole without
// a failed attempt; with descriptors free, a host that does not resolve and a
// server the trust store does not vouch for still fail at once.
TEST(OFileDownload, AResolverOrTrustStoreWithoutADescriptorWaitsForOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors this test takes away";
#endif
  std::string data = net().serve("nolookup.bin", 70000);
  const std::string host = loopbackHostName();
  struct ShortCase {
    const char* name;
    std::string url;
    const char* failure;  // the request's error in the log when it lacked the descriptor
  };
  ODescriptorWait::setLeftForOthers(0);
  struct Restore {
    ~Restore() { ODescriptorWait::setLeftForOthers(ODescriptorWait::kLeftForOthers); }
  } restore;
  std::vector<ShortCase> cases = {{"trust store", net().https("/files/nolookup.bin"), "] 12175"}};
  if (!host.empty()) {
    cases.push_back({"resolver", "http://" + host + ":" + std::to_string(net().plain->port()) + "/files/nolookup.bin",
                     "] 12007"});
  } else {
    std::cerr << "this machine's host name does not resolve to 127.0.0.1: the resolver's case is not run\n";
  }
  for (const ShortCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One run with `free` descriptors given back: true when the request failed for want of one past its socket.
    auto run = [&](size_t free) -> bool {
      std::string token = nettest::uniqueToken("nolookup");
      std::string destination = net().scratch(token) + "/nolookup.bin";
      auto d = download(c.url, destination, 1);
      d->setKnownSize(data.size());
      auto hub = OCurlHub::forOneThread(2);
      if (!hub) {
        ADD_FAILURE() << "no hub";
        return false;
      }
      platformtest::LogCapture log;
      FaultyFileSystem fs({FileFault::kOpen, token, 1, EMFILE, true});
      platformtest::DescriptorsTaken taken;
      EXPECT_TRUE(taken.full());
      std::atomic<bool> ended{false};
      std::thread lane([&] {
        d->runHere(hub);
        ended = true;
      });
      EXPECT_TRUE(nettest::waitUntil([&] { return fs.failed() >= 3; })) << log.text();
      taken.takeAll();
      taken.giveBack(free);
      fs.arm(FileFault{});
      nettest::waitUntil([&] { return log.contains("waits for a file descriptor: connect for ") || ended; });
      bool waited = log.contains("waits for a file descriptor: connect for ") && log.contains(c.failure);
      if (waited) {
        EXPECT_EQ(d->getState(), FILE_DOWNLOAD_DOWNLOADING);
      }
      taken.release();
      lane.join();
      EXPECT_EQ(d->getState(), FILE_DOWNLOAD_COMPLETE) << d->getErrorMessage()->narrow() << log.text();
      EXPECT_TRUE(nettest::readFile(destination) == data);
      EXPECT_FALSE(log.contains("got no answer")) << log.text();
      return waited;
    };
    bool waited = false;
    // The file takes one; the socket one more; what the hub's handle holds and gives back varies.
    for (size_t attempt = 0; attempt < 8 && !waited && !HasFailure(); ++attempt) waited = run(1 + attempt % 3);
    EXPECT_TRUE(waited) << "no run left the connection without a descriptor past its socket";
  }

  // Real failures, descriptors free: one attempt each, failed with their own cause.
  struct FailCase {
    const char* name;
    std::string url;
    int64_t code;
  } failures[] = {
      {"untrusted server", net().untrusted->url("https", "/files/nolookup.bin"), 12175},
      {"unknown host", "http://no-such-host.invalid:" + std::to_string(net().plain->port()) + "/files/nolookup.bin",
       12007},
  };
  for (const FailCase& c : failures) {
    SCOPED_TRACE(c.name);
    platformtest::LogCapture log;
    auto d = download(c.url, net().scratch(nettest::uniqueToken("nolookup")) + "/nolookup.bin", 1);
    d->setKnownSize(data.size());
    auto hub = OCurlHub::forOneThread(2);
    ASSERT_TRUE(hub);
    d->runHere(hub);
    EXPECT_EQ(d->getState(), FILE_DOWNLOAD_FAILED);
    EXPECT_EQ(d->getErrorCode(), c.code);
    EXPECT_TRUE(log.contains("got no answer")) << log.text();
    EXPECT_FALSE(log.contains("waits for a file descriptor")) << log.text();
  }
}

// A resume names the file its kept bytes came from (If-Range with its ETag, or
// its Last-Modified date when it has none): the same file goes on where it
// stopped; a file replaced since is fetched again from its first byte, never
// spliced onto the old bytes.
TEST(OFileDownload, ResumeOfAReplacedFileStartsAgainFromItsFirstByte) {
  constexpr size_t kSize = 90000;
  constexpr size_t kKept = 20000;
  struct ReplaceCase {
    const char* name;
    const char* query;  // the fixture's validators
    uint32_t streams;
    bool replaced;
  } cases[] = {
      {"etag-unchanged", "", 1, false},          {"etag-replaced", "", 1, true},
      {"modified-unchanged", "no_etag=1", 1, false}, {"modified-replaced", "no_etag=1", 1, true},
      {"two-ranges-unchanged", "", 2, false},    {"two-ranges-replaced", "", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = nettest::uniqueToken("replaced") + ".bin";
    std::string path = net().files + "/" + name;
    std::string old = net().serve(name, kSize);
    // An hour old, so a replacement differs in its Last-Modified second too.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    std::string destination = net().scratch(nettest::uniqueToken("replaced")) + "/" + name;
    std::string url = net().http("/files/" + name + "?" + c.query + (*c.query ? "&" : ""));

    // The first run breaks off after kKept bytes of each range.
    auto first = download(url + "drop_at=" + std::to_string(kKept), destination, c.streams);
    runToEnd(first.get());
    ASSERT_EQ(FILE_DOWNLOAD_FAILED, first->getState());
    std::string validator = first->getValidator();
    ASSERT_FALSE(validator.empty());
    EXPECT_EQ(*c.query == '\0', validator.front() == '"') << validator;
    // How far each range got (one may have stopped early, when the other failed first).
    auto progress = first->getStreamsJson();
    ASSERT_TRUE(progress);
    std::string text = progress->narrow();
    std::regex item("\"size\": ([0-9]+), \"start_offset\": ([0-9]+), \"current_offset\": ([0-9]+)");
    std::vector<std::array<uint64_t, 3>> ranges;  // size, start, current
    for (auto it = std::sregex_iterator(text.begin(), text.end(), item); it != std::sregex_iterator(); ++it) {
      ranges.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), std::stoull((*it)[3])});
    }
    ASSERT_EQ(c.streams, ranges.size()) << text;
    uint64_t mostKept = 0;
    for (const auto& r : ranges) {
      EXPECT_LE(r[2] - r[1], kKept) << text;
      mostKept = std::max<uint64_t>(mostKept, r[2] - r[1]);
    }
    EXPECT_EQ(kKept, mostKept) << "the range that failed first kept its bytes: " << text;

    std::string now = old;
    if (c.replaced) {
      now = nettest::makeContent(kSize, 4242);
      nettest::writeFile(path, now);
    }
    std::string token = nettest::uniqueToken("replaced");
    auto resumed = download(url + "token=" + token, destination, c.streams);
    resumed->setTotalSize(kSize);
    for (uint32_t i = 0; i < c.streams; ++i) resumed->setStreamRange(i, ranges[i][1], ranges[i][2], ranges[i][0]);
    resumed->setValidator(validator);
    runToEnd(resumed.get());
    ASSERT_EQ(FILE_DOWNLOAD_COMPLETE, resumed->getState()) << resumed->getErrorMessage()->narrow();
    EXPECT_TRUE(nettest::readFile(destination) == now) << "file differs";
    std::string seen = net().requests(token);
    EXPECT_NE(std::string::npos, seen.find(logged(validator))) << seen;
    if (!c.replaced) {
      // Each range that kept bytes goes on from where it stopped.
      for (const auto& r : ranges) {
        if (r[2] > r[1]) {
          EXPECT_NE(std::string::npos, seen.find("bytes=" + std::to_string(r[2]) + "-")) << seen;
        }
      }
      EXPECT_EQ(validator, resumed->getValidator());
    } else {
      EXPECT_NE(validator, resumed->getValidator());
      EXPECT_NE(std::string::npos, net().log().find("is another file than the one its kept bytes came from"));
    }
    uint32_t crc = 0;
    if (c.streams == 1 && c.replaced) {
      // The 200 was the new file from its first byte, written in order.
      ASSERT_TRUE(resumed->getWrittenCrc(&crc));
      EXPECT_EQ(crcOf(now), crc);
    }
  }
}

// The process's own downloads, one after another, and the redirect probe share
// one kept-alive connection to a server that keeps connections open.
TEST(OFileDownload, OwnDownloadsShareAKeptAliveConnection) {
  std::string root = net().scratch(nettest::uniqueToken("kept"));
  std::string served = root + "/served";
  std::filesystem::create_directories(served);
  std::vector<std::string> contents;
  for (int i = 0; i < 4; ++i) {
    contents.push_back(nettest::makeContent(5000 + 1000 * i, static_cast<uint32_t>(i)));
    nettest::writeFile(served + "/f" + std::to_string(i) + ".bin", contents.back());
  }
  auto server = nettest::FixtureServer::start({"--root", served, "--keep-alive"},
                                              std::string(TOV_SOURCE_DIR) + "/tovexe/tests/library/channel_server.py");
  ASSERT_TRUE(server);
  OString probe(std::string_view{server->url("http", "/f0.bin")});
  EXPECT_FALSE(ONetworkTools::getRedirectLocation(&probe));
  for (int i = 0; i < 4; ++i) {
    std::string destination = root + "/f" + std::to_string(i) + ".bin";
    auto d = download(server->url("http", "/f" + std::to_string(i) + ".bin"), destination, 1);
    runToEnd(d.get());
    ASSERT_EQ(FILE_DOWNLOAD_COMPLETE, d->getState());
    EXPECT_TRUE(nettest::readFile(destination) == contents[i]) << i;
  }
  OString count(std::string_view{server->url("http", "/_connections")});
  auto answer = ODownload::create(DOWNLOAD_VERB_GET, &count, 0, 0);
  ASSERT_TRUE(answer);
  answer->join();
  EXPECT_EQ("1", nettest::readAll(answer.get()));
}

// Each lane drives its files on its own thread through connections of its own,
// which it keeps alive for its next file: however many files, no more
// connections than lanes.
TEST(ODownloadLanes, EachLaneKeepsItsConnectionForItsNextFile) {
  std::string root = net().scratch(nettest::uniqueToken("lane-kept"));
  std::string served = root + "/served";
  std::filesystem::create_directories(served);
  constexpr int kFiles = 12;
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; ++i) {
    contents.push_back(nettest::makeContent(3000 + 4099 * i, static_cast<uint32_t>(i)));
    nettest::writeFile(served + "/f" + std::to_string(i) + ".bin", contents.back());
  }
  auto server = nettest::FixtureServer::start({"--root", served, "--keep-alive"},
                                              std::string(TOV_SOURCE_DIR) + "/tovexe/tests/library/channel_server.py");
  ASSERT_TRUE(server);
  std::vector<std::shared_ptr<OFileDownload>> files;
  {
    ODownloadLanes lanes(3, nullptr);
    ASSERT_TRUE(lanes.usable());
    for (int i = 0; i < kFiles; ++i) {
      OString u(std::string_view{server->url("http", "/f" + std::to_string(i) + ".bin")});
      OString d(std::string_view{root + "/f" + std::to_string(i) + ".bin"});
      files.push_back(std::make_shared<OFileDownload>(&u, &d, nullptr, i % 2 == 0 ? 1 : 3));
      files.back()->setQuiet(true);
      files.back()->setKnownSize(contents[i].size());
      files.back()->splitStreams();
      lanes.submit(files.back());
    }
    EXPECT_TRUE(nettest::waitUntil([&] {
      return std::all_of(files.begin(), files.end(), [](const auto& f) {
        return f->getState() == FILE_DOWNLOAD_COMPLETE || f->getState() == FILE_DOWNLOAD_FAILED;
      });
    }));
  }
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(FILE_DOWNLOAD_COMPLETE, files[i]->getState()) << i;
    EXPECT_TRUE(nettest::readFile(root + "/f" + std::to_string(i) + ".bin") == contents[i]) << i;
  }
  OString count(std::string_view{server->url("http", "/_connections")});
  auto answer = ODownload::create(DOWNLOAD_VERB_GET, &count, 0, 0);
  ASSERT_TRUE(answer);
  answer->join();
  int connections = atoi(nettest::readAll(answer.get()).c_str());
  EXPECT_GE(connections, 1);
  EXPECT_LE(connections, 3);
}

namespace {

// This process's connections to a port on the loopback, open or closed by the server only.
int connectionsTo(int port) {
  std::set<std::string> ours;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) ours.insert(target.substr(8, target.size() - 9));
  }
  char remote[16];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (rem == remote && ours.count(inode) != 0) ++count;
  }
  return count;
}

}  // namespace

// Connections kept alive for a next file, by idle lanes and by the process's
// shared hub, are given back once the process has run short of descriptors:
// otherwise downloads that wait for a descriptor wait for ever while they stay.
TEST(ODownloadLanes, KeptConnectionsAreGivenBackOnceDescriptorsRunShort) {
  std::string root = net().scratch(nettest::uniqueToken("lane-shortage"));
  std::string served = root + "/served";
  std::filesystem::create_directories(served);
  constexpr int kFiles = 6;
  for (int i = 0; i < kFiles; ++i) nettest::writeFile(served + "/f" + std::to_string(i) + ".bin", nettest::makeContent(20000, i));
  auto server = nettest::FixtureServer::start({"--root", served, "--keep-alive"},
                                              std::string(TOV_SOURCE_DIR) + "/tovexe/tests/library/channel_server.py");
  ASSERT_TRUE(server);
  OString probe(std::string_view{server->url("http", "/f0.bin")});
  EXPECT_FALSE(ONetworkTools::getRedirectLocation(&probe));
  ODownloadLanes lanes(3, nullptr);
  ASSERT_TRUE(lanes.usable());
  std::vector<std::shared_ptr<OFileDownload>> files;
  for (int i = 0; i < kFiles; ++i) {
    OString u(std::string_view{server->url("http", "/f" + std::to_string(i) + ".bin")});
    OString d(std::string_view{root + "/f" + std::to_string(i) + ".bin"});
    files.push_back(std::make_shared<OFileDownload>(&u, &d, nullptr, 1));
    files.back()->setQuiet(true);
    files.back()->setKnownSize(20000);
    files.back()->splitStreams();
    lanes.submit(files.back());
  }
  ASSERT_TRUE(nettest::waitUntil([&] {
    return std::all_of(files.begin(), files.end(), [](const auto& f) { return f->getState() == FILE_DOWNLOAD_COMPLETE; });
  }));
  // The lanes wait for more files, and the shared hub for its next fetch, each with its connection kept.
  int kept = connectionsTo(server->port());
  EXPECT_GE(kept, 2);
  EXPECT_LE(kept, 4);
  ODescriptorWait::noteShortage();
  EXPECT_TRUE(nettest::waitUntil([&] { return connectionsTo(server->port()) == 0; }))
      << connectionsTo(server->port()) << " of " << kept;
  // The lanes still download afterwards, on new connections.
  OString u(std::string_view{server->url("http", "/f0.bin")});
  OString d(std::string_view{root + "/again.bin"});
  auto again = std::make_shared<OFileDownload>(&u, &d, nullptr, 1);
  again->setQuiet(true);
  again->setKnownSize(20000);
  again->splitStreams();
  lanes.submit(again);
  ASSERT_TRUE(nettest::waitUntil([&] { return again->getState() == FILE_DOWNLOAD_COMPLETE; }));
  EXPECT_TRUE(nettest::readFile(root + "/again.bin") == nettest::makeContent(20000, 0));
}

// A hub for one thread keeps its handle, and the connection it holds, while a
// transfer made on it still exists (the transfer is added to the handle and
// takes itself out when it goes); once none does, they are given back.
TEST(OCurlHub, KeptConnectionsCloseOnlyOnceNoTransferIsLeft) {
  std::string root = net().scratch(nettest::uniqueToken("hub-close"));
  std::filesystem::create_directories(root + "/served");
  nettest::writeFile(root + "/served/f.bin", nettest::makeContent(5000, 1));
  auto server = nettest::FixtureServer::start({"--root", root + "/served", "--keep-alive"},
                                              std::string(TOV_SOURCE_DIR) + "/tovexe/tests/library/channel_server.py");
  ASSERT_TRUE(server);
  auto hub = OCurlHub::forOneThread(2);
  ASSERT_TRUE(hub);
  OCurlTransfer::Request request;
  request.url = server->url("http", "/f.bin");
  request.verb = "GET";
  request.holdBody = true;
  auto transfer = OCurlTransfer::create(ONetworkTools::session(), request, hub);
  ASSERT_TRUE(transfer);
  ASSERT_TRUE(transfer->waitForResponse(nullptr));
  ASSERT_TRUE(transfer->drain(64 * 1024, nullptr));
  hub->closeKeptConnections();
  EXPECT_EQ(connectionsTo(server->port()), 1);
  transfer.reset();
  EXPECT_EQ(connectionsTo(server->port()), 1);
  hub->closeKeptConnections();
  EXPECT_EQ(connectionsTo(server->port()), 0);
  // The next transfer makes the handle again.
  auto next = OCurlTransfer::create(ONetworkTools::session(), request, hub);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->waitForResponse(nullptr));
  EXPECT_TRUE(next->drain(64 * 1024, nullptr));
  EXPECT_EQ(next->errorCode(), 0);
}

// Lanes narrow at each refusal of the server and widen again, one lane at a
// time, once the server has been quiet for the quiet period; not before.
TEST(ODownloadLanes, WidthRisesAgainOnceTheServerStopsRefusing) {
  std::string data = net().serve("lanes.bin", 4000);
  struct LaneCase {
    const char* name;
    std::chrono::milliseconds quiet;
    std::vector<size_t> widthsAfter;  // width() asked again and again once the server serves
  } cases[] = {
      {"within-the-quiet-period", std::chrono::hours(1), {1, 1, 1}},
      {"after-the-quiet-period", std::chrono::milliseconds(0), {2, 3, 4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ODownloadLanes lanes(4, nullptr, c.quiet);
    ASSERT_TRUE(lanes.usable());
    EXPECT_EQ(4u, lanes.width());
    std::string token = nettest::uniqueToken("lanes");
    // The first three ranged requests are refused with 503, the rest served.
    std::string url = net().http("/files/lanes.bin?range_status=503&range_status_times=3&token=" + token);
    std::string folder = net().scratch(token);
    auto fetch = [&](int i) {
      OString u(std::string_view{url});
      OString d(std::string_view{folder + "/" + std::to_string(i) + ".bin"});
      auto file = std::make_shared<OFileDownload>(&u, &d, nullptr, 1);
      file->setKnownSize(data.size());
      lanes.submit(file);
      EXPECT_TRUE(nettest::waitUntil([&] {
        auto state = file->getState();
        return state == FILE_DOWNLOAD_COMPLETE || state == FILE_DOWNLOAD_FAILED;
      }));
      return file;
    };
    for (int i = 0; i < 3; ++i) {
      auto refused = fetch(i);
      ASSERT_EQ(FILE_DOWNLOAD_FAILED, refused->getState());
      EXPECT_EQ(503, refused->getErrorCode());
      lanes.noteFailure(refused->getErrorCode());
    }
    auto served = fetch(3);
    ASSERT_EQ(FILE_DOWNLOAD_COMPLETE, served->getState());
    EXPECT_TRUE(nettest::readFile(folder + "/3.bin") == data);
    std::vector<size_t> widths;
    for (size_t i = 0; i < c.widthsAfter.size(); ++i) widths.push_back(lanes.width());
    EXPECT_EQ(c.widthsAfter, widths);
  }
}

// What a failed file reports is what the lanes narrow on: a server that
// refuses connections (nothing listens), or one that answers 503, takes a
// lane away; a file the server does not have, or a host that does not
// resolve, says nothing about the server's load.
TEST(ODownloadLanes, ARefusedConnectionNarrowsTheLanes) {
  std::string data = net().serve("narrow.bin", 4000);
  const std::string refused = "http://127.0.0.1:" + std::to_string(nettest::closedPort()) + "/files/narrow.bin";
  struct NarrowCase {
    const char* name;
    std::string url;
    int64_t code;
    size_t widthAfter;
  } cases[] = {
      {"connection refused", refused, 12029, 3},
      {"busy", net().http("/files/narrow.bin?range_status=503"), 503, 3},
      {"missing", net().http("/files/none-such.bin"), 404, 4},
      {"unknown host", "http://no-such-host.invalid:" + std::to_string(net().plain->port()) + "/files/narrow.bin",
       12007, 4},
  };
  for (const NarrowCase& c : cases) {
    SCOPED_TRACE(c.name);
    ODownloadLanes lanes(4, nullptr, std::chrono::hours(1));
    ASSERT_TRUE(lanes.usable());
    OString u(std::string_view{c.url});
    OString d(std::string_view{net().scratch(nettest::uniqueToken("narrow")) + "/narrow.bin"});
    auto file = std::make_shared<OFileDownload>(&u, &d, nullptr, 1);
    file->setKnownSize(data.size());
    lanes.submit(file);
    ASSERT_TRUE(nettest::waitUntil([&] {
      auto state = file->getState();
      return state == FILE_DOWNLOAD_COMPLETE || state == FILE_DOWNLOAD_FAILED;
    }));
    ASSERT_EQ(FILE_DOWNLOAD_FAILED, file->getState());
    EXPECT_EQ(c.code, file->getErrorCode()) << file->getErrorMessage()->narrow();
    lanes.noteFailure(file->getErrorCode());
    EXPECT_EQ(c.widthAfter, lanes.width());
  }
}
