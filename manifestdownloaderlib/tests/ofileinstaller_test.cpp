#include "manifestdownloaderlib/ofileinstaller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "formatlib/ozip.h"
#include "manifesttest.h"
#include "platformlib/tests/faultyfilesystem.h"

namespace ManifestDownloaderLib {
namespace {

namespace fs = std::filesystem;
using namespace manifesttest;

class FileInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // A fresh pair of folders and no entries.
  void reset() {
    entries_ = std::make_shared<ManifestFileEntries>();
    std::string base = net().scratch(nettest::uniqueToken("installer"));
    download_ = base + "/temp";
    install_ = base + "/game";
    folder_ = text(download_ + "/");
    fs::create_directories(download_);
    fs::create_directories(install_);
  }

  // A file in the download folder and the entry that names it.
  ManifestFileEntry* addEntry(const std::string& name, const std::vector<std::string>& actions,
                              const std::string& crc) {
    auto entry = std::make_unique<ManifestFileEntry>();
    entry->folder = &folder_;
    entry->setPath(name);
    std::string list;
    for (const auto& a : actions) list += a + '\0';
    entry->setActionsText(list);
    entry->setCrc(crc);
    entries_->push_back(std::move(entry));
    return entries_->back().get();
  }

  std::string addFile(const std::string& name, const std::vector<std::string>& actions, const std::string& crc) {
    std::string data = nettest::makeContent(3000, static_cast<uint32_t>(entries_->size() + 1));
    writeFile(download_ + "/" + name, data);
    addEntry(name, actions, crc);
    return data;
  }

  // An archive of count small files in the download folder.
  void addArchive(const std::string& name, int count, const std::vector<std::string>& actions) {
    std::string parts = download_ + "/parts-" + name;
    fs::create_directories(parts);
    OString archivePath = text(download_ + "/" + name);
    {
      auto zip = OZip::create(&archivePath);
      ASSERT_TRUE(zip);
      for (int i = 0; i < count; ++i) {
        std::string file = parts + "/f" + std::to_string(i) + ".txt";
        writeFile(file, "content " + std::to_string(i));
        OString filePath = text(file);
        ASSERT_TRUE(zip->addFile(&filePath));
      }
    }
    fs::remove_all(parts);
    addEntry(name, actions, "");
  }

  std::unique_ptr<OFileInstaller> runInstaller() {
    auto installer = OThread::make<OFileInstaller>();
    OString folder = text(install_);
    installer->setInstallFolder(&folder);
    installer->setFileEntries(entries_);
    EXPECT_TRUE(installer->start().ok());
    EXPECT_TRUE(waitForEnd(installer.get()));
    return installer;
  }

  std::string download_;
  std::string install_;
  OString folder_;  // the download folder the entries name
  std::shared_ptr<ManifestFileEntries> entries_;
};

// The archive stays until the game is ready: a second run (after a stop) installs from it again.
TEST_F(FileInstallerTest, UnzipExtractsEveryEntryAndKeepsTheArchiveUntilReady) {
  for (const char* action : {"unzip", "UNZIP"}) {
    SCOPED_TRACE(action);
    reset();
    addArchive("data.zip", 10, {action});
    for (int run = 0; run < 2; ++run) {
      fs::remove_all(install_);
      fs::create_directories(install_);
      auto installer = runInstaller();
      EXPECT_EQ(installer->getTotal(), 10u);
      EXPECT_EQ(installer->getDone(), 10u);
      EXPECT_EQ(installer->getInstalled(), 1u);
      EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_SUCCESS);
      EXPECT_TRUE(fs::exists(download_ + "/data.zip"));
      for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(readFile(install_ + "/f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
      }
      if (run == 1) installer->removeInstalledSources();
    }
    EXPECT_FALSE(fs::exists(download_ + "/data.zip"));
  }
}

TEST_F(FileInstallerTest, CopyInstallsTheFileOnlyWhenItsCrcMatches) {
  struct Case {
    const char* name;
    bool prefixed;    // "0x" before the digits
    bool right;       // the file's own CRC-32
    bool installed;
  } cases[] = {
      {"right", true, true, true},
      {"wrong", true, false, false},
      {"bare", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::string data = nettest::makeContent(5000, 7);
    writeFile(download_ + "/bin.dat", data);
    std::string digits = hexOf(crcOf(data) ^ (c.right ? 0u : 1u));
    addEntry("bin.dat", {"copy"}, c.prefixed ? "0X" + digits : digits);
    auto installer = runInstaller();
    EXPECT_EQ(installer->getTotal(), 1u);
    EXPECT_EQ(installer->getDone(), 1u);
    EXPECT_EQ(installer->getResult(), c.installed ? OFileInstaller::RESULT_SUCCESS : OFileInstaller::RESULT_FAILED);
    EXPECT_EQ(fs::exists(install_ + "/bin.dat"), c.installed);
    // Kept until the game is ready, then gone when it was installed.
    EXPECT_TRUE(fs::exists(download_ + "/bin.dat"));
    if (c.installed) {
      EXPECT_EQ(readFile(install_ + "/bin.dat"), data);
    }
    installer->removeInstalledSources();
    EXPECT_EQ(fs::exists(download_ + "/bin.dat"), !c.installed);
    if (c.installed) {
      EXPECT_EQ(readFile(install_ + "/bin.dat"), data);
    }
  }
}

// Bytes this process has read so far (/proc/self/io "rchar").
uint64_t bytesRead() {
  std::string io = readFile("/proc/self/io");
  size_t at = io.find("rchar:");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 6));
}

// A stop while a copy's file is read for its CRC takes effect between two
// blocks, not once a file of any size has been read to its end.
TEST_F(FileInstallerTest, AStopEndsACopyWhileItsFileIsRead) {
  // A terabyte of holes: read at memory speed, it still takes minutes.
  const std::string huge = download_ + "/huge.bin";
  writeFile(huge, "");
  std::error_code error;
  fs::resize_file(huge, uint64_t{1} << 40, error);
  if (error) GTEST_SKIP() << "no sparse terabyte file here: " << error.message();
  addEntry("huge.bin", {"copy"}, "0x12345678");
  auto installer = OThread::make<OFileInstaller>();
  OString folder = text(install_);
  installer->setInstallFolder(&folder);
  installer->setFileEntries(entries_);
  const uint64_t before = bytesRead();
  EXPECT_TRUE(installer->start().ok());
  ASSERT_TRUE(waitUntil([&] { return bytesRead() - before > (64u << 20); })) << "the check never began";
  installer->requestStop();
  ASSERT_TRUE(waitForEnd(installer.get())) << "the stop waited for the whole file";
  EXPECT_LT(bytesRead() - before, uint64_t{1} << 38);
  EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_FAILED);
  EXPECT_FALSE(fs::exists(install_ + "/huge.bin"));
}

TEST_F(FileInstallerTest, FileInAFolderIsCopiedUnderItsOwnName) {
  fs::create_directories(download_ + "/sub");
  std::string data = nettest::makeContent(100, 3);
  writeFile(download_ + "/sub/x.pak", data);
  addEntry("sub/x.pak", {"copy"}, "0x" + hexOf(crcOf(data)));
  auto installer = runInstaller();
  EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_SUCCESS);
  EXPECT_EQ(readFile(install_ + "/x.pak"), data);
}

TEST_F(FileInstallerTest, UnknownOrMissingActionsFailWithNothingCounted) {
  for (const std::vector<std::string>& actions : {std::vector<std::string>{"run"}, std::vector<std::string>{}}) {
    reset();
    addFile("a.bin", actions, "0x0");
    auto installer = runInstaller();
    EXPECT_EQ(installer->getTotal(), 0u);
    EXPECT_EQ(installer->getDone(), 0u);
    EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_FAILED);
    EXPECT_TRUE(fs::exists(download_ + "/a.bin"));
  }
}

TEST_F(FileInstallerTest, FirstFailingEntryEndsTheInstall) {
  addFile("bad.bin", {"copy"}, "0x1");
  addArchive("later.zip", 2, {"unzip"});
  std::string data = addFile("later.bin", {"copy"}, "");
  entries_->back()->setCrc("0x" + hexOf(crcOf(data)));
  auto installer = runInstaller();
  EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_FAILED);
  EXPECT_EQ(installer->getTotal(), 4u);
  EXPECT_EQ(installer->getDone(), 1u);
  EXPECT_TRUE(fs::exists(download_ + "/later.zip"));
  EXPECT_TRUE(fs::exists(download_ + "/later.bin"));
  EXPECT_TRUE(fs::is_empty(install_));
}

// The installer shares the entries, not their owner's life: a download that is
// gone (its list and folder with it) leaves an installer that still reads
// what it needs, and the list goes with the last of the two.
TEST_F(FileInstallerTest, EntriesOutliveTheirOwnerWhileTheInstallerRuns) {
  std::string data = addFile("a.bin", {"copy"}, "");
  entries_->back()->setCrc("0x" + hexOf(crcOf(data)));
  addArchive("b.zip", 2, {"unzip"});
  auto installer = OThread::make<OFileInstaller>();
  OString folder = text(install_);
  installer->setInstallFolder(&folder);
  installer->feedFromDownload();
  installer->setFileEntries(entries_);
  ASSERT_TRUE(installer->start().ok());
  std::weak_ptr<ManifestFileEntries> list = entries_;
  entries_.reset();
  folder_ = text(download_ + "/elsewhere/");
  installer->markReady(0, false);
  installer->markReady(1, false);
  installer->endFeed();
  ASSERT_TRUE(waitForEnd(installer.get()));
  EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_SUCCESS);
  EXPECT_EQ(installer->getInstalled(), 2u);
  EXPECT_EQ(readFile(install_ + "/a.bin"), data);
  EXPECT_EQ(readFile(install_ + "/f1.txt"), "content 1");
  installer->removeInstalledSources();
  EXPECT_FALSE(fs::exists(download_ + "/a.bin"));
  EXPECT_FALSE(fs::exists(download_ + "/b.zip"));
  EXPECT_FALSE(list.expired());
  installer.reset();
  EXPECT_TRUE(list.expired());
}

// Files come in out of manifest order: each is counted in the total as it is
// marked ready, while the install itself still waits for the first.
TEST_F(FileInstallerTest, EntriesReadyOutOfOrderAreCountedAndInstalledInOrder) {
  std::string first = addFile("a.bin", {"copy"}, "");
  entries_->back()->setCrc("0x" + hexOf(crcOf(first)));
  addArchive("b.zip", 2, {"unzip"});
  std::string last = addFile("c.bin", {"copy"}, "");
  entries_->back()->setCrc("0x" + hexOf(crcOf(last)));
  auto installer = OThread::make<OFileInstaller>();
  OString folder = text(install_);
  installer->setInstallFolder(&folder);
  installer->feedFromDownload();
  installer->setFileEntries(entries_);
  installer->markReady(2, false);
  ASSERT_TRUE(installer->start().ok());
  // The first look counted the last file; the archive comes in while the first file is awaited.
  ASSERT_TRUE(waitUntil([&] { return installer->getTotal() == 1; })) << installer->getTotal();
  installer->markReady(1, false);
  ASSERT_TRUE(waitUntil([&] { return installer->getTotal() == 3; })) << installer->getTotal();
  EXPECT_EQ(installer->getDone(), 0u);
  EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_RUNNING);
  EXPECT_TRUE(fs::is_empty(install_));
  installer->markReady(0, false);
  installer->endFeed();
  ASSERT_TRUE(waitForEnd(installer.get()));
  EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_SUCCESS);
  EXPECT_EQ(installer->getTotal(), 4u);
  EXPECT_EQ(installer->getDone(), 4u);
  EXPECT_EQ(readFile(install_ + "/a.bin"), first);
  EXPECT_EQ(readFile(install_ + "/f1.txt"), "content 1");
  EXPECT_EQ(readFile(install_ + "/c.bin"), last);
}

TEST_F(FileInstallerTest, ArchiveThatIsMissingFailsItsEntry) {
  addEntry("gone.zip", {"unzip"}, "");
  auto installer = runInstaller();
  EXPECT_EQ(installer->getTotal(), 0u);
  EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_FAILED);
}

// A process without a free descriptor (EMFILE) for the installer's files is
// waited out, never taken for a bad file: the archive's open, an entry's and
// a copy's CRC check go on once a descriptor is free, and the game installs
// whole. A stop ends the wait: the install fails with nothing extracted.
TEST_F(FileInstallerTest, NoFreeDescriptorIsWaitedForAndAStopEndsTheWait) {
  struct Case {
    const char* name;
    FileFault::Call call;
    const char* path;  // under the download or install folder
    bool stop;         // stopped while waiting, instead of a descriptor coming free
  } cases[] = {
      {"the archive's open", FileFault::kOpenToRead, "/temp/data.zip", false},
      {"an extracted entry's open", FileFault::kOpen, "/game/f3.txt", false},
      {"the copy's CRC check", FileFault::kOpenToRead, "/temp/bin.dat", false},
      {"the archive's open, stopped", FileFault::kOpenToRead, "/temp/data.zip", true},
      {"an extracted entry's open, stopped", FileFault::kOpen, "/game/f3.txt", true},
      {"the copy's CRC check, stopped", FileFault::kOpenToRead, "/temp/bin.dat", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    addArchive("data.zip", 5, {"unzip"});
    std::string data = nettest::makeContent(5000, 9);
    writeFile(download_ + "/bin.dat", data);
    addEntry("bin.dat", {"copy"}, "0x" + hexOf(crcOf(data)));
    auto installer = OThread::make<OFileInstaller>();
    OString folder = text(install_);
    installer->setInstallFolder(&folder);
    installer->setFileEntries(entries_);
    {
      FaultyFileSystem disk({c.call, c.path, 1, EMFILE, true});
      ASSERT_TRUE(installer->start().ok());
      // Tried again and again: it waits, it has not failed.
      ASSERT_TRUE(waitUntil([&] { return disk.failed() >= 3; })) << disk.failed();
      EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_RUNNING);
      if (c.stop) {
        installer->requestStop();
        ASSERT_TRUE(waitForEnd(installer.get()));
      } else {
        disk.arm(FileFault());
      }
      ASSERT_TRUE(waitForEnd(installer.get()));
    }
    if (c.stop) {
      EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_FAILED);
      // The waiting entry left nothing (an extraction takes back what it wrote).
      EXPECT_FALSE(fs::exists(install_ + "/bin.dat"));
      if (std::string(c.path) != "/temp/bin.dat") EXPECT_TRUE(fs::is_empty(install_));
      continue;
    }
    EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_SUCCESS) << installer->getErrorMessage().narrow();
    EXPECT_EQ(installer->getInstalled(), 2u);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(readFile(install_ + "/f" + std::to_string(i) + ".txt"), "content " + std::to_string(i));
    }
    EXPECT_EQ(readFile(install_ + "/bin.dat"), data);
  }
}

// The count of an archive that waits for a descriptor holds up nothing else:
// the download marks its next files ready (and ends its feed) while the
// installer waits, and the install goes on whole once a descriptor is free.
TEST_F(FileInstallerTest, AFeedIsNotHeldUpWhileTheCountWaitsForADescriptor) {
  addArchive("data.zip", 3, {"unzip"});
  std::string data = addFile("bin.dat", {"copy"}, "");
  entries_->back()->setCrc("0x" + hexOf(crcOf(data)));
  auto installer = OThread::make<OFileInstaller>();
  OString folder = text(install_);
  installer->setInstallFolder(&folder);
  installer->feedFromDownload();
  installer->setFileEntries(entries_);
  FaultyFileSystem disk({FileFault::kOpenToRead, "/temp/data.zip", 1, EMFILE, true});
  ASSERT_TRUE(installer->start().ok());
  installer->markReady(0, false);
  ASSERT_TRUE(waitUntil([&] { return disk.failed() >= 3; })) << disk.failed();
  auto fed = std::async(std::launch::async, [&] {
    installer->markReady(1, false);
    installer->endFeed();
  });
  bool fedInTime = fed.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_RUNNING);
  disk.arm(FileFault());
  fed.wait();
  EXPECT_TRUE(fedInTime) << "the feed waited for the archive's descriptor";
  ASSERT_TRUE(waitForEnd(installer.get()));
  EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_SUCCESS) << installer->getErrorMessage().narrow();
  EXPECT_EQ(installer->getInstalled(), 2u);
  EXPECT_EQ(readFile(install_ + "/f2.txt"), "content 2");
  EXPECT_EQ(readFile(install_ + "/bin.dat"), data);
}

}  // namespace
}  // namespace ManifestDownloaderLib
