/*
 * Exercises the file manager's path, folder and file calls, each test working inside its own
 * TovTestRoot. The calls covered are folder creation, existence checks, creation-time text,
 * special and per-user folders, folder-variable expansion and path splitting. Deletion of trees
 * must refuse risky paths and not follow links, listing must honour Windows-style wildcards,
 * moving must never replace a target, and files made in a private tree must get private modes.
 * Environment variables are set for a test's length through ScopedEnv objects. Tests that need a
 * second file system, a given account or unsanitized descriptors skip themselves when that is
 * lacking.
 */
#include "platformlib/ofilemanager.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <thread>
#include <chrono>

#include "platformlib/oatomicfile.h"
#include "platformlib/ofileoutputstream.h"
#include "platformlib/oprivatefile.h"
#include "platformlib/ouseraccount.h"
#include "platformtest.h"
#include "tovtestroot.h"

namespace {

using platformtest::exists;
using platformtest::LogCapture;
using platformtest::ScopedEnv;

// Turns a possibly null result into text, so a null answer compares as "<null>" in the
// expectations and in the path-part table.
std::string str(const std::unique_ptr<OString>& s) { return s ? s->narrow() : "<null>"; }

// at() names a path inside this test's root; isDir uses stat, which follows links, so a link to a
// folder counts as a folder.
class OFileManagerTest : public ::testing::Test {
 protected:
  TovTestRoot root;
  std::string at(const std::string& relative) { return root.file(relative); }
  static bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
};

TEST_F(OFileManagerTest, CreateFoldersMakesEveryLevelOfAnAbsolutePath) {
  OString deep(at("a/b/c"));
  EXPECT_TRUE(OFileManager::createFolders(&deep));
  EXPECT_TRUE(isDir(at("a/b/c")));

  // A trailing slash is accepted and makes the same folders as the path without it.
  OString trailing(at("x/y/"));
  EXPECT_TRUE(OFileManager::createFolders(&trailing));
  EXPECT_TRUE(isDir(at("x/y")));

  // An empty path, the root alone and a relative path must each answer false.
  for (const char* refused : {"", "/", "relative/dir"}) {
    OString p(refused);
    EXPECT_FALSE(OFileManager::createFolders(&p)) << refused;
  }
  EXPECT_FALSE(OFileManager::createFolders(nullptr));
}

TEST_F(OFileManagerTest, ExistenceTestsTellFilesFromFoldersWithoutLogging) {
  LogCapture log;
  TovTestRoot::write(at("file"), "x");
  // throughFile runs through a regular file, so its lookup fails on a component that is no folder;
  // it must still read as simply absent.
  OString file(at("file")), folder(root.path()), missing(at("missing/deeper")), throughFile(at("file/below"));
  EXPECT_FALSE(OFileManager::doesFolderExist(&file));
  EXPECT_TRUE(OFileManager::doesFolderExist(&folder));
  EXPECT_FALSE(OFileManager::doesFolderExist(&missing));
  EXPECT_FALSE(OFileManager::doesFolderExist(&throughFile));
  EXPECT_TRUE(OFileManager::doesFileExist(&file));
  // doesFileExist counts a folder as existing too; only doesFolderExist tells the two apart.
  EXPECT_TRUE(OFileManager::doesFileExist(&folder));
  EXPECT_FALSE(OFileManager::doesFileExist(&missing));
  // None of these checks may log, not even for the missing or blocked paths.
  EXPECT_EQ(log.text(), "");
}

TEST_F(OFileManagerTest, CreationTimeIsUnpaddedMonthDayYearTime) {
  TovTestRoot::write(at("f"), "x");
  OString path(at("f")), missing(at("none"));
  std::string text = str(OFileManager::getFileCreationTimeText(&path));
  // No field is padded: a minute of 5 must appear as 5, not 05. Months run 1 to 12, days 1 to 31
  // and hours 0 to 23, and the year has four digits starting with 20.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(([1-9]|1[0-2])/([1-9]|[12][0-9]|3[01])/20[0-9]{2} )"
                                                R"(([0-9]|1[0-9]|2[0-3]):([0-9]|[1-5][0-9]):([0-9]|[1-5][0-9]))")))
      << text;
  EXPECT_EQ(OFileManager::getFileCreationTimeText(&missing), nullptr);
}

TEST_F(OFileManagerTest, SpecialFoldersOfTheMachineAndTheProcess) {
  ScopedEnv tmp("TMPDIR", at("tmp").c_str());
  // Kinds 12 and -1 give null, not some default folder.
  EXPECT_EQ(OFileManager::getFolder(12, false), nullptr);
  EXPECT_EQ(OFileManager::getFolder(-1, false), nullptr);
  // Machine-wide folders are expected below root.path(), not at the system's own paths; both
  // common-appdata kinds give the same folder whichever the second argument.
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_COMMON_APPDATA, false)), root.path() + "/var/lib");
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_COMMON_APPDATA_2, true)), root.path() + "/var/lib");
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_PROGRAM_FILES, false)), root.path() + "/opt");
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  // The executable's folder keeps a trailing slash, the current folder has none, and the temp
  // folder is TMPDIR with one added.
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_EXECUTABLE, false)), exe.substr(0, exe.rfind('/') + 1));
  EXPECT_EQ(str(OFileManager::getExecutablePath()), exe);
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_CURRENT, false)),
            std::filesystem::current_path().string());
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_TEMP, false)), at("tmp") + "/");
}

TEST_F(OFileManagerTest, UserFoldersComeFromTheAccountsHomeAndUserDirs) {
  std::string home = at("home");
  std::filesystem::create_directories(home + "/.config");
  TovTestRoot::write(home + "/.config/user-dirs.dirs",
                     "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n");
  // HOME points into the root and the XDG overrides are unset, so every user folder must come from
  // HOME and the user-dirs.dirs file written above.
  ScopedEnv h("HOME", home.c_str());
  ScopedEnv c("XDG_CONFIG_HOME", nullptr);
  ScopedEnv d("XDG_DATA_HOME", nullptr);
  ScopedEnv tmp("TMPDIR", "/var/tmp");

  // Nobody interactive: the calling account's folders, and the system's temp folder.
  ScopedEnv none("TOV_INTERACTIVE_USER", "");
  // The desktop takes the name given in user-dirs.dirs with $HOME replaced; the other kinds use
  // fixed paths below HOME.
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_DESKTOP, true)), home + "/Schreibtisch");
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_LOCAL_APPDATA, false)), home + "/.local/share");
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_APPDATA, false)), home + "/.config");
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_QUICK_LAUNCH, false)),
            home + "/.config/Microsoft/Internet Explorer/Quick Launch");
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_PROGRAMS, false)), home + "/.local/share/applications");
  // With nobody interactive the temp folder stays TMPDIR plus a slash, even with the second
  // argument true.
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_TEMP, true)), "/var/tmp/");
}

TEST_F(OFileManagerTest, InteractiveUsersFoldersLieBelowThatUsersHome) {
  auto nobody = OUserAccount::fromName("nobody");
  if (!nobody) GTEST_SKIP() << "no account nobody";
  ScopedEnv user("TOV_INTERACTIVE_USER", "nobody");
  // The folders follow the account named by TOV_INTERACTIVE_USER, found through OUserAccount,
  // instead of the calling process's account.
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_DESKTOP, true)), nobody->home + "/Desktop");
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_LOCAL_APPDATA, true)), nobody->home + "/.local/share");
  // An interactive user's temp folder is a Temp folder below that user's local data, not TMPDIR.
  EXPECT_EQ(str(OFileManager::getFolder(OFileManager::FOLDER_TEMP, true)), nobody->home + "/.local/share/Temp");
  // The Start menu is never the other user's.
  EXPECT_NE(str(OFileManager::getFolder(OFileManager::FOLDER_START_MENU, true)),
            nobody->home + "/.local/share/applications");
}

// With no descriptor free the interactive user cannot be looked up for a
// moment: that is no "nobody", so the folders are not the calling account's
// (the service's own). The look-up waits, and the folders are the user's once
// a descriptor comes free.
TEST_F(OFileManagerTest, InteractiveUsersFoldersWaitForADescriptorNeverTheCallersOwn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors this test takes away";
#endif
  // An account of the passwd file only (the systemd module makes up "nobody" without a descriptor).
  auto daemon = OUserAccount::fromName("daemon");
  if (!daemon) GTEST_SKIP() << "no account daemon";
  ScopedEnv user("TOV_INTERACTIVE_USER", "daemon");
  // HOME points into the root, so a fall back to the caller's own folders would give a path under
  // at("home") and fail the comparison below.
  ScopedEnv h("HOME", at("home").c_str());
  for (int kind : {OFileManager::FOLDER_LOCAL_APPDATA, OFileManager::FOLDER_TEMP}) {
    std::unique_ptr<OString> folder;
    OStatus failure;
    {
      // Every free descriptor is taken; a second thread gives eight back after 200 ms, so
      // getFolder must wait out the shortage instead of answering at once.
      platformtest::DescriptorsTaken taken;
      // Without a full table the test would prove no wait at all.
      ASSERT_TRUE(taken.full());
      std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        taken.giveBack(8);
      });
      folder = OFileManager::getFolder(kind, true, &failure);
      // The join comes before taken leaves its scope, so the closer thread never touches it after
      // it is destroyed.
      closer.join();
    }
    // The shortage must be waited out, not reported as a failure.
    EXPECT_TRUE(failure.ok()) << failure.message();
    EXPECT_EQ(str(folder), kind == OFileManager::FOLDER_TEMP ? daemon->home + "/.local/share/Temp"
                                                               : daemon->home + "/.local/share");
  }
}

TEST_F(OFileManagerTest, UserDirsEntriesAreReadSafely) {
  std::string home = at("u");
  std::filesystem::create_directories(home + "/.config");
  // userDirectory is called on an account built by hand with its home at at("u"), so only the file
  // written each round decides the answer.
  OUserAccount account;
  account.uid = getuid();
  account.home = home;
  struct Case {
    const char* file;
    // Only a quoted value that starts with $HOME/ or is absolute is taken; a relative or unquoted
    // value, another key or an empty file all fall back to Desktop below home.
    std::string desktop;
  } cases[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", home + "/Bureau"},
      {"XDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"relative\"\n", home + "/Desktop"},
      {"XDG_DESKTOP_DIR=$HOME/unquoted\n", home + "/Desktop"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n", home + "/Desktop"},
      {"", home + "/Desktop"},
  };
  for (const Case& c : cases) {
    TovTestRoot::write(home + "/.config/user-dirs.dirs", c.file);
    EXPECT_EQ(account.userDirectory("DESKTOP", "Desktop"), c.desktop) << c.file;
  }
  // A link is not followed: the user could point it anywhere.
  TovTestRoot::write(at("elsewhere"), "XDG_DESKTOP_DIR=\"/srv/linked\"\n");
  std::filesystem::remove(home + "/.config/user-dirs.dirs");
  std::filesystem::create_symlink(at("elsewhere"), home + "/.config/user-dirs.dirs");
  EXPECT_EQ(account.userDirectory("DESKTOP", "Desktop"), home + "/Desktop");
}

TEST_F(OFileManagerTest, FolderVariablesAndPathParts) {
  std::string home = at("home");
  ScopedEnv h("HOME", home.c_str());
  ScopedEnv tmp("TMPDIR", "/var/tmp");
  // Names match with regard to case, since %desktop% stays as written; every occurrence is
  // replaced, and TEMP keeps its trailing slash, so %TEMP%%TEMP% gives the folder twice.
  struct Case {
    const char* in;
    std::string expanded;
  } expansions[] = {
      {"%TEMP%x", "/var/tmp/x"},
      {"%DESKTOP%/a.lnk", home + "/Desktop/a.lnk"},
      {"%desktop%/a", "%desktop%/a"},
      {"%TEMP%%TEMP%", "/var/tmp//var/tmp/"},
      {"plain", "plain"},
  };
  for (const Case& c : expansions) {
    OString in(c.in);
    EXPECT_EQ(str(OFileManager::expandFolderVariables(&in)), c.expanded) << c.in;
  }
  EXPECT_EQ(OFileManager::expandFolderVariables(nullptr), nullptr);

  // The parent is taken after folder variables are expanded, as "%TEMP%x/y" giving /var/tmp/x
  // shows; a trailing slash leaves the name null.
  struct Part {
    const char* path;
    const char* parent;
    const char* name;
  } parts[] = {
      {"/dir/file.txt", "/dir", "file.txt"}, {"/file", "<null>", "/file"}, {"file.txt", "file.txt", "file.txt"},
      {"/dir/", "/dir", "<null>"},           {"a/b\\c.txt", "a", "c.txt"}, {"%TEMP%x/y", "/var/tmp/x", "y"},
  };
  for (const Part& p : parts) {
    OString path(p.path);
    EXPECT_EQ(str(OFileManager::getParentFolder(&path)), p.parent) << p.path;
    EXPECT_EQ(str(OFileManager::getFileName(&path)), p.name) << p.path;
  }
}

// The tree holds a link to an outside folder and a link to an outside file; deleting it must
// remove the links themselves and leave their targets.
TEST_F(OFileManagerTest, DeleteFolderRemovesTheTreeButNothingBehindALink) {
  std::filesystem::create_directories(at("tree/sub/deeper"));
  TovTestRoot::write(at("tree/a"), "a");
  TovTestRoot::write(at("tree/sub/deeper/b"), "b");
  std::filesystem::create_directories(at("outside"));
  TovTestRoot::write(at("outside/keep"), "keep");
  std::filesystem::create_directory_symlink(at("outside"), at("tree/sub/link"));
  TovTestRoot::write(at("outside-file"), "keep");
  std::filesystem::create_symlink(at("outside-file"), at("tree/filelink"));

  // The folder is named with a trailing slash, which deleteFolder accepts.
  OString tree(at("tree/"));
  EXPECT_TRUE(OFileManager::deleteFolder(&tree));
  EXPECT_FALSE(exists(at("tree")));
  EXPECT_TRUE(exists(at("outside/keep")));
  EXPECT_TRUE(exists(at("outside-file")));

  // A link given as the folder goes itself; its target stays.
  std::filesystem::create_directory_symlink(at("outside"), at("alias"));
  OString alias(at("alias"));
  EXPECT_TRUE(OFileManager::deleteFolder(&alias));
  EXPECT_FALSE(exists(at("alias")));
  EXPECT_TRUE(exists(at("outside/keep")));

  // A plain file is accepted and removed; a missing path answers false.
  TovTestRoot::write(at("single"), "x");
  OString single(at("single")), missing(at("missing"));
  EXPECT_TRUE(OFileManager::deleteFolder(&single));
  EXPECT_FALSE(exists(at("single")));
  EXPECT_FALSE(OFileManager::deleteFolder(&missing));
}

TEST_F(OFileManagerTest, DeleteFolderRefusesDangerousPaths) {
  std::filesystem::create_directories(at("a"));
  std::filesystem::create_directories(at("b"));
  TovTestRoot::write(at("b/keep"), "x");
  // A link in a folder above the one named: what it points to is outside.
  std::filesystem::create_directories(at("outside/victim"));
  TovTestRoot::write(at("outside/victim/keep"), "x");
  std::filesystem::create_directory_symlink(at("outside"), at("link"));
  auto previous = std::filesystem::current_path();
  // With the working directory at the root, the relative entries "b" and "./b" would name a real
  // folder there.
  std::filesystem::current_path(root.path());
  // Refused are the empty path, the root in any spelling, relative paths, any path with a "." or
  // ".." component or a doubled slash, and any route through the link; after each, none of the
  // planted files may be gone.
  std::string refused[] = {
      "",         "/",           "//",           "b",           "./b",                 at("a/../b"),
      at("a/.."), at("b/.."),    at("b/."),      at("b/./"),    at("b/./keep"),        at("b//keep"),
      at("link/victim"),         at("link/victim/keep"),        at("link/./victim"),
  };
  for (const std::string& path : refused) {
    OString p(path);
    EXPECT_FALSE(OFileManager::deleteFolder(&p)) << path;
    EXPECT_TRUE(exists(at("b/keep"))) << path;
    EXPECT_TRUE(exists(at("a"))) << path;
    EXPECT_TRUE(exists(at("outside/victim/keep"))) << path;
  }
  EXPECT_FALSE(OFileManager::deleteFolder(nullptr));
  // The working directory is shared by the whole process, so it is put back for whatever runs
  // next.
  std::filesystem::current_path(previous);
}

TEST_F(OFileManagerTest, ListFilesStopsAtAThousandAndMatchesPatterns) {
  std::filesystem::create_directories(at("many"));
  for (int i = 0; i < 1500; ++i) TovTestRoot::write(at("many/f" + std::to_string(i)), "");
  OString many(at("many"));
  // Of 1500 files only 1000 names come back.
  EXPECT_EQ(OFileManager::listFiles(&many, nullptr)->size(), 1000u);

  std::filesystem::create_directories(at("empty"));
  OString empty(at("empty"));
  auto names = OFileManager::listFiles(&empty, nullptr);
  ASSERT_NE(names, nullptr);
  std::vector<std::string> found;
  for (auto& n : *names) found.push_back(n->narrow());
  std::sort(found.begin(), found.end());
  // An empty folder still lists "." and "..", so a null pattern lets every entry through.
  EXPECT_EQ(found, (std::vector<std::string>{".", ".."}));

  std::filesystem::create_directories(at("logs"));
  for (const char* n : {"a.log", "b.log", "c.txt", "d.log.old", "README"}) TovTestRoot::write(at("logs/") + n, "");
  OString logs(at("logs")), pattern("*.log"), missing(at("nothing"));
  found.clear();
  auto logNames = OFileManager::listFiles(&logs, &pattern);
  for (auto& n : *logNames) found.push_back(n->narrow());
  std::sort(found.begin(), found.end());
  // d.log.old does not end in .log, and README and c.txt do not match either.
  EXPECT_EQ(found, (std::vector<std::string>{"a.log", "b.log"}));
  OString all("*.*");
  EXPECT_EQ(OFileManager::listFiles(&logs, &all)->size(), 7u);  // "." and ".." too
  // A missing folder gives null, unlike an empty one, which gives a list.
  EXPECT_EQ(OFileManager::listFiles(&missing, nullptr), nullptr);
}

TEST(OFileManagerPatterns, WildcardsFollowTheWindowsRules) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*.*", "README", true},  // "*.*" is every name
      {"*.*", "a.b.c", true},
      {"*.*", ".", true},
      {"*.*", "..", true},
      {"*.*", ".hidden", true},
      {"*", "README", true},
      {"*.log", "A.LOG", true},  // without regard to case
      {"ZX.Main*.LOG", "zx.main.log-[2026-12-14].log", true},
      {"*.log", "d.log.old", false},
      {"*.log", "log", false},
      {"name.*", "name", true},  // a '.' before '*' also matches the end
      {"name.*", "name.txt", true},
      {"name.*", "names", false},
      {"a?.txt", "ab.txt", true},
      {"a?.txt", "a.txt", true},  // '?' matches nothing at a '.'
      {"a?.txt", "abc.txt", false},
      {"abc?", "abc", true},
      {"a?c", "a.c", false},
      {"*.t*", "x.tgz", true},
      {"*.t*", "x.gz", false},
      {"*b", "ab", true},
      {"*b", "abc", false},
      {"", "", true},
      {"", "a", false},
  };
  // Traced from the table: "*.*" takes any name, even one without a dot; a '.' just before a final
  // '*' may match the end, so "name.*" matches "name"; '?' may match nothing before a '.' or the
  // end but never matches a '.' itself, so "a?c" misses "a.c"; an empty pattern matches only an
  // empty name.
  for (const Case& c : cases) {
    EXPECT_EQ(OFileManager::matchesPattern(OString(c.name), OString(c.pattern)), c.matches)
        << c.pattern << " / " << c.name;
  }
}

TEST_F(OFileManagerTest, MoveFileNeverReplacesAnExistingTarget) {
  LogCapture log;
  TovTestRoot::write(at("from"), "new");
  TovTestRoot::write(at("to"), "old");
  OString from(at("from")), to(at("to")), fresh(at("fresh"));
  // The target exists, so the move must fail, leave both files as they were and log both paths
  // with the error code.
  EXPECT_FALSE(OFileManager::moveFile(&from, &to));
  EXPECT_EQ(TovTestRoot::read(at("to")), "old");
  EXPECT_EQ(TovTestRoot::read(at("from")), "new");
  EXPECT_TRUE(log.contains("OFileManager::moveFile") &&
              log.contains("Unable to move file [" + at("from") + "] to [" + at("to") + "] error code 183"))
      << log.text();

  // To a free name the move succeeds and the source is gone.
  EXPECT_TRUE(OFileManager::moveFile(&from, &fresh));
  EXPECT_EQ(TovTestRoot::read(at("fresh")), "new");
  EXPECT_FALSE(exists(at("from")));
}

TEST_F(OFileManagerTest, MoveFileCrossesFileSystems) {
  struct stat a, b;
  // Only when /dev/shm is on another device does the move have to go beyond a plain rename, which
  // cannot cross file systems.
  if (stat("/dev/shm", &b) != 0 || stat(root.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char pattern[] = "/dev/shm/tovmove.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string other = pattern;
  TovTestRoot::write(at("from"), "payload");
  TovTestRoot::write(other + "/taken", "old");
  OString from(at("from")), target(other + "/moved"), taken(other + "/taken");
  // Across file systems a taken target must be refused all the same.
  EXPECT_FALSE(OFileManager::moveFile(&from, &taken));
  EXPECT_EQ(TovTestRoot::read(other + "/taken"), "old");
  EXPECT_TRUE(OFileManager::moveFile(&from, &target));
  EXPECT_EQ(TovTestRoot::read(other + "/moved"), "payload");
  EXPECT_FALSE(exists(at("from")));
  // The folder lies outside the test root, so it is removed here by hand.
  std::filesystem::remove_all(other);
}

// A private tree (a game's download folder): whatever the program makes in it,
// by any of its calls and at any depth, is this account's alone; a file of it
// linked into a folder others may enter is readable there, as files made there are.
TEST_F(OFileManagerTest, WhatIsMadeInAPrivateTreeIsPrivateAndALinkOutOfItIsShared) {
  // lstat reads a link's own mode, not its target's; 0 stands for a path that is not there.
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  std::filesystem::create_directories(at("game"));
  std::filesystem::permissions(at("game"), std::filesystem::perms(0755));
  OString tree(at("game/temp")), deep(at("game/temp/a/b")), installed(at("game/installed"));
  // An older version left the folder open to all.
  std::filesystem::create_directories(at("game/temp"));
  std::filesystem::permissions(at("game/temp"), std::filesystem::perms(0755));
  // prepareTree narrows the existing 0755 folder to 0700.
  ASSERT_TRUE(OPrivateFile::prepareTree(&tree));
  EXPECT_EQ(modeOf(at("game/temp")), 0700u);
  ASSERT_TRUE(OFileManager::createFolders(&deep));
  OString created(at("game/temp/a/b/created")), allocated(at("game/temp/a/allocated")),
      atomic(at("game/temp/record.json")), shared(at("game/temp/shared.json"));
  ASSERT_NE(OFileOutputStream::create(&created, false), nullptr);
  ASSERT_TRUE(OFileManager::createEmptyFile(&allocated, 4096));
  OString text("{}");
  ASSERT_TRUE(OAtomicFile::write(&atomic, &text, OPrivateFile::kMode));
  ASSERT_TRUE(OAtomicFile::write(&shared, &text));  // asked for 0644: what others read gets it anywhere
  struct Case {
    std::string path;
    unsigned mode;
  } cases[] = {{at("game/temp/a"), 0700u},          {at("game/temp/a/b"), 0700u},
               {at("game/temp/a/b/created"), 0600u}, {at("game/temp/a/allocated"), 0600u},
               {at("game/temp/record.json"), 0600u}, {at("game/temp/shared.json"), 0644u}};
  // Inside the tree, folders made by createFolders get 0700 and files made by three different
  // calls get 0600; only the atomic write that asked for the default mode keeps 0644.
  for (const Case& c : cases) EXPECT_EQ(modeOf(c.path), c.mode) << c.path;

  ASSERT_TRUE(OFileManager::createFolders(&installed));
  OString target(at("game/installed/allocated"));
  ASSERT_TRUE(OFileManager::linkFile(&allocated, &target).ok());
  EXPECT_EQ(modeOf(at("game/installed/allocated")), 0644u);
  // Outside the tree nothing changes: a file made beside it keeps the usual mode.
  OString beside(at("game/beside"));
  ASSERT_NE(OFileOutputStream::create(&beside, false), nullptr);
  // Only the group and other read bits are checked, leaving the remaining bits to the process
  // umask.
  EXPECT_EQ(modeOf(at("game/beside")) & 0044u, 0044u);
}

TEST_F(OFileManagerTest, CreateEmptyFileAllocatesOrFails) {
  LogCapture log;
  OString path(at("pre")), existing(at("existing"));
  // A size of 0 is refused and creates nothing.
  EXPECT_FALSE(OFileManager::createEmptyFile(&path, 0));
  EXPECT_FALSE(exists(at("pre")));

  ASSERT_TRUE(OFileManager::createEmptyFile(&path, 1 << 20));
  struct stat st;
  ASSERT_EQ(stat(at("pre").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1 << 20);
  EXPECT_GE(st.st_blocks * 512, 1 << 20);  // allocated, not a sparse hole

  TovTestRoot::write(at("existing"), "data");
  // An existing file is not overwritten; the refusal is logged with code 80.
  EXPECT_FALSE(OFileManager::createEmptyFile(&existing, 5));
  EXPECT_EQ(TovTestRoot::read(at("existing")), "data");
  EXPECT_TRUE(log.contains("CreateFile failed with error code: 80")) << log.text();
}

TEST_F(OFileManagerTest, CreateEmptyFileReportsAFailedExtension) {
  // A file-size limit makes the allocation fail the way a full disk does.
  std::string file = at("toobig");
  // The limit is set in a child so the test process keeps its own; SIGXFSZ is ignored so that
  // passing the limit makes the call fail with an error instead of ending the child.
  pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    OString path(file);
    // The exit status is inverted: 0 means createEmptyFile reported the failure.
    _exit(OFileManager::createEmptyFile(&path, 1 << 20) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a failed allocation was reported as success";
  // A failed allocation must leave no file behind.
  EXPECT_FALSE(exists(file));
}

TEST(OFileManagerNames, RemoveInvalidFileNameCharacters) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"a:b/c*d", "abcd"}, {"\\/:*?\"<>|", ""}, {"Game Name (2)", "Game Name (2)"}, {"", ""}};
  for (const Case& c : cases) {
    OString in(c.in);
    EXPECT_EQ(str(OFileManager::removeInvalidFileNameCharacters(&in)), c.out) << c.in;
  }
}

}  // namespace
