#include "manifestdownloaderlib/ogamemanifestdownload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>

#include "formatlib/ozip.h"
#include "formatlib/tests/testsupport.h"
#include "manifestdownloaderlib/manifestnames.h"
#include "manifestdownloaderlib/ofileinstaller.h"
#include "manifestdownloaderlib/oinstallercache.h"
#include "manifestdownloaderlib/omanifestrecord.h"
#include "networklib/ocurltransfer.h"
#include "networklib/odownload.h"
#include "platformlib/oprocess.h"
#include "manifesttest.h"
#include "platformlib/tests/faultyfilesystem.h"
#include "platformlib/tests/platformtest.h"

namespace ManifestDownloaderLib {
namespace {

namespace fs = std::filesystem;
using namespace manifesttest;

// One element of "install"."paths"; path and actions as JSON text.
std::string element(const std::string& path, const std::string& actions, const std::string& crc, uint64_t size,
                    const std::string& extra = "") {
  return "{\"path\":\"" + path + "\",\"actions\":[" + actions + "],\"crc\":\"" + crc +
         "\",\"size\":" + std::to_string(size) + extra + "}";
}

std::string manifest(const std::vector<std::string>& elements, const std::string& installExtra = "") {
  std::string paths;
  for (const auto& e : elements) paths += (paths.empty() ? "" : ",") + e;
  return "{\"install\":{\"paths\":[" + paths + "]" + installExtra + "},\"attributes\":{\"launch\":\"game.exe\"}}";
}

std::string copyCrc(const std::string& data) { return "0x" + hexOf(crcOf(data)); }

// One game: its files on the fixture server (names start with its prefix, so
// the manifest's base URL picks them) and its folders.
struct Game {
  explicit Game(const std::string& name) {
    prefix = nettest::uniqueToken(name);
    base = net().scratch(prefix);
    prefix += "-";
    downloadFolder = base + "/temp";
    installFolder = base + "/game";
  }
  std::string url(const std::string& path) const { return net().http("/files/" + prefix + path); }
  std::string manifestUrl() const { return url("kelo-manifest.json"); }
  void serveManifest(const std::string& text) const { writeFile(net().files + "/" + prefix + "kelo-manifest.json", text); }
  std::string serve(const std::string& path, size_t size) const { return net().serve(prefix + path, size); }
  std::string downloaded(const std::string& path) const { return downloadFolder + "/" + path; }
  // The download's own files (the kept manifest, the record) beside the download folder.
  std::string kept(const std::string& name) const { return downloadFolder + ".record/" + name; }
  // pack.zip: an archive of p0.txt, p1.txt and p2.txt ("part 0" ...); its bytes, empty when it could not be made.
  std::string servePack() const {
    std::string parts = base + "/parts";
    fs::create_directories(parts);
    OString archive = manifesttest::text(net().files + "/" + prefix + "pack.zip");
    {
      auto zip = OZip::create(&archive);
      for (int i = 0; i < 3; ++i) {
        std::string file = parts + "/p" + std::to_string(i) + ".txt";
        writeFile(file, "part " + std::to_string(i));
        OString f = manifesttest::text(file);
        if (!zip || !zip->addFile(&f)) return "";
      }
    }
    return readFile(archive.narrow());
  }
  // Started with its installer fed file by file into the install folder; the installer.
  OFileInstaller* startFed(const std::unique_ptr<OGameManifestDownload>& download) const {
    OString none, folder = manifesttest::text(installFolder);
    download->prepareFolders(&none);
    fs::create_directories(installFolder);
    OFileInstaller* installer = download->installer();
    installer->setInstallFolder(&folder);
    installer->feedFromDownload();
    EXPECT_TRUE(download->start().ok());
    return installer;
  }
  // The record an earlier run left, beside the manifest it kept (the record without its progress).
  void writeRecord(const std::string& text, bool keptManifest = true) const {
    fs::create_directories(downloadFolder);
    fs::create_directories(downloadFolder + ".record");
    writeFile(kept("file-details.json"), text);
    static const std::regex progress(",\"Downloaded\":[0-9]+|,\"threads\":\\[[^\\]]*\\]");
    if (keptManifest) writeFile(kept("kelo-manifest.json"), std::regex_replace(text, progress, ""));
  }
  std::unique_ptr<OJSon> record() const {
    OString t = manifesttest::text(readFile(kept("file-details.json")));
    return OJSon::parse(&t);
  }
  // The element's member in file-details.json as text ("" when missing).
  std::string recorded(uint32_t index, const OString* member) const {
    auto doc = record();
    if (!doc || !doc->selectKey(&MANIFEST_INSTALL) || !doc->selectKey(&MANIFEST_PATHS) ||
        !doc->selectIndex(static_cast<int>(index))) {
      return "<no element>";
    }
    return doc->getString(member)->narrow();
  }

  std::unique_ptr<OGameManifestDownload> create(OInstallerCache* cache, const std::string& fromUrl = "") const {
    OString u = manifesttest::text(fromUrl.empty() ? manifestUrl() : fromUrl);
    OString d = manifesttest::text(downloadFolder), i = manifesttest::text(installFolder);
    return OGameManifestDownload::create(&u, &d, &i, 1, OThread::make<OFileInstaller>(), nullptr, cache);
  }
  std::unique_ptr<OGameManifestDownload> start(OInstallerCache* cache, const std::string& fromUrl = "") const {
    auto download = create(cache, fromUrl);
    if (!download) return nullptr;
    OString none;
    download->prepareFolders(&none);
    EXPECT_TRUE(download->start().ok());
    return download;
  }

  std::string prefix;
  std::string base;
  std::string downloadFolder;
  std::string installFolder;
};

class ManifestDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string base = net().scratch(nettest::uniqueToken("manifest-cache"));
    OString folder = text(base + "/cacheData"), index = text(base + "/cacheData.json");
    cache_ = std::make_unique<OInstallerCache>(&folder, &index);
  }

  // Runs the download to its end; its state.
  OFileDownloadState runToEnd(const std::unique_ptr<OGameManifestDownload>& download) {
    EXPECT_TRUE(download);
    if (!download) return FILE_DOWNLOAD_NEW;
    EXPECT_TRUE(waitForEnd(download.get()));
    return download->getState();
  }

  std::unique_ptr<OInstallerCache> cache_;
};

TEST_F(ManifestDownloadTest, DownloadsFilesAndInstallersThenInstalls) {
  Game game("complete");
  std::string bin = game.serve("a.bin", 300000);
  std::string setup = game.serve("setup.exe", 5000);
  // An archive of three files.
  std::string pack = game.servePack();
  ASSERT_FALSE(pack.empty());
  std::string command = "{\"path\":\"" + game.url("setup.exe") + "\",\"size\":\"" + std::to_string(setup.size()) +
                        "\",\"crc\":\"" + hexOf(crcOf(setup)) + "\",\"command\":\"setup.exe /S\"}";
  game.serveManifest(manifest({element("a.bin", "\"copy\"", copyCrc(bin), bin.size()),
                               element("pack.zip", "\"unzip\"", copyCrc(pack), pack.size())},
                              ",\"execute\":{\"rights\":\"ADMIN\",\"commands\":[" + command + ",{\"path\":\"x\"}]}"));

  // Reached through a redirect: the record and the base URL name where it was found.
  auto download = game.start(cache_.get(), net().http("/redirect?to=" + game.manifestUrl()));
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE);
  EXPECT_EQ(download->redirectedManifestUri().narrow(), game.manifestUrl());
  EXPECT_EQ(download->baseUrl().narrow(), game.url(""));
  EXPECT_TRUE(download->requiresAdmin());

  auto entries = download->fileEntries();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0]->path(), "a.bin");
  // One request for the manifest, its redirect followed: no probe first, no size asked.
  auto asked = requestsFor(game.prefix + "kelo-manifest.json");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].path.rfind("/redirect?", 0), 0u);
  EXPECT_EQ(asked[1].path, "/files/" + game.prefix + "kelo-manifest.json");
  EXPECT_EQ((*entries)[0]->destination().narrow(), game.downloaded("a.bin"));
  EXPECT_EQ((*entries)[1]->destination().narrow(), game.downloaded("pack.zip"));
  EXPECT_EQ(readFile(game.downloaded("a.bin")), bin);

  auto record = game.record();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->getString(&DETAILS_REDIRECTED_URI)->narrow(), game.manifestUrl());
  EXPECT_EQ(game.recorded(0, &DETAILS_DOWNLOADED), std::to_string(bin.size()));
  EXPECT_EQ(game.recorded(1, &DETAILS_DOWNLOADED), std::to_string(pack.size()));
  EXPECT_EQ(download->getTotalSize(), bin.size() + pack.size() + setup.size());
  EXPECT_EQ(download->getDownloadedBytes(), download->getTotalSize());
  EXPECT_FALSE(download->getStreamsJson());

  ManifestInstallCommand installer;
  installer.path = text(game.url("setup.exe"));
  EXPECT_TRUE(cache_->isAvailable(&installer));

  OFileInstaller* files = download->installer();
  OString installFolder = text(game.installFolder);
  fs::create_directories(game.installFolder);
  files->setInstallFolder(&installFolder);
  files->setFileEntries(download->fileEntries());
  EXPECT_TRUE(files->start().ok());
  ASSERT_TRUE(waitForEnd(files));
  EXPECT_EQ(files->getResult(), OFileInstaller::RESULT_SUCCESS);
  EXPECT_EQ(files->getTotal(), 4u);
  EXPECT_EQ(readFile(game.installFolder + "/a.bin"), bin);
  EXPECT_EQ(readFile(game.installFolder + "/p2.txt"), "part 2");
}

TEST_F(ManifestDownloadTest, RefusedManifestsFailAfterThreeAttempts) {
  std::string good = element("a.bin", "\"copy\"", "0x1", 10);
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no paths", manifest({})},
      {"no install", "{\"attributes\":{}}"},
      {"first without action", manifest({element("a.bin", "", "0x1", 10)})},
      {"first with empty crc", manifest({element("a.bin", "\"copy\"", "", 10)})},
      {"first of size 0", manifest({element("a.bin", "\"copy\"", "0x1", 0)})},
      {"parent step", manifest({good, element("x/../../escape.bin", "\"copy\"", "0x1", 10)})},
      {"absolute", manifest({element("/tmp/escape.bin", "\"copy\"", "0x1", 10)})},
      {"backslash absolute", manifest({good, element("\\\\escape.bin", "\"copy\"", "0x1", 10)})},
      {"drive letter", manifest({good, element("C:escape.bin", "\"copy\"", "0x1", 10)})},
      {"empty step", manifest({good, element("a//b.bin", "\"copy\"", "0x1", 10)})},
      {"dot step", manifest({good, element("./b.bin", "\"copy\"", "0x1", 10)})},
      {"null element", manifest({good, "null"})},
      {"not JSON", "this is no manifest"},
      {"one byte", "{"},
  };
  // All at once: each waits out its attempts on its own thread.
  std::vector<std::unique_ptr<Game>> games;
  std::vector<std::unique_ptr<OGameManifestDownload>> downloads;
  for (const Case& c : cases) {
    games.push_back(std::make_unique<Game>("refused"));
    games.back()->serveManifest(c.text);
    downloads.push_back(games.back()->start(cache_.get()));
  }
  for (size_t i = 0; i < downloads.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runToEnd(downloads[i]), FILE_DOWNLOAD_FAILED);
    EXPECT_EQ(countRequests(games[i]->prefix + "kelo-manifest.json", "GET"), 3u);
    EXPECT_TRUE(downloads[i]->fileEntries()->empty());
    // Nothing kept, nothing placed: the refused record is gone as well.
    EXPECT_TRUE(fs::is_empty(games[i]->downloadFolder));
    EXPECT_TRUE(fs::is_empty(games[i]->downloadFolder + ".record"));
    EXPECT_EQ(std::distance(fs::directory_iterator(games[i]->base), fs::directory_iterator()), 2);
  }
}

// A manifest whose redirect leads to this machine: the game's failure says so.
TEST_F(ManifestDownloadTest, AManifestRedirectedToThisMachineSaysSo) {
  // Listening for the whole run, so no fixture server of a later test gets the port.
  int port = 0;
  int served = platformtest::bindLoopback(&port);
  ASSERT_EQ(listen(served, 8), 0);
  OCurlTransfer::refuseOwnPort(port);
  Game game("machine");
  const std::string own = "http://127.0.0.1:" + std::to_string(port) + "/kelo-manifest.json";
  auto download = game.start(cache_.get(), net().http("/redirect?to=" + own));
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_FAILED);
  std::string why = download->getErrorMessage()->narrow();
  EXPECT_NE(why.find("(error 12029): The redirect to [" + own + "] was refused: it leads to an address of this machine"),
            std::string::npos)
      << why;
}

// Several elements of one manifest refused: the game's failure names the
// first of them in the list, and only that one is logged.
TEST_F(ManifestDownloadTest, TheFirstRefusedElementIsTheOneNamed) {
  std::string good = element("a.bin", "\"copy\"", "0x1", 10);
  std::string longPath;
  while (longPath.size() < 8200) longPath += "dd/";
  longPath += "x.bin";
  struct Case {
    const char* name;
    std::string text;
    std::string said;      // in the game's failure
    std::string refused;   // the path logged as refused; empty: none
  } cases[] = {
      {"two paths", manifest({good, element("../first.bin", "\"copy\"", "0x1", 10), element("../second.bin", "\"copy\"", "0x1", 10)}),
       "names a path outside its folder: [../first.bin]", "../first.bin"},
      {"a URL, then a path", manifest({good, element(longPath, "\"copy\"", "0x1", 10), element("../later.bin", "\"copy\"", "0x1", 10)}),
       "names a file URL of", ""},
      {"a path, then a URL", manifest({good, element("../first.bin", "\"copy\"", "0x1", 10), element(longPath, "\"copy\"", "0x1", 10)}),
       "names a path outside its folder: [../first.bin]", "../first.bin"},
      {"an incomplete first, then a path", manifest({element("a.bin", "", "0x1", 10), element("../later.bin", "\"copy\"", "0x1", 10)}),
       "is not one this system can install", ""},
  };
  LogCapture log;
  std::vector<std::unique_ptr<Game>> games;
  std::vector<std::unique_ptr<OGameManifestDownload>> downloads;
  for (const Case& c : cases) {
    games.push_back(std::make_unique<Game>("first-refused"));
    games.back()->serveManifest(c.text);
    downloads.push_back(games.back()->start(cache_.get()));
  }
  for (size_t i = 0; i < downloads.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runToEnd(downloads[i]), FILE_DOWNLOAD_FAILED);
    auto reason = downloads[i]->getErrorMessage();
    std::string said = reason ? reason->narrow() : "";
    EXPECT_NE(said.find(cases[i].said), std::string::npos) << said;
    EXPECT_TRUE(downloads[i]->fileEntries()->empty());
  }
  // Each case's manifest is asked for three times, each time refused alike.
  EXPECT_EQ(log.count("", "Manifest path refused [../first.bin]"), 6u);
  for (const char* other : {"second.bin", "later.bin", "dd/dd"}) EXPECT_EQ(log.count("", other), 0u) << other;
}

TEST_F(ManifestDownloadTest, RecordOfAnEarlierRunIsUsedAsItStands) {
  Game game("record");
  // The server cannot say what it publishes now: the kept manifest stands.
  game.writeRecord(manifest({element("done.bin", "\"copy\"", copyCrc("done"), 4, ",\"Downloaded\":4"),
                             element("empty.bin", "\"copy\"", "", 0),
                             element("gone.bin", "\"copy\"", "", 50, ",\"Downloaded\":50")}));
  writeFile(game.downloaded("done.bin"), "done");
  std::string gone = game.serve("gone.bin", 50);

  auto download = game.start(cache_.get());
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE);
  EXPECT_EQ(countRequests(game.prefix + "kelo-manifest.json", "GET"), 1u);
  EXPECT_EQ(requestsFor(game.prefix + "done.bin").size() + requestsFor(game.prefix + "empty.bin").size(), 0u);
  EXPECT_EQ(readFile(game.downloaded("done.bin")), "done");
  EXPECT_TRUE(fs::exists(game.downloaded("empty.bin")));
  EXPECT_EQ(fs::file_size(game.downloaded("empty.bin")), 0u);
  // Recorded complete but gone (extracted, or deleted by hand): fetched again, never a placeholder.
  EXPECT_EQ(readFile(game.downloaded("gone.bin")), gone);
  EXPECT_EQ(game.record()->getString(&DETAILS_REDIRECTED_URI)->narrow(), game.manifestUrl());
  EXPECT_EQ(download->getDownloadedBytes(), 54u);
}

// Each run asks for the manifest once. A resume asks conditionally on what it
// kept: unchanged, nothing is fetched again; a changed publication rebuilds the
// record from it, keeping files whose size and CRC still match, fetching the
// rest and removing what it no longer lists.
TEST_F(ManifestDownloadTest, AResumeTakesWhatTheServerPublishesNow) {
  Game game("republished");
  std::string keep = game.serve("keep.bin", 20000), change = game.serve("change.bin", 30000);
  std::string drop = game.serve("drop.bin", 10000);
  auto publish = [&](const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> elements;
    for (const auto& [name, data] : files) elements.push_back(element(name, "\"copy\"", copyCrc(data), data.size()));
    game.serveManifest(manifest(elements));
  };
  publish({{"keep.bin", keep}, {"change.bin", change}, {"drop.bin", drop}});
  ASSERT_EQ(runToEnd(game.start(cache_.get())), FILE_DOWNLOAD_COMPLETE);
  auto first = requestsFor(game.prefix + "kelo-manifest.json");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].method, "GET");
  EXPECT_EQ(first[0].ifNoneMatch, "");

  // Unchanged: one conditional request, answered that nothing changed; no file asked for.
  size_t before = requestsFor(game.prefix).size();
  ASSERT_EQ(runToEnd(game.start(cache_.get())), FILE_DOWNLOAD_COMPLETE);
  auto second = requestsFor(game.prefix);
  ASSERT_EQ(second.size(), before + 1);
  EXPECT_NE(second.back().path.find("kelo-manifest.json"), std::string::npos);
  EXPECT_NE(second.back().ifNoneMatch, "");

  // Republished: a file changed, one added, one dropped.
  std::string changed = nettest::makeContent(31000, 9);
  writeFile(net().files + "/" + game.prefix + "change.bin", changed);
  std::string added = game.serve("add.bin", 5000);
  publish({{"keep.bin", keep}, {"change.bin", changed}, {"add.bin", added}});
  before = requestsFor(game.prefix).size();
  auto download = game.start(cache_.get());
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE);
  auto third = requestsFor(game.prefix);
  std::multiset<std::string> asked;
  for (size_t i = before; i < third.size(); ++i) asked.insert(third[i].path.substr(third[i].path.find(game.prefix) + game.prefix.size()));
  EXPECT_EQ(asked, (std::multiset<std::string>{"kelo-manifest.json", "change.bin", "add.bin"}));
  EXPECT_EQ(readFile(game.downloaded("keep.bin")), keep);
  EXPECT_EQ(readFile(game.downloaded("change.bin")), changed);
  EXPECT_EQ(readFile(game.downloaded("add.bin")), added);
  EXPECT_FALSE(fs::exists(game.downloaded("drop.bin")));
  EXPECT_EQ(download->fileEntries()->size(), 3u);
  EXPECT_EQ(game.recorded(1, &DETAILS_DOWNLOADED), "31000");
  EXPECT_EQ(readFile(game.kept("kelo-manifest.json")), readFile(net().files + "/" + game.prefix + "kelo-manifest.json"));
}

// A game may ship files named as the download's own: they are the game's, byte
// for byte, and the kept manifest and record beside the folder stay the
// download's. The manifest's location does not name "kelo-manifest.json", so
// its base is the whole location and a file of that name is not the manifest itself.
TEST_F(ManifestDownloadTest, FilesNamedLikeTheRecordsAreTheGamesAndTheDownloadResumes) {
  Game game("named");
  const std::string location = "game.json";
  std::string shipped = game.serve(location + "kelo-manifest.json", 30000);
  std::string details = game.serve(location + "file-details.json", 20000);
  std::string text = manifest({element("kelo-manifest.json", "\"copy\"", copyCrc(shipped), shipped.size()),
                               element("file-details.json", "\"copy\"", copyCrc(details), details.size())});
  writeFile(net().files + "/" + game.prefix + location, text);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "resumed");
    auto download = game.start(cache_.get(), game.url(location));
    ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE) << download->getErrorMessage()->narrow();
    EXPECT_EQ(readFile(game.downloaded("kelo-manifest.json")), shipped);
    EXPECT_EQ(readFile(game.downloaded("file-details.json")), details);
    EXPECT_EQ(readFile(game.kept("kelo-manifest.json")), text);
    EXPECT_EQ(game.recorded(0, &DETAILS_DOWNLOADED), "30000");
    EXPECT_EQ(game.recorded(1, &DETAILS_DOWNLOADED), "20000");
    // Fetched once, in the first run: the second takes them from its record.
    EXPECT_EQ(countRequests(game.prefix + location + "kelo-manifest.json", "GET"), 1u);
    EXPECT_EQ(countRequests(game.prefix + location + "file-details.json", "GET"), 1u);
  }
}

// An earlier version kept the manifest and the record in the download folder:
// they are moved beside it and the download resumes from them.
TEST_F(ManifestDownloadTest, AnEarlierVersionsRecordInTheDownloadFolderIsMovedAndResumedFrom) {
  Game game("older");
  std::string done = game.serve("done.bin", 20000), left = game.serve("left.bin", 20000);
  std::string text = manifest({element("done.bin", "\"copy\"", copyCrc(done), done.size()),
                               element("left.bin", "\"copy\"", copyCrc(left), left.size())});
  game.serveManifest(text);
  fs::create_directories(game.downloadFolder);
  writeFile(game.downloaded("kelo-manifest.json"), text);
  writeFile(game.downloaded("file-details.json"),
            manifest({element("done.bin", "\"copy\"", copyCrc(done), done.size(), ",\"Downloaded\":20000"),
                      element("left.bin", "\"copy\"", copyCrc(left), left.size())}));
  writeFile(game.downloaded("done.bin"), done);

  auto download = game.start(cache_.get());
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE) << download->getErrorMessage()->narrow();
  EXPECT_EQ(countRequests(game.prefix + "done.bin", "GET"), 0u);
  EXPECT_EQ(readFile(game.downloaded("left.bin")), left);
  EXPECT_FALSE(fs::exists(game.downloaded("kelo-manifest.json")));
  EXPECT_FALSE(fs::exists(game.downloaded("file-details.json")));
  EXPECT_EQ(game.recorded(1, &DETAILS_DOWNLOADED), "20000");
  // The manifest is asked for once, as at any resume.
  auto asked = requestsFor(game.prefix + "kelo-manifest.json");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(readFile(game.kept("kelo-manifest.json")), text);
}

// A record is taken only when it is the kept manifest's, with a progress that
// can be; otherwise the files on disk say what is there: a file of its size
// and CRC is complete, any other is fetched whole.
TEST_F(ManifestDownloadTest, RecordThatIsNotTheManifestsIsRebuiltFromTheFilesOnDisk) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& manifestText)> record;
  } cases[] = {
      {"attributes only", [](const std::string&) { return std::string("{\"attributes\":{\"launch\":\"game.exe\"}}"); }},
      {"not JSON", [](const std::string&) { return std::string("{ \"install\": "); }},
      {"a size changed",
       [](const std::string& m) { return std::regex_replace(m, std::regex("\"size\":30000"), "\"size\":30001"); }},
      {"an element more",
       [](const std::string& m) {
         return std::regex_replace(m, std::regex("\\]\\}"), ",{\"path\":\"x.bin\",\"actions\":[\"copy\"],\"crc\":\"0x1\",\"size\":4}]}");
       }},
      {"more downloaded than the size",
       [](const std::string& m) { return std::regex_replace(m, std::regex("\"size\":30000"), "\"size\":30000,\"Downloaded\":30001"); }},
      {"a range past the file",
       [](const std::string& m) {
         return std::regex_replace(m, std::regex("\"size\":30000"),
                                   "\"size\":30000,\"Downloaded\":10,\"threads\":[{\"startOffset\":0,\"currentOffset\":5,"
                                   "\"size\":20000},{\"startOffset\":20000,\"currentOffset\":20005,\"size\":20000}]");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Game game("rebuilt");
    std::string whole = game.serve("whole.bin", 20000);
    std::string part = game.serve("part.bin", 30000);
    std::string absent = game.serve("absent.bin", 10000);
    std::string text = manifest({element("whole.bin", "\"copy\"", copyCrc(whole), whole.size()),
                                 element("part.bin", "\"copy\"", copyCrc(part), part.size()),
                                 element("absent.bin", "\"copy\"", copyCrc(absent), absent.size())});
    fs::create_directories(game.downloadFolder);
    fs::create_directories(game.downloadFolder + ".record");
    writeFile(game.kept("kelo-manifest.json"), text);
    writeFile(game.kept("file-details.json"), c.record(text));
    // On disk: one file whole, one half fetched into its allocated size.
    writeFile(game.downloaded("whole.bin"), whole);
    writeFile(game.downloaded("part.bin"), part.substr(0, 15000) + std::string(15000, '\0'));

    auto download = game.start(cache_.get());
    ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE) << download->getErrorMessage()->narrow();
    EXPECT_EQ(requestsFor(game.prefix + "kelo-manifest.json").size(), 1u);
    EXPECT_EQ(countRequests(game.prefix + "whole.bin", "GET"), 0u);
    // No part of a file is trusted without its record: fetched from its start.
    ASSERT_EQ(requestsFor(game.prefix + "part.bin").size(), 1u);
    EXPECT_EQ(requestsFor(game.prefix + "part.bin")[0].range, "bytes=0-29999");
    EXPECT_EQ(countRequests(game.prefix + "absent.bin", "GET"), 1u);
    EXPECT_EQ(readFile(game.downloaded("part.bin")), part);
    EXPECT_EQ(readFile(game.downloaded("absent.bin")), absent);
    EXPECT_EQ(game.recorded(1, &DETAILS_DOWNLOADED), "30000");
    EXPECT_EQ(download->getDownloadedBytes(), 60000u);
  }
}

// A file the record holds complete whose bytes or size changed since is
// fetched again alone; the others are not asked for.
TEST_F(ManifestDownloadTest, DamagedCompleteFileIsFetchedAgainAlone) {
  Game game("damaged");
  std::string a = game.serve("a.bin", 20000), b = game.serve("b.bin", 20000), c = game.serve("c.bin", 20000);
  std::vector<std::string> elements;
  for (const auto& [name, data] : {std::pair{"a.bin", a}, std::pair{"b.bin", b}, std::pair{"c.bin", c}}) {
    elements.push_back(element(name, "\"copy\"", copyCrc(data), data.size(), ",\"Downloaded\":20000"));
  }
  game.writeRecord(manifest(elements));
  writeFile(game.downloaded("a.bin"), a);
  std::string damaged = b;
  damaged[12345] ^= 0x40;
  writeFile(game.downloaded("b.bin"), damaged);
  writeFile(game.downloaded("c.bin"), c.substr(0, 19000));

  auto download = game.start(cache_.get());
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE);
  EXPECT_EQ(requestsFor(game.prefix + "kelo-manifest.json").size(), 1u);
  EXPECT_EQ(countRequests(game.prefix + "a.bin", "GET"), 0u);
  EXPECT_EQ(countRequests(game.prefix + "b.bin", "GET"), 1u);
  EXPECT_EQ(countRequests(game.prefix + "c.bin", "GET"), 1u);
  EXPECT_EQ(readFile(game.downloaded("b.bin")), b);
  EXPECT_EQ(readFile(game.downloaded("c.bin")), c);
  // The installer need not read them again.
  for (const auto& entry : *download->fileEntries()) EXPECT_TRUE(entry->crcChecked) << entry->destination().narrow();
}

// The last save of a download leaves its files to the install's flush and names its boot instead: a file
// without a CRC is trusted on the record's word within that boot only (a kill keeps the page cache, a restart
// of the machine may not). A file with a CRC is proved by it in any boot.
TEST_F(ManifestDownloadTest, AFileWithoutACrcIsTakenOnTheRecordsWordOnlyInTheBootThatWroteIt) {
  {
    Game game("boot-written");
    // The first file of a manifest has its CRC.
    std::string first = game.serve("first.bin", 2000), data = game.serve("a.bin", 3000);
    game.serveManifest(manifest({element("first.bin", "\"copy\"", copyCrc(first), first.size()),
                                 element("a.bin", "\"copy\"", "", data.size())}));
    auto download = game.start(cache_.get());
    ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE) << download->getErrorMessage()->narrow();
    EXPECT_EQ(game.record()->getString(&DETAILS_BOOT_ID)->narrow(), OProcess::bootId());
  }
  struct Case {
    const char* name;
    const char* boot;  // null: no boot named (an older record)
    bool trusted;
  } cases[] = {
      {"this boot", "", true},
      {"an older record", nullptr, true},
      {"another boot", "00000000-0000-4000-8000-000000000000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Game game("boot");
    std::string plain = game.serve("plain.bin", 20000), checked = game.serve("checked.bin", 20000);
    std::string text = manifest({element("checked.bin", "\"copy\"", copyCrc(checked), checked.size(),
                                         ",\"Downloaded\":20000"),
                                 element("plain.bin", "\"copy\"", "", plain.size(), ",\"Downloaded\":20000")});
    std::string boot = c.boot == nullptr ? "" : *c.boot != 0 ? c.boot : OProcess::bootId();
    game.writeRecord(text);
    if (c.boot != nullptr) writeFile(game.kept("file-details.json"), "{\"bootId\":\"" + boot + "\"," + text.substr(1));
    // What a lost page cache leaves: the size the file was made at, not its bytes.
    writeFile(game.downloaded("plain.bin"), std::string(plain.size(), '\0'));
    std::string damaged = checked;
    damaged[100] ^= 0x01;
    writeFile(game.downloaded("checked.bin"), damaged);

    auto download = game.start(cache_.get());
    ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE);
    EXPECT_EQ(countRequests(game.prefix + "plain.bin", "GET"), c.trusted ? 0u : 1u);
    EXPECT_TRUE(readFile(game.downloaded("plain.bin")) == (c.trusted ? std::string(plain.size(), '\0') : plain));
    EXPECT_EQ(countRequests(game.prefix + "checked.bin", "GET"), 1u);
    EXPECT_TRUE(readFile(game.downloaded("checked.bin")) == checked);
    // Saved again in this boot.
    EXPECT_EQ(game.record()->getString(&DETAILS_BOOT_ID)->narrow(), OProcess::bootId());
  }
}

TEST_F(ManifestDownloadTest, RecordNamingAPlaceOutsideTheFolderIsRefused) {
  LogCapture log;
  Game game("record-escape");
  game.writeRecord(manifest({element("../escape.bin", "\"copy\"", "0x1", 10)}));
  auto download = game.start(cache_.get());
  EXPECT_EQ(runToEnd(download), FILE_DOWNLOAD_FAILED);
  EXPECT_FALSE(fs::exists(game.base + "/escape.bin"));
  EXPECT_EQ(log.count("", "Manifest path refused [../escape.bin]"), 1u);
}

// The record is the manifest with the progress written in, whatever members
// the manifest holds and however it writes them; the next run finds it is the
// kept manifest's and trusts it (a file without a CRC is not fetched again).
// What the owner reads at the end (attributes, registry) is still at hand.
TEST_F(ManifestDownloadTest, TheRecordKeepsEveryMemberOfItsManifestAndIsTakenAgain) {
  struct Case {
    const char* name;
    std::string element;  // the second element, for b.bin (200 bytes, no CRC), as JSON text
    std::string root;     // further members of the root, as JSON text
  } cases[] = {
      {"plain", "{\"path\":\"b.bin\",\"actions\":[\"copy\"],\"size\":200}", ""},
      {"members of its own",
       "{\"path\":\"b.bin\",\"note\":\"caf\\u00e9 \\\"q\\\"\",\"actions\":[\"copy\"],\"size\":200,\"z\":[1,{\"k\":null}]}",
       ",\"publisher\":{\"name\":\"K\\u00f6ln\",\"tags\":[\"a\",2.5,true]}"},
      {"backslashes and an empty CRC", "{\"path\":\"sub\\\\b.bin\",\"actions\":[\"copy\"],\"crc\":\"\",\"size\":200}", ""},
      {"an action that is no text", "{\"path\":\"b.bin\",\"actions\":[\"copy\",7],\"size\":200}", ""},
      {"a text that looks like the file list", "{\"path\":\"b.bin\",\"actions\":[\"copy\"],\"size\":200}",
       ",\"x\":\"tov-file-list-0\",\"tov-file-list-1\":1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Game game("members");
    std::string a = game.serve("a.bin", 3000);
    bool inSub = c.element.find("sub\\\\") != std::string::npos;
    std::string b = game.serve(inSub ? "sub\\b.bin" : "b.bin", 200);
    std::string body = "{\"install\":{\"paths\":[" + element("a.bin", "\"copy\"", copyCrc(a), a.size()) + "," +
                       c.element + "],\"registry\":{\"HKCU\":{\"Software\\\\Kelo\":{\"v\":\"1\"}}}}," +
                       "\"attributes\":{\"launch\":\"game.exe\"}" + c.root + "}";
    game.serveManifest(body);
    auto download = game.start(cache_.get());
    ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE) << download->getErrorMessage()->narrow();
    EXPECT_EQ(readFile(game.downloaded(inSub ? "sub/b.bin" : "b.bin")), b);

    // Every member of the manifest is in the record as the manifest has it.
    OString manifestText = text(body);
    auto published = OJSon::parse(&manifestText);
    auto record = game.record();
    ASSERT_TRUE(published && record);
    OJSonNode want = published->root(), got = record->root();
    want.forEachMember([&](std::string_view name, OJSonNode value) {
      if (name != "install") EXPECT_EQ(got.member(name).compactText(), value.compactText()) << name;
      return true;
    });
    EXPECT_EQ(got.member("install").member("registry").compactText(),
              want.member("install").member("registry").compactText());
    OJSonNode wantPaths = want.member("install").member("paths"), gotPaths = got.member("install").member("paths");
    ASSERT_EQ(gotPaths.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
      wantPaths.at(i).forEachMember([&](std::string_view name, OJSonNode value) {
        EXPECT_EQ(gotPaths.at(i).member(name).compactText(), value.compactText()) << i << " " << name;
        return true;
      });
      EXPECT_EQ(gotPaths.at(i).member("Downloaded").int64(), i == 0 ? 3000 : 200);
    }
    // The owner's document: the manifest without its file list.
    OJSon* document = download->document();
    ASSERT_TRUE(document);
    EXPECT_EQ(document->root().member("attributes").member("launch").bytes(), "game.exe");
    EXPECT_FALSE(document->root().member("install").member("registry").isNull());
    EXPECT_EQ(document->root().member("install").member("paths").size(), 0u);
    download.reset();

    // The next run: the publication is unchanged, the record is its own: nothing is fetched again.
    size_t before = requestsFor(game.prefix).size();
    ASSERT_EQ(runToEnd(game.start(cache_.get())), FILE_DOWNLOAD_COMPLETE);
    auto asked = requestsFor(game.prefix);
    ASSERT_EQ(asked.size(), before + 1);
    EXPECT_NE(asked.back().path.find("kelo-manifest.json"), std::string::npos);
  }
}

TEST_F(ManifestDownloadTest, UnreadableRecordIsReplacedByTheManifest) {
  Game game("broken-record");
  std::string data = game.serve("a.bin", 1000);
  game.serveManifest(manifest({element("a.bin", "\"copy\"", copyCrc(data), data.size())}));
  game.writeRecord("{ \"install\": ");
  auto download = game.start(cache_.get());
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE);
  EXPECT_EQ(requestsFor(game.prefix + "kelo-manifest.json").size(), 1u);
  EXPECT_EQ(game.recorded(0, &DETAILS_DOWNLOADED), "1000");
  EXPECT_EQ(readFile(game.downloaded("a.bin")), data);
}

TEST_F(ManifestDownloadTest, ResumesEachFileFromItsSavedProgress) {
  Game game("resume");
  std::string one = game.serve("one.bin", 100000);
  std::string two = game.serve("two.bin", 100000);
  game.writeRecord(manifest(
      {element("one.bin", "\"copy\"", copyCrc(one), one.size(), ",\"Downloaded\":40000"),
       element("two.bin", "\"copy\"", copyCrc(two), two.size(),
               ",\"Downloaded\":30000,\"threads\":[{\"startOffset\":0,\"currentOffset\":10000,\"size\":50000},"
               "{\"startOffset\":50000,\"currentOffset\":70000,\"size\":50000}]")}));
  // On disk only what the record says was fetched; the rest is still zero.
  std::string partOne = one.substr(0, 40000) + std::string(60000, '\0');
  std::string partTwo = two.substr(0, 10000) + std::string(40000, '\0') + two.substr(50000, 20000) +
                        std::string(30000, '\0');
  writeFile(game.downloaded("one.bin"), partOne);
  writeFile(game.downloaded("two.bin"), partTwo);

  auto download = game.start(cache_.get());
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE);
  EXPECT_EQ(readFile(game.downloaded("one.bin")), one);
  EXPECT_EQ(readFile(game.downloaded("two.bin")), two);
  auto ranges = [](const std::vector<Request>& requests) {
    std::set<std::string> found;
    for (const Request& r : requests) {
      if (r.method == "GET") found.insert(r.range);
    }
    return found;
  };
  EXPECT_EQ(ranges(requestsFor(game.prefix + "one.bin")), std::set<std::string>{"bytes=40000-99999"});
  EXPECT_EQ(ranges(requestsFor(game.prefix + "two.bin")),
            (std::set<std::string>{"bytes=10000-49999", "bytes=70000-99999"}));
  EXPECT_EQ(game.recorded(0, &DETAILS_DOWNLOADED), "100000");
  EXPECT_EQ(game.recorded(1, &DETAILS_DOWNLOADED), "100000");
  auto record = game.record();
  ASSERT_TRUE(record->selectKey(&MANIFEST_INSTALL) && record->selectKey(&MANIFEST_PATHS) && record->selectIndex(1) &&
              record->selectKey(&DETAILS_THREADS));
  ASSERT_EQ(record->size(), 2u);
  ASSERT_TRUE(record->selectIndex(1));
  EXPECT_EQ(record->getInt64(&DETAILS_START_OFFSET), 50000);
  EXPECT_EQ(record->getInt64(&DETAILS_CURRENT_OFFSET), 100000);
  EXPECT_EQ(record->getInt64(&DETAILS_RANGE_SIZE), 50000);
}

// The record keeps which version of a file its bytes are of; a file replaced
// on the server since then is fetched again from its first byte, never
// finished onto the old bytes.
TEST_F(ManifestDownloadTest, AFileReplacedSinceTheStopIsFetchedAgainFromItsFirstByte) {
  Game game("replaced");
  std::string old = game.serve("big.bin", 120000);
  std::string now = nettest::makeContent(old.size(), 77);
  // The manifest names the new file, as a publication that replaced it would.
  std::string path = "big.bin?rate=30000";
  game.serveManifest(manifest({element(path, "\"copy\"", copyCrc(now), now.size())}));
  auto download = game.start(cache_.get());
  ASSERT_TRUE(download);
  ASSERT_TRUE(waitUntil([&] {
    std::string saved = game.recorded(0, &DETAILS_DOWNLOADED);
    return !saved.empty() && saved != "0" && saved[0] != '<';
  }));
  download->stop();
  ASSERT_EQ(download->getState(), FILE_DOWNLOAD_PAUSED);
  std::string validator = game.recorded(0, &DETAILS_VALIDATOR);
  ASSERT_FALSE(validator.empty());
  ASSERT_LT(std::stoull(game.recorded(0, &DETAILS_DOWNLOADED)), old.size());
  size_t before = requestsFor(game.prefix + "big.bin").size();

  writeFile(net().files + "/" + game.prefix + "big.bin", now);
  auto resumed = game.start(cache_.get());
  ASSERT_EQ(runToEnd(resumed), FILE_DOWNLOAD_COMPLETE);
  EXPECT_TRUE(readFile(game.downloaded(path)) == now);
  // One request: it named the old file, got the new one whole, and its CRC matched at once.
  std::vector<Request> requests = requestsFor(game.prefix + "big.bin");
  ASSERT_EQ(requests.size(), before + 1);
  EXPECT_EQ(requests.back().ifRange, validator);
  EXPECT_EQ(game.recorded(0, &DETAILS_DOWNLOADED), std::to_string(now.size()));
  EXPECT_NE(game.recorded(0, &DETAILS_VALIDATOR), validator);
}

// A file that cannot be made (a plain file stands where its folder must go)
// fails the game at once with the storage message: no further attempt.
TEST_F(ManifestDownloadTest, AFileThatCannotBeMadeFailsTheGameAtOnce) {
  Game game("blocked");
  std::string data = game.serve("x.bin", 1000);
  game.serveManifest(manifest({element("blocked/x.bin", "\"copy\"", copyCrc(data), data.size())}));
  fs::create_directories(game.downloadFolder);
  writeFile(game.downloaded("blocked"), "in the way");
  auto download = game.start(cache_.get());
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_FAILED);
  // What the system said, never the want of room the disk does not have.
  EXPECT_NE(download->getErrorMessage()->narrow().find("Not a directory"), std::string::npos);
  EXPECT_EQ(download->getErrorMessage()->narrow().find("storage space"), std::string::npos);
  EXPECT_EQ(countRequests(game.prefix + "blocked", "GET"), 0u);
  EXPECT_EQ(net().log().find("Attempt 1 of 3 for [" + game.url("blocked")), std::string::npos);
}

// A resumed file is read again for its CRC check once complete. When the
// process has no descriptor left for that read, the check waits for one: it
// is no failed attempt and the file is not fetched again. A stop during that
// wait keeps the bytes; the next run checks the file without fetching it.
TEST_F(ManifestDownloadTest, ACrcCheckWithoutAFreeDescriptorWaitsForOne) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped while waiting" : "a descriptor comes free");
    Game game(stop ? "crc-wait-stop" : "crc-wait");
    std::string one = game.serve("one.bin", 100000);
    game.writeRecord(manifest({element("one.bin", "\"copy\"", copyCrc(one), one.size(), ",\"Downloaded\":40000")}));
    writeFile(game.downloaded("one.bin"), one.substr(0, 40000) + std::string(60000, '\0'));
    std::unique_ptr<OGameManifestDownload> download;
    {
      // The second read of the file: the first is the resume's look at what the record says is there.
      FaultyFileSystem disk({FileFault::kOpenToRead, game.downloaded("one.bin"), 2, EMFILE, true});
      download = game.start(cache_.get());
      ASSERT_TRUE(download);
      ASSERT_TRUE(waitUntil([&] { return disk.failed() >= 3; })) << disk.failed();
      EXPECT_EQ(download->fileEntries()->at(0)->failures, 0);
      if (stop) {
        download->stop();
        EXPECT_EQ(download->getState(), FILE_DOWNLOAD_PAUSED);
      } else {
        disk.arm(FileFault());
        ASSERT_TRUE(waitForEnd(download.get()));
      }
    }
    if (stop) {
      EXPECT_EQ(download->fileEntries()->at(0)->failures, 0);
      download = game.start(cache_.get());
    }
    ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE);
    EXPECT_EQ(readFile(game.downloaded("one.bin")), one);
    EXPECT_EQ(download->fileEntries()->at(0)->failures, 0);
    EXPECT_EQ(countRequests(game.prefix + "one.bin", "GET"), 1u);
    EXPECT_EQ(net().log().find("Attempt 1 of 3 for [" + game.url("one.bin")), std::string::npos);
  }
}

// One file's URL (the base and the path) is at most 8 KiB: at the cap the
// file is fetched; a byte over it fails the game before any file is asked
// for, saying how long the URL is. The base is made long by the manifest
// URL's user name, which the fixture server ignores.
TEST_F(ManifestDownloadTest, AFileUrlOverEightKiBFailsTheGameAndOneAtTheCapIsFetched) {
  for (size_t urlBytes : {size_t{8192}, size_t{8193}}) {
    SCOPED_TRACE(urlBytes);
    Game game("long-url");
    std::string data = game.serve("data.bin", 1000);
    game.serveManifest(manifest({element("data.bin", "\"copy\"", copyCrc(data), data.size())}));
    std::string plain = game.manifestUrl();
    size_t shortBase = plain.size() - std::string("kelo-manifest.json").size();
    std::string url = "http://" + std::string(urlBytes - shortBase - std::string("@data.bin").size(), 'u') + "@" +
                      plain.substr(std::string("http://").size());
    auto download = game.start(cache_.get(), url);
    ASSERT_TRUE(download);
    OFileDownloadState state = runToEnd(download);
    EXPECT_EQ(download->baseUrl().narrow().size() + std::string("data.bin").size(), urlBytes);
    if (urlBytes <= 8192) {
      EXPECT_EQ(state, FILE_DOWNLOAD_COMPLETE);
      EXPECT_EQ(readFile(game.downloaded("data.bin")), data);
    } else {
      EXPECT_EQ(state, FILE_DOWNLOAD_FAILED);
      std::string why = download->getErrorMessage() ? download->getErrorMessage()->narrow() : "";
      EXPECT_NE(why.find("names a file URL of 8193 bytes, more than the 8192 allowed"), std::string::npos) << why;
      EXPECT_EQ(countRequests(game.prefix + "data.bin", "GET"), 0u);
      EXPECT_FALSE(fs::exists(game.downloaded("data.bin")));
    }
  }
}

TEST_F(ManifestDownloadTest, FileFailingThreeTimesEndsTheDownload) {
  Game game("three-failures");
  std::string first = game.serve("first.bin", 1000);
  std::string third = game.serve("third.bin", 1000);
  game.serveManifest(manifest({element("first.bin", "\"copy\"", copyCrc(first), 1000),
                               element("second.bin", "\"copy\"", "0x1", 1000),
                               element("third.bin", "\"copy\"", copyCrc(third), 1000)}));
  auto download = game.start(cache_.get());
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_FAILED);
  EXPECT_EQ(countRequests(game.prefix + "second.bin", "GET"), 3u);
  EXPECT_EQ(game.recorded(0, &DETAILS_DOWNLOADED), "1000");
  EXPECT_EQ(download->fileEntries()->at(1)->failures, 3);
  // The failure says which file and why.
  std::string why = download->getErrorMessage()->narrow();
  EXPECT_NE(why.find("second.bin"), std::string::npos) << why;
  EXPECT_NE(why.find("404"), std::string::npos) << why;
}

// An attempt that left new bytes in its file is progress, not one of the three failures: a file whose every
// connection is cut after 70,000 bytes comes whole over several attempts, one a server answers with short 206s
// in one attempt. Both end byte-exact with their CRC.
TEST_F(ManifestDownloadTest, AnAttemptThatBroughtBytesIsProgressNotAFailure) {
  Game game("cut");
  std::string cut = game.serve("cut.bin", 300000);
  std::string shortened = game.serve("short.bin", 300000);
  game.serveManifest(manifest({element("cut.bin?drop_at=70000", "\"copy\"", copyCrc(cut), cut.size()),
                               element("short.bin?max_range=40000", "\"copy\"", copyCrc(shortened), shortened.size())}));
  auto download = game.start(cache_.get());
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE) << download->getErrorMessage()->narrow();
  EXPECT_TRUE(readFile(game.downloaded("cut.bin?drop_at=70000")) == cut);
  EXPECT_TRUE(readFile(game.downloaded("short.bin?max_range=40000")) == shortened);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(download->fileEntries()->at(i)->crcChecked) << i;
    EXPECT_EQ(download->fileEntries()->at(i)->failures, 0) << i;
  }
  // Five GETs for the cut file, each from where the last one ended; eight for the short one, in one attempt.
  std::vector<std::string> ranges;
  for (const Request& r : requestsFor(game.prefix + "cut.bin")) ranges.push_back(r.range);
  EXPECT_EQ(ranges, (std::vector<std::string>{"bytes=0-299999", "bytes=70000-299999", "bytes=140000-299999",
                                              "bytes=210000-299999", "bytes=280000-299999"}));
  EXPECT_EQ(countRequests(game.prefix + "short.bin", "GET"), 8u);
  std::string log = net().log();
  EXPECT_NE(log.find("Attempt for [" + game.url("cut.bin") + "?[redacted]] ended after 70000 new bytes, 140000 of "
                     "300000 in all; the next goes on from there"),
            std::string::npos);
  EXPECT_EQ(log.find("Attempt 1 of 3 for [" + game.url("cut.bin")), std::string::npos);
  EXPECT_EQ(log.find("for [" + game.url("short.bin")), std::string::npos);
}

// A file that brings nothing fails when "download_stall_seconds" have passed since its first attempt began,
// before its third attempt in a row.
TEST_F(ManifestDownloadTest, AFileWithoutANewByteForTheStallTimeFails) {
  net().testRoot->writeSettings("\"download_stall_seconds\": 1");
  Game game("stalled");
  std::string data = game.serve("busy.bin", 1000);
  game.serveManifest(manifest({element("busy.bin?range_status=503", "\"copy\"", copyCrc(data), data.size())}));
  auto download = game.start(cache_.get());
  OFileDownloadState state = runToEnd(download);
  net().testRoot->writeSettings();
  ASSERT_EQ(state, FILE_DOWNLOAD_FAILED);
  // The first attempt, then after the pause of 1 s the second, which finds the time up.
  EXPECT_EQ(countRequests(game.prefix + "busy.bin", "GET"), 2u);
  std::string why = download->getErrorMessage()->narrow();
  EXPECT_NE(why.find("No new byte of [" + game.url("busy.bin") + "?[redacted]] came for 1 seconds "
                     "(\"download_stall_seconds\"): ODownload URL with range requested"),
            std::string::npos)
      << why;
}

// A manifest's file that the server now sends longer, in a 200 without Content-Length, is not the manifest's:
// it never completes with its first bytes, also without a CRC to catch it.
TEST_F(ManifestDownloadTest, AFileLongerThanItsManifestSaysNeverCompletes) {
  Game game("longer");
  std::string first = game.serve("first.bin", 1000);
  game.serve("grown.bin", 2000);
  game.serveManifest(manifest({element("first.bin", "\"copy\"", copyCrc(first), first.size()),
                               element("grown.bin?ignore_range=1&no_get_length=1", "\"copy\"", "", 1000)}));
  auto download = game.start(cache_.get());
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_FAILED);
  EXPECT_FALSE(download->fileEntries()->at(1)->complete);
  EXPECT_EQ(download->fileEntries()->at(1)->failures, 3);
  EXPECT_NE(game.recorded(1, &DETAILS_DOWNLOADED), "1000");
  std::string log = net().log();
  EXPECT_NE(log.find("sent more than the 1000 bytes its answer announced: the file changed on the server"),
            std::string::npos);
  std::string why = download->getErrorMessage()->narrow();
  EXPECT_NE(why.find("?[redacted]] is now 2000 bytes on the server, not the 1000 expected"), std::string::npos) << why;
}

// An entry's texts share one string: each reads back as its element gave it, whatever
// order the members came in, set or missing, the path normalised or not.
TEST(FileEntryTexts, EachReadsBackWhateverTheOrderOfItsElementsMembers) {
  struct Case {
    const char* element;
    const char* path;
    const char* relative;
    std::vector<std::string> actions;
    const char* crc;
  };
  const Case cases[] = {
      {R"({"size":5,"crc":"0xAB","actions":["copy","unzip"],"path":"data\\c.bin"})", "data\\c.bin", "data/c.bin",
       {"copy", "unzip"}, "0xAB"},
      {R"({"actions":["copy"],"path":"f\\g.bin","crc":"0x2","size":1})", "f\\g.bin", "f/g.bin", {"copy"}, "0x2"},
      {R"({"path":"bare"})", "bare", "bare", {}, ""},
      {R"({"crc":"0x3","path":"x\\y.bin"})", "x\\y.bin", "x/y.bin", {}, "0x3"},
      {R"({"path":"h.bin","actions":["unzip","copy"]})", "h.bin", "h.bin", {"unzip", "copy"}, ""},
  };
  std::string list;
  for (const Case& c : cases) list += (list.empty() ? "" : ",") + std::string(c.element);
  // The manifest is kept beside the folder as it is taken.
  char made[] = "/tmp/entry-texts-XXXXXX";
  ASSERT_NE(mkdtemp(made), nullptr);
  std::string root = std::string(made) + "/";
  OString folder{std::string_view(root)}, location{std::string_view("http://127.0.0.1/g/kelo-manifest.json")};
  OManifestRecord record;
  record.setFolder(folder);
  record.setLocation(&location);
  bool taken = record.takeFetched("{\"install\":{\"paths\":[" + list + "]},\"attributes\":{\"launch\":\"h.bin\"}}", {});
  auto error = record.takeError();
  ASSERT_TRUE(taken) << (error ? error->narrow() : "");
  ASSERT_EQ(record.entries()->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const ManifestFileEntry& entry = *(*record.entries())[i];
    SCOPED_TRACE(c.element);
    EXPECT_EQ(entry.path(), c.path);
    EXPECT_EQ(entry.relativePath(), c.relative);
    EXPECT_EQ(entry.destination().narrow(), root + c.relative);
    std::vector<std::string> actions;
    for (const auto& action : entry.actionList()) actions.push_back(action->narrow());
    EXPECT_EQ(actions, c.actions);
    EXPECT_EQ(entry.crcText().narrow(), c.crc);
  }
  fs::remove_all(made);
  fs::remove_all(std::string(made) + ".record");
}

TEST_F(ManifestDownloadTest, PathsWithFoldersStayInsideTheDownloadFolder) {
  Game game("nested");
  game.serveManifest(manifest({element("data/a.zip", "\"unzip\"", "0x1", 500),
                               element("data\\\\b.bin", "\"copy\"", "0x1", 700)}));
  auto download = game.start(cache_.get());
  // The fixture serves no folders: the first file fails, which shows where it was asked for.
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_FAILED);
  auto entries = download->fileEntries();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0]->path(), "data/a.zip");
  EXPECT_EQ((*entries)[0]->destination().narrow(), game.downloaded("data/a.zip"));
  EXPECT_EQ((*entries)[1]->path(), "data\\b.bin");
  EXPECT_EQ((*entries)[1]->destination().narrow(), game.downloaded("data/b.bin"));
  // Both are fetched at once; the one that fails a third time first ends the download.
  EXPECT_GE(countRequests("/files/" + game.prefix + "data/a.zip", "GET"), 2u);
  EXPECT_EQ(fs::file_size(game.downloaded("data/a.zip")), 500u);
  EXPECT_EQ(fs::file_size(game.downloaded("data/b.bin")), 700u);
}

TEST_F(ManifestDownloadTest, StopWhileAFileDownloadsPausesWithTheProgressKept) {
  Game game("pause");
  std::string slow = game.serve("slow.bin", 400000);
  std::string setup = game.serve("setup.exe", 100000);
  std::string command = "{\"path\":\"" + game.url("setup.exe") + "?rate=2000\",\"size\":\"100000\",\"crc\":\"" +
                        hexOf(crcOf(setup)) + "\",\"command\":\"setup.exe\"}";
  game.serveManifest(manifest({element("slow.bin?rate=40000", "\"copy\"", copyCrc(slow), slow.size())},
                              ",\"execute\":{\"commands\":[" + command + "]}"));
  auto download = game.start(cache_.get());
  ASSERT_TRUE(download);
  std::unique_ptr<OJSon> streams;
  ASSERT_TRUE(waitUntil([&] { return (streams = download->getStreamsJson()) != nullptr; }));
  EXPECT_TRUE(streams->selectKey(&STREAMS));
  EXPECT_EQ(streams->size(), 1u);
  ASSERT_TRUE(waitUntil([&] {
    std::string saved = game.recorded(0, &DETAILS_DOWNLOADED);
    return !saved.empty() && saved != "0" && saved[0] != '<';
  }));
  EXPECT_EQ(download->getState(), FILE_DOWNLOAD_DOWNLOADING);

  download->stop();
  EXPECT_TRUE(download->isFinished());
  EXPECT_EQ(download->getState(), FILE_DOWNLOAD_PAUSED);
  uint64_t saved = std::stoull(game.recorded(0, &DETAILS_DOWNLOADED));
  EXPECT_GT(saved, 0u);
  EXPECT_LT(saved, slow.size());
  EXPECT_EQ(readFile(game.downloaded("slow.bin?rate=40000")).substr(0, saved), slow.substr(0, saved));
  // The game's installer is no longer being fetched.
  OString installer = text(game.url("setup.exe") + "?rate=2000");
  auto name = OInstallerCache::getCacheName(&installer);
  InstallerCacheEntry* entry = cache_->find(name.get());
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->download);
  EXPECT_EQ(entry->state, INSTALLER_CACHE_NONE);
}

TEST_F(ManifestDownloadTest, EachFileIsInstalledWhileTheOthersDownload) {
  Game game("overlap");
  std::string pack = game.servePack();
  ASSERT_FALSE(pack.empty());
  std::string small = game.serve("a.bin", 5000);
  std::string slow = game.serve("slow.bin", 200000);
  // The last file comes slowly; the others are in long before it.
  game.serveManifest(manifest({element("pack.zip", "\"unzip\"", copyCrc(pack), pack.size()),
                               element("a.bin", "\"copy\"", copyCrc(small), small.size()),
                               element("slow.bin?rate=50000", "\"copy\"", copyCrc(slow), slow.size())}));
  auto download = game.create(cache_.get());
  ASSERT_TRUE(download);
  OFileInstaller* installer = game.startFed(download);

  ASSERT_TRUE(waitUntil([&] { return fs::exists(game.installFolder + "/a.bin"); }));
  EXPECT_EQ(download->getState(), FILE_DOWNLOAD_DOWNLOADING);
  EXPECT_EQ(readFile(game.installFolder + "/p2.txt"), "part 2");
  EXPECT_EQ(readFile(game.installFolder + "/a.bin"), small);
  // Kept until the game is ready.
  EXPECT_TRUE(fs::exists(game.downloaded("pack.zip")));
  EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_RUNNING);

  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE);
  ASSERT_TRUE(waitForEnd(installer));
  EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_SUCCESS);
  EXPECT_EQ(installer->getTotal(), 5u);
  EXPECT_EQ(installer->getDone(), 5u);
  EXPECT_EQ(readFile(game.installFolder + "/slow.bin?rate=50000"), slow);
}

TEST_F(ManifestDownloadTest, AFedInstallLackingAFileFailsWhenTheDownloadEnds) {
  Game game("overlap-fail");
  std::string small = game.serve("a.bin", 5000);
  game.serveManifest(manifest({element("a.bin", "\"copy\"", copyCrc(small), small.size()),
                               element("missing.bin", "\"copy\"", "0x1", 100)}));
  auto download = game.create(cache_.get());
  ASSERT_TRUE(download);
  OFileInstaller* installer = game.startFed(download);
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_FAILED);
  ASSERT_TRUE(waitForEnd(installer));
  EXPECT_EQ(installer->getResult(), OFileInstaller::RESULT_FAILED);
  EXPECT_EQ(readFile(game.installFolder + "/a.bin"), small);
}

TEST_F(ManifestDownloadTest, FewerFilesAtOnceWhenTheServerRefuses) {
  Game game("busy");
  std::vector<std::string> elements;
  // Four files of three attempts each: the first to fail a third time comes after at least seven refusals.
  for (int i = 0; i < 4; ++i) {
    std::string name = "busy" + std::to_string(i) + ".bin";
    std::string data = game.serve(name, 1000);
    // Every ranged request is answered "503 Service Unavailable".
    elements.push_back(element(name + "?range_status=503", "\"copy\"", copyCrc(data), data.size()));
  }
  game.serveManifest(manifest(elements));
  auto download = game.start(cache_.get());
  EXPECT_EQ(runToEnd(download), FILE_DOWNLOAD_FAILED);
  // Each refusal takes one lane out of the work, down to one.
  std::string log = net().log();
  for (int width = 7; width >= 1; --width) {
    EXPECT_NE(log.find("(503); at most " + std::to_string(width) + " files at once"), std::string::npos) << width;
  }
}

// The body of a GET, made as the product makes its requests.
std::string fetch(const std::string& url) {
  OString u = text(url);
  auto request = ODownload::create(DOWNLOAD_VERB_GET, &u, 0, 0);
  if (!request) return "";
  request->join();
  return nettest::readAll(request.get());
}

TEST_F(ManifestDownloadTest, ManyFilesShareAFewKeptAliveConnections) {
  // A channel server that keeps connections open between requests, as real ones do.
  std::string base = net().scratch(nettest::uniqueToken("keep-alive"));
  std::string channel = base + "/channel";
  fs::create_directories(channel);
  constexpr int kFiles = 150;
  std::vector<std::string> elements, contents;
  for (int i = 0; i < kFiles; ++i) {
    contents.push_back(nettest::makeContent(1000 + 37 * i, static_cast<uint32_t>(i)));
    std::string name = "f" + std::to_string(i) + ".bin";
    writeFile(channel + "/" + name, contents.back());
    elements.push_back(element(name, "\"copy\"", copyCrc(contents.back()), contents.back().size()));
  }
  // And an installer, which the installer cache fetches.
  std::string setup = nettest::makeContent(20000, 99);
  writeFile(channel + "/setup.exe", setup);
  auto server = nettest::FixtureServer::start({"--root", channel, "--keep-alive"},
                                              std::string(TOV_SOURCE_DIR) + "/tovexe/tests/library/channel_server.py");
  ASSERT_TRUE(server);
  std::string command = "{\"path\":\"" + server->url("http", "/setup.exe") + "\",\"size\":\"20000\",\"crc\":\"" +
                        hexOf(crcOf(setup)) + "\",\"command\":\"setup.exe\"}";
  writeFile(channel + "/kelo-manifest.json", manifest(elements, ",\"execute\":{\"commands\":[" + command + "]}"));
  OString url = text(server->url("http", "/kelo-manifest.json"));
  OString downloads = text(base + "/temp"), install = text(base + "/game"), none;
  auto download = OGameManifestDownload::create(&url, &downloads, &install, 1, OThread::make<OFileInstaller>(),
                                                nullptr, cache_.get());
  ASSERT_TRUE(download);
  download->prepareFolders(&none);
  EXPECT_TRUE(download->start().ok());
  ASSERT_EQ(runToEnd(download), FILE_DOWNLOAD_COMPLETE);
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(readFile(base + "/temp/f" + std::to_string(i) + ".bin"), contents[i]) << "file " << i;
  }
  // The files come over the lanes' connections (8 at most); the manifest's
  // one GET and the installer's requests, one after the other, share one kept
  // alive by the process's own hub.
  int connections = atoi(fetch(server->url("http", "/_connections")).c_str());
  EXPECT_GT(connections, 0);
  EXPECT_LE(connections, 8 + 1);
  std::string log = fetch(server->url("http", "/_log"));
  size_t installers = 0;
  for (size_t at = log.find("/setup.exe"); at != std::string::npos; at = log.find("/setup.exe", at + 1)) ++installers;
  EXPECT_EQ(installers, 2u);  // its HEAD and its GET
}

TEST_F(ManifestDownloadTest, StopBeforeTheManifestIsAtHandKeepsTheStateNew) {
  Game game("stall");
  game.serveManifest(manifest({element("a.bin", "\"copy\"", "0x1", 10)}));
  // Without prepareFolders: the manifest's own URL, which never answers.
  auto download = game.create(cache_.get(), game.manifestUrl() + "?stall_head=1");
  ASSERT_TRUE(download);
  EXPECT_TRUE(download->start().ok());
  ASSERT_TRUE(waitUntil([&] { return countRequests(game.prefix + "kelo-manifest.json", "GET") == 1; }));
  download->stop();
  EXPECT_TRUE(download->isFinished());
  EXPECT_EQ(download->getState(), FILE_DOWNLOAD_NEW);
}

TEST_F(ManifestDownloadTest, InstallerDecidesOnceTheFilesAreIn) {
  struct Case {
    const char* name;
    bool installerServed;
    OFileDownloadState end;
  } cases[] = {{"installer served", true, FILE_DOWNLOAD_COMPLETE}, {"installer missing", false, FILE_DOWNLOAD_FAILED}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Game game("installer");
    std::string data = game.serve("a.bin", 1000);
    std::string setup = c.installerServed ? game.serve("setup.exe", 3000) : std::string("x");
    std::string command = "{\"path\":\"" + game.url("setup.exe") + "\",\"size\":\"3000\",\"crc\":\"" +
                          hexOf(crcOf(setup)) + "\",\"command\":\"setup.exe\"}";
    game.serveManifest(manifest({element("a.bin", "\"copy\"", copyCrc(data), data.size())},
                                ",\"execute\":{\"commands\":[" + command + "]}"));
    auto download = game.start(cache_.get());
    EXPECT_EQ(runToEnd(download), c.end);
    EXPECT_EQ(game.recorded(0, &DETAILS_DOWNLOADED), "1000");
    EXPECT_EQ(download->getTotalSize(), 4000u);
  }
}

TEST_F(ManifestDownloadTest, CreateRefusesMissingParts) {
  OString url("http://127.0.0.1/kelo-manifest.json"), folder("/tmp/d"), empty;
  auto installer = [] { return OThread::make<OFileInstaller>(); };
  EXPECT_FALSE(OGameManifestDownload::create(nullptr, &folder, &folder, 1, installer(), nullptr, cache_.get()));
  EXPECT_FALSE(OGameManifestDownload::create(&empty, &folder, &folder, 1, installer(), nullptr, cache_.get()));
  EXPECT_FALSE(OGameManifestDownload::create(&url, &empty, &folder, 1, installer(), nullptr, cache_.get()));
  EXPECT_FALSE(OGameManifestDownload::create(&url, &folder, nullptr, 1, installer(), nullptr, cache_.get()));
  EXPECT_FALSE(OGameManifestDownload::create(&url, &folder, &folder, 0, installer(), nullptr, cache_.get()));
  EXPECT_FALSE(OGameManifestDownload::create(&url, &folder, &folder, 1, nullptr, nullptr, cache_.get()));
  auto made = OGameManifestDownload::create(&url, &folder, &folder, 1, installer(), nullptr, cache_.get());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->getState(), FILE_DOWNLOAD_NEW);
  EXPECT_EQ(made->getTotalSize(), 0u);
}

TEST_F(ManifestDownloadTest, TakenManifestListsItsFilesInsideTheFolderOrIsRefused) {
  OString url("https://files.kelo.example/g/kelo-manifest.json"), folder("/tmp/d"), install("/tmp/i");
  struct Case {
    std::string manifest;
    bool taken;
    std::vector<std::string> destinations;
  } cases[] = {
      {manifest({element("game.exe", "\"copy\"", "1", 10), element("data\\\\pack.zip", "\"unzip\"", "2", 5)}),
       true, {"/tmp/d/game.exe", "/tmp/d/data/pack.zip"}},
      {manifest({element("game.exe", "\"copy\"", "1", 10), element("../../etc/passwd", "", "2", 5)}), false, {}},
      {manifest({element("/etc/passwd", "\"copy\"", "1", 10)}), false, {}},
      {manifest({element("game.exe", "", "1", 10)}), false, {}},  // the first file names no action
      {"[1,2]", false, {}},
      // The list is read an element at a time; what the whole text says stands.
      {"{\"install\":{\"paths\":[" + element("../x", "\"copy\"", "1", 1) + "]},\"install\":{\"paths\":[" +
           element("b.exe", "\"copy\"", "1", 1) + "]}}",
       true, {"/tmp/d/b.exe"}},
      {"{\"install\":{\"paths\":[" + element("b.exe", "\"copy\"", "1", 1) + "],\"paths\":{}}}", false, {}},
      {"{\"note\":\"{\\\"install\\\":{\\\"paths\\\":[{\\\"path\\\":\\\"../x\\\"}]}}\\\\\",\"install\":"
       "{\"p\\u0061ths\":[" + element("b.exe", "\"copy\"", "1", 1) + "]}}",
       true, {"/tmp/d/b.exe"}},
      {"{\"install\":{\"paths\":[ /* ] */ " + element("b.exe", "\"copy\"", "1", 1) + " // ,{\n, " +
           element("c.exe", "", "2", 2) + "]}}",
       true, {"/tmp/d/b.exe", "/tmp/d/c.exe"}},
      {manifest({element("b.exe", "\"copy\"", "1", 1), element("c.exe", "", "2", 2) + " x"}), false, {}},
      {"{\"install\":{\"paths\":[" + element("b.exe", "\"copy\"", "1", 1), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto download = OGameManifestDownload::create(&url, &folder, &install, 1, OThread::make<OFileInstaller>(),
                                                  nullptr, cache_.get());
    EXPECT_EQ(download->takeManifest(c.manifest), c.taken);
    std::vector<std::string> destinations;
    for (const auto& entry : *download->fileEntries()) destinations.push_back(entry->destination().narrow());
    EXPECT_EQ(destinations, c.destinations);
  }
}

TEST_F(ManifestDownloadTest, PrepareFoldersMakesTheFolderAndTheBaseUrl) {
  Game game("folders");
  struct Case {
    const char* sub;
    const char* folder;  // below the download folder
  } cases[] = {{"", ""}, {"a:b*c?", "/abc"}, {"..", ""}};
  for (const Case& c : cases) {
    auto download = game.create(cache_.get());
    OString sub(c.sub);
    auto folder = download->prepareFolders(&sub);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->narrow(), game.downloadFolder + c.folder);
    EXPECT_TRUE(fs::is_directory(game.downloadFolder + c.folder)) << c.sub;
    EXPECT_EQ(download->redirectedManifestUri().narrow(), game.manifestUrl());
    EXPECT_EQ(download->baseUrl().narrow(), game.url(""));
  }
  // Without the manifest's file name the whole location is the base.
  auto other = game.create(cache_.get(), game.url("manifest.json"));
  OString none;
  other->prepareFolders(&none);
  EXPECT_EQ(other->baseUrl().narrow(), game.url("manifest.json"));
}

}  // namespace
}  // namespace ManifestDownloaderLib
