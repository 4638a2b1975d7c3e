/*
 * Exercises OInstallerCache against a local fixture server: each fixture builds a cache over a
 * scratch folder and JSON index named by a unique token, serves installer bytes under that token,
 * adds their URIs with an expected CRC and polls until the entry is available or failed.
 * Assertions look at four things: the cache's in-memory entries, the files in its folder, the
 * index as reread from disk, and the server's request counts and captured log. Cases cover naming,
 * CRC checks and retries, watchers, stopping and restarting, per-game release across a restart,
 * and where the platform settings place the cache.
 */
#include "manifestdownloaderlib/oinstallercache.h"

#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>

#include "formatlib/tests/testsupport.h"
#include "manifestdownloaderlib/manifestnames.h"
#include "manifesttest.h"
#include "networklib/ofiledownload.h"
#include "platformlib/oplatformsettings.h"

namespace ManifestDownloaderLib {
namespace {

namespace fs = std::filesystem;
using namespace manifesttest;

TEST(InstallerCacheNameTest, TextAfterTheSchemeWithSeparatorsReplaced) {
  struct Case {
    const char* uri;
    const char* name;
  } cases[] = {
      {"http://host/dir/setup.exe", "host_dir_setup.exe"},
      {"https://host:8443/a\\b.exe", "host_8443_a_b.exe"},
      {"xsetup.exe", "setup.exe"},
      {"http://", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    OString uri(c.uri);
    auto name = OInstallerCache::getCacheName(&uri);
    ASSERT_TRUE(name) << c.uri;
    EXPECT_EQ(name->narrow(), c.name) << c.uri;
  }
  // Only a null URI yields no name at all, unlike the empty string above.
  EXPECT_FALSE(OInstallerCache::getCacheName(nullptr));
}

class InstallerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token keeps each test's scratch folder and served files apart, so request counts and
    // index contents belong to this test alone.
    token_ = nettest::uniqueToken("cache");
    std::string base = net().scratch(token_);
    folder_ = base + "/cacheData";
    index_ = base + "/cacheData.json";
    OString folder = text(folder_), index = text(index_);
    // The index file does not exist yet; the refusal test relies on nothing being written until an
    // entry is accepted.
    cache_ = std::make_unique<OInstallerCache>(&folder, &index);
  }

  // A served installer; its URI.
  std::string serve(const std::string& name, size_t size, std::string* data = nullptr) {
    std::string content = net().serve(token_ + name, size);
    if (data != nullptr) *data = content;
    return net().http("/files/" + token_ + name);
  }

  ManifestInstallCommand command(const std::string& uri) {
    ManifestInstallCommand c;
    c.path = text(uri);
    return c;
  }

  // Looks the entry up by cache name, so URIs differing only in letter case find the same one; the
  // pointer belongs to cache_ and is valid only while that cache lives.
  InstallerCacheEntry* entryOf(const std::string& uri) {
    OString u = text(uri);
    auto name = OInstallerCache::getCacheName(&u);
    return cache_->find(name.get());
  }

  // The index's member of the entry named after uri.
  std::string indexed(const std::string& uri, const OString* member) {
    OString indexText = text(readFile(index_));
    auto index = OJSon::parse(&indexText);
    if (!index || !index->selectKey(&CACHE_INDEX_CACHE)) return "<no index>";
    OString u = text(uri);
    auto name = OInstallerCache::getCacheName(&u);
    // Walks the array under CACHE_INDEX_CACHE, matching each element's CACHE_INDEX_EXE to the
    // cache name; selectParent steps back out so the next selectIndex is taken from the array.
    for (uint32_t i = 0; i < index->size(); ++i) {
      index->selectIndex(static_cast<int>(i));
      if (index->getString(&CACHE_INDEX_EXE)->equals(name.get())) return index->getString(member)->narrow();
      index->selectParent();
    }
    return "<no entry>";
  }

  bool add(const std::string& uri, const std::string& crc) {
    OString u = text(uri), c = text(crc);
    return cache_->add(&u, &c);
  }

  // Before the cache: its downloads may log until the cache is gone.
  LogCapture log_;
  std::string token_;
  std::string folder_;
  std::string index_;
  std::unique_ptr<OInstallerCache> cache_;
};

TEST_F(InstallerCacheTest, UrisWithoutAUsableNameAreRefused) {
  // Each of these gives an empty or dot-only name, and none of the refusals may create the index
  // file.
  for (const char* uri : {"", "x", "http://", "http://.", "http://.."}) {
    OString u(uri);
    EXPECT_FALSE(cache_->add(&u, nullptr)) << uri;
  }
  EXPECT_FALSE(cache_->add(nullptr, nullptr));
  EXPECT_FALSE(fs::exists(index_));
}

TEST_F(InstallerCacheTest, InstallerWhoseCrcMatchesBecomesAvailable) {
  std::string data;
  std::string uri = serve("setup.exe", 70000, &data);
  ASSERT_TRUE(add(uri, hexOf(crcOf(data))));
  // The index is saved as soon as the entry is added, before any byte arrives.
  EXPECT_EQ(indexed(uri, &CACHE_INDEX_STATE), "Downloading");
  ManifestInstallCommand c = command(uri);
  ASSERT_TRUE(waitUntil([&] { return cache_->isAvailable(&c); }));
  EXPECT_FALSE(cache_->isFailed(&c));

  InstallerCacheEntry* entry = entryOf(uri);
  ASSERT_NE(entry, nullptr);
  std::string file = folder_ + "/" + entry->name.narrow();
  EXPECT_EQ(readFile(file), data);
  EXPECT_EQ(entry->size, data.size());
  EXPECT_EQ(cache_->getDownloadedBytes(&c.path), data.size());
  EXPECT_EQ(indexed(uri, &CACHE_INDEX_STATE), "Available");
  EXPECT_EQ(indexed(uri, &CACHE_INDEX_URI), uri);
  // The CRC is stored as the text given, and the size as a decimal count: 70000 bytes give
  // "70000".
  EXPECT_EQ(indexed(uri, &CACHE_INDEX_CRC), hexOf(crcOf(data)));
  EXPECT_EQ(indexed(uri, &CACHE_INDEX_SIZE), std::to_string(data.size()));
  EXPECT_EQ(log_.count("", "CRC Checking Installer Downloaded File [" + file + "] Success"), 1u);
}

// A game waits for its installers without a poll: each watcher is woken when the download ends, until it
// stops watching.
TEST_F(InstallerCacheTest, TheEndOfADownloadWakesItsWatchers) {
  std::string data;
  std::string uri = serve("woken.exe", 70000, &data);
  OString u = text(uri);
  // Watching a URI with no entry returns 0, which also means the nonzero ids below are real
  // registrations.
  EXPECT_EQ(cache_->watch(&u, [] {}), 0u) << "no entry to watch yet";
  // The server holds the bytes back, so both watch before the end.
  std::string slow = uri + "?rate=100000";
  OString s = text(slow);
  ASSERT_TRUE(add(slow, hexOf(crcOf(data))));
  std::atomic<int> first{0}, second{0};
  uint64_t one = cache_->watch(&s, [&] { ++first; });
  uint64_t two = cache_->watch(&s, [&] { ++second; });
  ASSERT_NE(one, 0u);
  ASSERT_NE(two, one);
  // Unwatched before the end, the second watcher must never run, while the first is woken once the
  // download ends.
  cache_->unwatch(&s, two);
  ASSERT_TRUE(waitUntil([&] { return first.load() > 0; }));
  ManifestInstallCommand c = command(slow);
  EXPECT_TRUE(cache_->isAvailable(&c));
  EXPECT_EQ(second.load(), 0);
  cache_->unwatch(&s, one);
}

TEST_F(InstallerCacheTest, EmptyCrcPassesWhateverTheFileHolds) {
  std::string uri = serve("any.exe", 1000);
  // An empty CRC skips the check and is stored empty.
  ASSERT_TRUE(add(uri, ""));
  ManifestInstallCommand c = command(uri);
  ASSERT_TRUE(waitUntil([&] { return cache_->isAvailable(&c); }));
  EXPECT_EQ(indexed(uri, &CACHE_INDEX_CRC), "");
}

TEST_F(InstallerCacheTest, CrcWithPrefixMatches) {
  std::string data;
  std::string uri = serve("prefixed.exe", 2000, &data);
  ASSERT_TRUE(add(uri, "0x" + hexOf(crcOf(data))));
  ManifestInstallCommand c = command(uri);
  ASSERT_TRUE(waitUntil([&] { return cache_->isAvailable(&c); }));
  // A "0x" prefix still matches, and a single GET shows no refetch happened.
  EXPECT_EQ(countRequests(token_ + "prefixed.exe", "GET"), 1u);
}

TEST_F(InstallerCacheTest, CrcThatNeverMatchesFailsAfterThreeFetches) {
  std::string uri = serve("wrong.exe", 2000);
  // "0x1" never matches: the first two failures each log a restart, the third fetch ends the entry
  // failed with its file deleted.
  ASSERT_TRUE(add(uri, "0x1"));
  ManifestInstallCommand c = command(uri);
  ASSERT_TRUE(waitUntil([&] { return cache_->isFailed(&c); }));
  EXPECT_EQ(countRequests(token_ + "wrong.exe", "GET"), 3u);
  EXPECT_EQ(log_.count("", "Failed CRC32 check, deleting and restarting"), 2u);
  EXPECT_NE(cache_->failureOf(&c.path)->narrow().find("failed its CRC check 3 times"), std::string::npos);
  InstallerCacheEntry* entry = entryOf(uri);
  EXPECT_FALSE(fs::exists(folder_ + "/" + entry->name.narrow()));

  // The game gives up; a later game that asks starts the count again.
  cache_->stopDownload(&c.path);
  ASSERT_TRUE(add(uri, ""));
  EXPECT_EQ(entry->state, INSTALLER_CACHE_DOWNLOADING);
  EXPECT_EQ(entry->crcFailures, 0);
}

TEST_F(InstallerCacheTest, FailedDownloadIsFailedUntilAddedAgain) {
  // Nothing is served under this name, so the download itself fails rather than the CRC check.
  std::string uri = net().http("/files/" + token_ + "missing.exe");
  ASSERT_TRUE(add(uri, "1234"));
  ManifestInstallCommand c = command(uri);
  ASSERT_TRUE(waitUntil([&] { return cache_->isFailed(&c); }));
  EXPECT_FALSE(cache_->isAvailable(&c));
  InstallerCacheEntry* entry = entryOf(uri);
  EXPECT_FALSE(fs::exists(folder_ + "/" + entry->name.narrow()));
  // A failed entry's index state reads as empty text, not "Failed".
  EXPECT_EQ(indexed(uri, &CACHE_INDEX_STATE), "");
  EXPECT_EQ(log_.count("", "OInstallerCache Download File [" + folder_ + "/" + entry->name.narrow() + "] Failed due to"),
            1u);

  // Still attached: adding again changes nothing until a game lets the download go.
  ASSERT_TRUE(add(uri, ""));
  EXPECT_EQ(entry->state, INSTALLER_CACHE_FAILED);
  cache_->stopDownload(&c.path);
  // Stopping alone leaves the entry failed; only the next add restarts it.
  EXPECT_EQ(entry->state, INSTALLER_CACHE_FAILED);
  ASSERT_TRUE(add(uri, ""));
  EXPECT_EQ(entry->state, INSTALLER_CACHE_DOWNLOADING);
  EXPECT_TRUE(entry->download);
  EXPECT_EQ(indexed(uri, &CACHE_INDEX_STATE), "Downloading");
  // The restart keeps the CRC given first, "1234", not the empty one passed with the later add.
  EXPECT_EQ(entry->crc.narrow(), "1234");
}

TEST_F(InstallerCacheTest, AddingAUriAgainStartsNothingNew) {
  std::string uri = serve("shared.exe", 50000);
  ASSERT_TRUE(add(uri, ""));
  OFileDownload* first = entryOf(uri)->download.get();
  // Letter case does not tell cache names apart.
  std::string upper = uri;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  ASSERT_TRUE(add(uri, ""));
  ASSERT_TRUE(add(upper, ""));
  // Both re-adds, one in upper case, leave the first download object in place, so only one GET
  // reaches the server.
  EXPECT_EQ(entryOf(upper)->download.get(), first);
  ManifestInstallCommand c = command(uri);
  ASSERT_TRUE(waitUntil([&] { return cache_->isAvailable(&c); }));
  EXPECT_EQ(countRequests(token_ + "shared.exe", "GET"), 1u);

  // An available installer added again is fetched again.
  ASSERT_TRUE(add(uri, ""));
  EXPECT_EQ(entryOf(uri)->state, INSTALLER_CACHE_DOWNLOADING);
  ASSERT_TRUE(waitUntil([&] { return cache_->isAvailable(&c); }));
  EXPECT_EQ(countRequests(token_ + "shared.exe", "GET"), 2u);
}

TEST_F(InstallerCacheTest, DownloadStoppedForOneGameStartsAgainForTheNext) {
  // The rate limit keeps the download running long enough for the stop below to land mid-transfer.
  std::string uri = serve("slow.exe", 200000) + "?rate=20000";
  ASSERT_TRUE(add(uri, ""));
  ASSERT_TRUE(waitUntil([&] { return countRequests(token_ + "slow.exe", "GET") == 1; }));
  OString u = text(uri);
  cache_->stopDownload(&u);
  InstallerCacheEntry* entry = entryOf(uri);
  EXPECT_EQ(entry->state, INSTALLER_CACHE_NONE);
  EXPECT_FALSE(entry->download);
  EXPECT_EQ(indexed(uri, &CACHE_INDEX_STATE), "N/A");
  // A stopped entry drops its download, its bytes count and its index state becomes "N/A".
  EXPECT_EQ(cache_->getDownloadedBytes(&entry->uri), 0u);

  ManifestInstallCommand c = command(uri);
  // Asking about a stopped entry answers false but starts the download again, shown by a second
  // GET.
  EXPECT_FALSE(cache_->isAvailable(&c));
  EXPECT_EQ(entry->state, INSTALLER_CACHE_DOWNLOADING);
  EXPECT_TRUE(waitUntil([&] { return countRequests(token_ + "slow.exe", "GET") == 2; }));
}

TEST_F(InstallerCacheTest, AnInstallerGoesWithTheLastGameThatNamedItAlsoAfterARestart) {
  std::string data;
  std::string uri = serve("shared.exe", 3000, &data);
  OString u = text(uri), crc = text(hexOf(crcOf(data)));
  // Two games in sibling folders name the same URI; each is later released by its folder.
  OString one = text(folder_ + "-games/one/game"), two = text(folder_ + "-games/two/game");
  ASSERT_TRUE(cache_->add(&u, &crc, &one));
  ASSERT_TRUE(cache_->add(&u, &crc, &two));
  ManifestInstallCommand c = command(uri);
  ASSERT_TRUE(waitUntil([&] { return cache_->isAvailable(&c); }));
  std::string file = folder_ + "/" + OInstallerCache::getCacheName(&u)->narrow();
  ASSERT_TRUE(fs::exists(file));

  // A game of another folder whose name begins alike is not the first game.
  OString oneFolder = text(folder_ + "-games/one"), alike = text(folder_ + "-games/tw");
  cache_->release(&oneFolder);
  // "-games/tw" is a textual prefix of "-games/two/game" yet must not release it: a release
  // matches whole path components only.
  cache_->release(&alike);
  EXPECT_TRUE(fs::exists(file)) << "the second game still names it";

  // The index knows who named what when the process starts again.
  OString folder = text(folder_), index = text(index_);
  // A new cache over the same folder and index must learn both the size and the remaining game
  // from the index on disk alone.
  cache_ = std::make_unique<OInstallerCache>(&folder, &index);
  EXPECT_EQ(cache_->getDownloadedBytes(&u), data.size());
  OString twoFolder = text(folder_ + "-games/two");
  cache_->release(&twoFolder);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(indexed(uri, &CACHE_INDEX_STATE), "N/A");
}

TEST_F(InstallerCacheTest, NoIndexPathWritesNoIndex) {
  OString folder = text(folder_);
  // Without an index path saveIndex reports false, yet adding still succeeds and no file appears.
  OInstallerCache cache(&folder, nullptr);
  EXPECT_FALSE(cache.saveIndex());
  OString uri = text(net().http("/files/" + token_ + "none.exe"));
  EXPECT_TRUE(cache.add(&uri, nullptr));
  EXPECT_FALSE(fs::exists(index_));
}

TEST(InstallerCacheSettingsTest, PlacesComeFromThePlatformSettings) {
  std::string settings = OPlatformSettings::path();
  // The settings file is saved here and written back at the end, since the test overwrites it for
  // the whole process.
  std::string saved = readFile(settings);
  std::string base = net().root + "/var/lib/Kelo Tovlink";
  auto defaults = OPlatformSettings::load();
  EXPECT_EQ(defaults->installerCacheFolder()->narrow(), base + "/cacheData");
  EXPECT_EQ(defaults->installerCacheIndex()->narrow(), base + "/cacheData.json");

  writeFile(settings, "{ \"installer_cache_folder\": \"/srv/installers\", \"installer_cache_index\": \"/srv/i.json\" }");
  auto chosen = OPlatformSettings::load();
  EXPECT_EQ(chosen->installerCacheFolder()->narrow(), "/srv/installers");
  EXPECT_EQ(chosen->installerCacheIndex()->narrow(), "/srv/i.json");
  // The process's cache is made on first use, from the settings of that moment.
  EXPECT_EQ(OInstallerCache::shared()->folder().narrow(), "/srv/installers");
  EXPECT_EQ(OInstallerCache::shared()->indexPath().narrow(), "/srv/i.json");
  writeFile(settings, saved);
}

}  // namespace
}  // namespace ManifestDownloaderLib
