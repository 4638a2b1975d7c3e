// Launching, watching and ending a game: the platform tests' child program
// copied into a game's install folder plays the game.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "platformlib/osignedfile.h"
#include "platformlib/osystem.h"
#include "platformlib/othread.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorlaunch.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/modules.h"
#include "tovexe/tests/library/ludortest.h"

// Last: Xlib's macros (None, Bool, ...) would clash with the headers above.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace ludortest;

namespace {

// Path of the built child program. Each playable game gets a copy as its own executable, and the
// tests start it with words such as "sleep", "exit 0" or "window ..." to choose what it does.
const std::string kChild = std::string(TOV_BINARY_DIR) + "/platformlib/tovtestchild";

// Fixture for plays that really start a process: it needs the child binary, root and the account
// nobody.
class LaunchTest : public LudorTest {
 protected:
  // The order matters. Base setup runs first, then a hard failure if the child is missing, since
  // that is a build problem. Next comes a skip, not a failure, where the machine cannot play as
  // nobody. openGames runs only after both checks pass.
  void SetUp() override {
    LudorTest::SetUp();
    ASSERT_TRUE(fs::exists(kChild)) << "build the tovtestchild target";
    if (!playAsNobody()) GTEST_SKIP() << "needs root and the account nobody";
    openGames();
  }
  // The program is copied into a bin subfolder of this folder, so the launch command names a path
  // inside the install folder, as getLaunchProgram requires.
  std::string installFolder(const std::string& game) { return userFolder(game) + "/game"; }
  // A ready, playable game whose program is the child, started with the given arguments.
  void addPlayable(const std::string& game, const std::string& arguments, const OString* channel = nullptr) {
    std::string folder = installFolder(game) + "/bin";
    fs::create_directories(folder);
    // copy_file with default options throws if the target exists, so each game name can be added
    // only once per test.
    fs::copy_file(kChild, folder + "/game.exe");
    // The row is ready and playable with a time_played of 100, a base that later checks compare
    // against. With empty arguments the command is the bare program path; otherwise it is the
    // path, a space and the arguments, e.g. ".../game.exe sleep".
    addGame(game, "ready",
            {{"launch_command", folder + "/game.exe" + (arguments.empty() ? "" : " " + arguments)},
             {"install_directory", installFolder(game)}, {"installed_at", "03/05/2024 10:00:00"}},
            {{"is_playable", 1}, {"time_played", 100}}, nullptr, channel);
  }
  // The answer as the words of the launch's answer.
  std::string launch(const std::string& game, const std::string& request = "{}", const OString* channel = nullptr) {
    // An empty game name passes a null game pointer, which is the path that yields
    // InvalidParameters. The channel defaults to kChannel.
    auto doc = parse(request);
    OString g = os(game);
    return words(library().prepareToLaunchGame(doc.get(), &kUser, game.empty() ? nullptr : &g,
                                               channel ? channel : &kChannel));
  }
  // Maps each LaunchAnswer to the JSON text a page would receive, so answers compare directly
  // against kSuccess, kFailed and literal strings. "<?>" is reached only for a value outside the
  // enum.
  static std::string words(Ludor::LaunchAnswer answer) {
    switch (answer) {
      case Ludor::LaunchAnswer::Playing: return "{\"status\":\"success\"}";
      case Ludor::LaunchAnswer::Failed: return "{\"status\":\"failed\"}";
      case Ludor::LaunchAnswer::AlreadyRunning: return "{\"message\":\"game_already_running\",\"status\":\"failed\"}";
      case Ludor::LaunchAnswer::OtherGamePlaying: return "{\"status\":\"other_game_already_playing\"}";
      case Ludor::LaunchAnswer::DatabaseError: return "{\"message\":\"database_error\",\"status\":\"failed\"}";
      case Ludor::LaunchAnswer::InvalidParameters:
        return "{\"message\":\"game_or_parameters_are_invalid\",\"status\":\"failed\"}";
    }
    return "<?>";
  }
  // Failed-play events of kUser on kChannel as compact JSON. Tests search it for substrings and
  // print it when an expectation fails.
  std::string failedEvents() {
    auto doc = Ludor::getFailedPlayEvents(&kUser, &kChannel);
    return compact(*doc);
  }
  // Polls the row, because a status change that follows the end of the game is not in place when
  // the launching call returns.
  bool waitForStatus(const std::string& game, const std::string& status) {
    return platformtest::waitUntil([&] { return column(game, "game_status") == status; });
  }
  const std::string kSuccess = "{\"status\":\"success\"}";
  const std::string kFailed = "{\"status\":\"failed\"}";
};

// Each case gives a launch command, the program expected inside /i/game (null when refused) and
// the arguments left after it. Backslashes become slashes, and quotes group a path that has
// spaces. An unquoted path with a space still resolves when it is the whole command. Refused:
// "..", ".", a doubled slash, the bare folder, a sibling folder that only shares the prefix
// ("/i/gameother"), and any path outside the folder.
TEST(LaunchText, ProgramMustLieInsideTheInstallFolder) {
  struct Case {
    const char* command;
    const char* program;  // null: refused
    const char* arguments;
  };
  const Case cases[] = {
      {"/i/game/bin/run.exe", "/i/game/bin/run.exe", ""},
      {"/i/game/bin\\run.exe -w 1", "/i/game/bin/run.exe", "-w 1"},
      {"/i/game/\"My Game/run\" \"a b\"", "/i/game/My Game/run", "\"a b\""},
      {"/i/game/My Game.exe", "/i/game/My Game.exe", ""},
      {"/i/game/run", "/i/game/run", ""},
      {"/i/game/../other/run.exe", nullptr, ""},
      {"/i/game/bin/./run.exe", nullptr, ""},
      {"/i/game//run.exe", nullptr, ""},
      {"/i/game/", nullptr, ""},
      {"/i/gameother/run.exe", nullptr, ""},
      {"/bin/sh", nullptr, ""},
  };
  OString folder(u"/i/game");
  for (const Case& c : cases) {
    OString command(c.command), arguments;
    // The arguments come back through the out pointer, and a refusal returns null. The arguments
    // are compared only when a program came back.
    auto program = Ludor::getLaunchProgram(&command, &folder, &arguments);
    if (c.program == nullptr) {
      EXPECT_EQ(program, nullptr) << c.command;
      continue;
    }
    // ASSERT stops this test before a null program would be dereferenced.
    ASSERT_NE(program, nullptr) << c.command;
    EXPECT_EQ(program->narrow(), c.program);
    EXPECT_EQ(arguments.narrow(), c.arguments) << c.command;
  }
}

// Launch text from a manifest is relative to the game's folder. Backslashes become slashes, even
// inside quotes, and arguments are kept. A text that climbs with ".." or is an absolute path is
// refused with null.
TEST(LaunchText, ManifestLaunchTextIsNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"bin\\game.exe", "bin/game.exe"}, {"bin\\game.exe -x", "bin/game.exe -x"},
      {"\"bin\\my game\" -x", "\"bin/my game\" -x"}, {"..\\evil.exe", nullptr}, {"/abs/game.exe", nullptr},
  };
  for (const auto& [launch, normalised] : cases) {
    OString text(launch);
    auto result = Ludor::normaliseLaunchText(&text);
    // A null result and a null expectation both map to "<refused>", so one comparison covers both
    // outcomes.
    EXPECT_EQ(result ? result->narrow() : "<refused>", normalised ? normalised : "<refused>") << launch;
  }
}

// The flags form a bit set: SET_FOREGROUND is 1 and RESTORE_IF_MINIMIZED is 2, so both give 3.
// Names match in any letter case. Unknown texts and non-strings in the array are ignored, and a
// flags member that is not an array gives 0.
TEST(LaunchFlags, KnownTextsInAnyCase) {
  const std::pair<const char*, uint32_t> cases[] = {
      {"{}", 0u},
      {"{\"flags\":[\"SET_FOREGROUND\"]}", 1u},
      {"{\"flags\":[\"restore_if_minimized\",5,\"other\"]}", 2u},
      {"{\"flags\":[\"Set_Foreground\",\"RESTORE_IF_MINIMIZED\"]}", 3u},
      {"{\"flags\":\"set_foreground\"}", 0u},
  };
  for (const auto& [request, flags] : cases) {
    auto doc = parse(request);
    EXPECT_EQ(Ludor::readLaunchFlags(doc.get()), flags) << request;
  }
}

TEST_F(LaunchTest, PlaysUntilEndedThenReadyWithItsTime) {
  addPlayable("g1", "sleep");
  std::string program = installFolder("g1") + "/bin/game.exe";
  // failedEvents is printed only if the launch did not succeed, to show why.
  EXPECT_EQ(launch("g1", "{\"flags\":[\"SET_FOREGROUND\"]}"), kSuccess) << failedEvents();
  EXPECT_EQ(column("g1", "game_status"), "playing");
  EXPECT_NE(column("g1", "last_played_at"), "<null>");
  EXPECT_TRUE(library().isBusy());
  // processOf finds the running process by its program path, and 0 means none is running.
  pid_t pid = processOf(program);
  ASSERT_GT(pid, 0);
  // The game starts in the folder of its program, bin here, not in the install folder itself.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), installFolder("g1") + "/bin");
  // /proc cmdline holds NUL-separated arguments: the program, NUL, "sleep", NUL. The length 7
  // keeps the embedded NULs that a C string would cut off.
  EXPECT_EQ(platformtest::readFile("/proc/" + std::to_string(pid) + "/cmdline"), program + std::string("\0sleep\0", 7));
  // The launch opens exactly one event, with code 0 and message Ok, whose end time is still 0.
  EXPECT_EQ(rows("SELECT event_code, event_message, op_event_endtime = 0 AS open FROM events"),
            "[{\"event_code\":0,\"event_message\":\"Ok\",\"open\":1}]");

  // endGame sets the row back to ready before it returns. The busy flag clears later, hence the
  // wait that follows.
  library().endGame(&kUser, &kChannel);
  EXPECT_EQ(column("g1", "game_status"), "ready");
  EXPECT_TRUE(platformtest::waitUntil([&] { return !library().isBusy(); }));
  // The time only grows from its base of 100. The check uses >= because a short play may add
  // nothing.
  EXPECT_GE(std::stoll(column("g1", "time_played")), 100);
  EXPECT_EQ(processOf(program), 0);
  // Ending closes the event by setting its end time, and the play is then listed once under
  // ROOT_PLAYED.
  EXPECT_EQ(rows("SELECT op_event_endtime = 0 AS open FROM events"), "[{\"open\":0}]");
  auto played = Ludor::getPlayedEvents(&kUser, &kChannel);
  ASSERT_TRUE(played->selectKey(&Ludor::ROOT_PLAYED));
  EXPECT_EQ(played->size(), 1u);
}

TEST_F(LaunchTest, TheGameRunsAsTheInteractiveUserNeverAsRoot) {
  for (bool service : {true, false}) {
    // serviceMode is global host state, so each pass sets it before launching.
    Tovhost::state().serviceMode.store(service);
    std::string game = service ? "asservice" : "asadmin";
    addPlayable(game, "sleep");
    EXPECT_EQ(launch(game), kSuccess) << game;
    pid_t pid = processOf(installFolder(game) + "/bin/game.exe");
    ASSERT_GT(pid, 0) << game;
    // In both modes the process must be owned by nobody's uid, even though the test itself runs as
    // root.
    auto sid = OSystem::getProcessUserSID(pid);
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(sid->uid, OUserAccount::fromName("nobody")->uid) << game;
    // A fresh environment of the user's own.
    std::string environment = platformtest::readFile("/proc/" + std::to_string(pid) + "/environ");
    // The 12-byte text includes the trailing NUL, so the match must end where the value ends.
    EXPECT_NE(environment.find(std::string("USER=nobody\0", 12)), std::string::npos) << game;
    // The variable the test uses to pick the interactive user must not reach the game's
    // environment.
    EXPECT_EQ(environment.find("TOV_INTERACTIVE_USER"), std::string::npos);
    library().endGame(&kUser, &kChannel);
    EXPECT_EQ(column(game, "game_status"), "ready");
  }

  // Root, or nobody at all, at the console: the play fails with an event that says why.
  const std::pair<const char*, const char*> refused[] = {
      {"root", "The interactive user is root: games never run as root"},
      {"", "No interactive user is logged on to play the game"},
  };
  for (const auto& [name, message] : refused) {
    // For this pass, "root" names root as the console user and the empty value names nobody at
    // all.
    platformtest::ScopedEnv user("TOV_INTERACTIVE_USER", name);
    EXPECT_EQ(launch("asadmin"), kFailed) << name;
    EXPECT_NE(failedEvents().find(std::string("\"failure_message\":\"") + message + "\""), std::string::npos)
        << failedEvents();
    // A refused launch leaves the row ready and no game counted as playing.
    EXPECT_EQ(column("asadmin", "game_status"), "ready");
    EXPECT_FALSE(library().isGamePlaying());
  }
}

// Each case is a row that fails at a different step. After each failure the play slot must be
// free, or the next case could not launch.
TEST_F(LaunchTest, FailedLaunchesAreEventsAndLeaveNoRecord) {
  addPlayable("notplayable", "sleep");
  // The flag is cleared directly in the database after addPlayable. This game has a real program
  // and is refused on the flag alone.
  OString unplayable(u"UPDATE games SET is_playable = 0 WHERE game_id = 'notplayable'");
  ASSERT_TRUE(Tovhost::state().eventsDatabase->execute(&unplayable));
  // nocommand has no launch_command column at all.
  addGame("nocommand", "ready", {}, {{"is_playable", 1}});
  // The named file lies inside the folder but does not exist, so the start itself fails, with
  // event code 5.
  addGame("noprogram", "ready", {{"launch_command", installFolder("noprogram") + "/missing.exe"}},
          {{"is_playable", 1}});
  // A real system program outside any install folder.
  addGame("outside", "ready", {{"launch_command", "/bin/sleep 100"}}, {{"is_playable", 1}});
  // Climbs out with ".." to another game's real program. The event is matched only by its game
  // code.
  addGame("escape", "ready", {{"launch_command", installFolder("escape") + "/../../notplayable/game/bin/game.exe"}},
          {{"is_playable", 1}});
  const std::pair<const char*, const char*> cases[] = {
      {"notplayable", "\"failure_message\":\"The game is not playable\""},
      {"nocommand", "\"failure_message\":\"Launch Command is NULL\""},
      {"noprogram", "\"event_code\":5,"},
      {"outside", "\"failure_message\":\"The launch command names no program inside the game's folder\""},
      {"escape", "\"game_code\":\"escape\""},
      {"norow", "\"failure_message\":\"Failed to read gamedata\""},
  };
  for (const auto& [game, event] : cases) {
    EXPECT_EQ(launch(game), kFailed) << game;
    EXPECT_FALSE(library().isBusy()) << game;
    EXPECT_NE(failedEvents().find(event), std::string::npos) << game << ": " << failedEvents();
  }
  // One failure message begins with "Error 2:", and a failure is classed GAME_SPECIFIC_ERROR.
  EXPECT_NE(failedEvents().find("\"failure_message\":\"Error 2:"), std::string::npos) << failedEvents();
  EXPECT_NE(failedEvents().find("\"failure_code\":\"GAME_SPECIFIC_ERROR\""), std::string::npos);
  // The program that escape pointed at must not have been started.
  EXPECT_EQ(processOf(installFolder("notplayable") + "/bin/game.exe"), 0);
  // No failed launch changed any game's status.
  EXPECT_EQ(rows("SELECT game_id FROM games WHERE game_status <> 'ready'"), "[]");
}

TEST_F(LaunchTest, OneGameAtATime) {
  addPlayable("g1", "sleep");
  addPlayable("g2", "sleep");
  OString otherChannel(u"other");
  // g3 belongs to another channel.
  addPlayable("g3", "sleep", &otherChannel);
  EXPECT_EQ(launch("g1"), kSuccess);
  const std::string running = "{\"message\":\"game_already_running\",\"status\":\"failed\"}";
  // A second launch on the same channel gets game_already_running.
  EXPECT_EQ(launch("g2"), running);
  // Another channel's page is told why, not just that it failed.
  EXPECT_EQ(launch("g3", "{}", &otherChannel), "{\"status\":\"other_game_already_playing\"}");
  // Another channel cannot end it.
  library().endGame(&kUser, &otherChannel);
  // After the other channel's endGame, g1 still plays and its process is alive.
  EXPECT_EQ(column("g1", "game_status"), "playing");
  EXPECT_GT(processOf(installFolder("g1") + "/bin/game.exe"), 0);
  EXPECT_EQ(column("g2", "game_status"), "ready");
  EXPECT_EQ(column("g3", "game_status"), "ready");
  EXPECT_EQ(processOf(installFolder("g2") + "/bin/game.exe"), 0);

  // Ending it lets the next one start.
  library().endGame(&kUser, &kChannel);
  // Wait until the busy flag clears, so g2's launch finds the slot free.
  ASSERT_TRUE(platformtest::waitUntil([&] { return !library().isBusy(); }));
  EXPECT_EQ(launch("g2"), kSuccess);
  library().endGame(&kUser, &kChannel);
  EXPECT_EQ(column("g2", "game_status"), "ready");
}

// No thread for the watcher: the game is not started, the row stays ready,
// the play fails with an event that says why, and the play slot is free for
// the next play, of this game or another.
TEST_F(LaunchTest, APlayWhoseWatcherCannotStartStartsNothingAndHoldsNothing) {
  // Both modes are tried because a launch as a service takes a different path, as the pauses noted
  // further down show.
  for (bool service : {false, true}) {
    Tovhost::state().serviceMode.store(service);
    std::string game = service ? "svc" : "admin";
    addPlayable(game, "sleep");
    // While set to 1, starts of the thread with this name fail. Setting it back to 0 right after
    // lets later launches start their watcher.
    OThread::failStarts(OString(u"Ludor:PlayingGameWatcher"), 1);
    EXPECT_EQ(launch(game), kFailed) << game;
    OThread::failStarts(OString(u"Ludor:PlayingGameWatcher"), 0);
    EXPECT_EQ(column(game, "game_status"), "ready") << game;
    EXPECT_FALSE(library().isBusy()) << game;
    EXPECT_EQ(processOf(installFolder(game) + "/bin/game.exe"), 0) << game;
    // The message carries the thread's own start error.
    EXPECT_NE(failedEvents().find("\"failure_message\":\"The game was not started: its watcher thread could not be "
                                  "started (start thread Ludor:PlayingGameWatcher: Resource temporarily unavailable"),
              std::string::npos)
        << failedEvents();
    // Nothing began that could stay open.
    EXPECT_EQ(rows("SELECT event_code FROM events WHERE event_type = 'play' AND event_code = 0"), "[]") << game;
  }
  // A launch on another channel, then again on the default channel, succeeds. This shows that
  // neither failure kept the slot.
  OString otherChannel(u"other");
  addPlayable("other", "sleep", &otherChannel);
  EXPECT_EQ(launch("other", "{}", &otherChannel), kSuccess);
  library().endGame(&kUser, &otherChannel);
  ASSERT_TRUE(platformtest::waitUntil([&] { return !library().isBusy(); }));
  EXPECT_EQ(launch("admin"), kSuccess);
  library().endGame(&kUser, &kChannel);
  EXPECT_EQ(column("admin", "game_status"), "ready");
}

// With nothing playing, endGame returns at once and does not reset a stale 'playing' row.
TEST_F(LaunchTest, NothingToEndReturnsAtOnce) {
  addGame("stale", "playing");
  library().endGame(&kUser, &kChannel);
  EXPECT_EQ(column("stale", "game_status"), "playing");
  // With the games database unavailable, launch answers database_error.
  openNoGames();
  EXPECT_EQ(launch("g"), "{\"message\":\"database_error\",\"status\":\"failed\"}");
  openGames();
  OString otherChannel(u"other");
  // An empty game name gives a null game and the answer invalid parameters.
  EXPECT_EQ(launch("", "{}", &otherChannel), "{\"message\":\"game_or_parameters_are_invalid\",\"status\":\"failed\"}");
}

TEST_F(LaunchTest, GameUninstalledWhilePlayingStaysRemoved) {
  addPlayable("g1", "sleep");
  EXPECT_EQ(launch("g1"), kSuccess);
  OString g(u"g1");
  // The row goes to removed at once, while the game still runs.
  EXPECT_TRUE(library().deleteGame(&g, &kUser, &kChannel));
  EXPECT_EQ(column("g1", "game_status"), "removed");
  // When the game ends, the end-of-play update must not turn removed back into ready, and
  // time_played keeps at least its base.
  library().terminatePlayingGame();
  ASSERT_TRUE(platformtest::waitUntil([&] { return !library().isBusy(); }));
  EXPECT_EQ(column("g1", "game_status"), "removed");
  EXPECT_GE(std::stoll(column("g1", "time_played")), 100);
}

TEST_F(LaunchTest, AnUninstallWithinTheLaunchWindowWins) {
  // As a service the launch pauses before and after the start: a wide window.
  Tovhost::state().serviceMode.store(true);
  struct Case {
    const char* game;
    std::function<void()> uninstall;
  } cases[] = {
      // The row changes under the started game, as an uninstall that came first leaves it.
      {"g1",
       [&] {
         // g1: only the status changes, as a finished uninstall would leave it.
         OString removed(u"UPDATE games SET game_status = 'removed' WHERE game_id = 'g1'");
         ASSERT_TRUE(Tovhost::state().eventsDatabase->execute(&removed));
       }},
      // A whole uninstall.
      {"g2",
       [&] {
         OString g(u"g2");
         EXPECT_TRUE(library().deleteGame(&g, &kUser, &kChannel));
       }},
  };
  for (const Case& c : cases) {
    addPlayable(c.game, "sleep");
    std::string answer;
    // The launch runs on its own thread. answer is written there and read only after join.
    std::thread launcher([&] { answer = launch(c.game); });
    // The uninstall starts only once the launch has claimed the play, so it falls inside the
    // launch window.
    EXPECT_TRUE(platformtest::waitUntil([&] { return library().isGamePlaying(); })) << c.game;
    c.uninstall();
    launcher.join();
    EXPECT_EQ(answer, kFailed) << c.game;
    EXPECT_EQ(column(c.game, "game_status"), "removed") << c.game;
    EXPECT_FALSE(library().isBusy()) << c.game;
    // Polled, because the started program may take a moment to go away.
    EXPECT_TRUE(platformtest::waitUntil([&] { return processOf(installFolder(c.game) + "/bin/game.exe") == 0; }))
        << c.game;
  }
  // No play was begun that could stay open.
  EXPECT_EQ(rows("SELECT event_code FROM events WHERE event_type = 'play' AND event_code = 0"), "[]");
  // One case fails on the database update.
  EXPECT_NE(failedEvents().find("\"failure_message\":\"Error Updating Database\""), std::string::npos)
      << failedEvents();
}

TEST_F(LaunchTest, AGameThatEndsAtOnceIsPlayedAndClosed) {
  for (bool service : {false, true}) {
    Tovhost::state().serviceMode.store(service);
    std::string game = service ? "svc" : "admin";
    // The child quits right away.
    addPlayable(game, "exit 0");
    EXPECT_EQ(launch(game), kSuccess) << game;
    EXPECT_TRUE(waitForStatus(game, "ready")) << game;
    EXPECT_TRUE(platformtest::waitUntil([&] { return !library().isBusy(); })) << game;
    OString g = os(game);
    // Still counted as a played game: one play event with code 0 and an end time.
    EXPECT_EQ(rows("SELECT event_code, op_event_endtime <> 0 AS ended FROM events WHERE game_id = ? AND "
                   "event_type = 'play'",
                   {&g}),
              "[{\"ended\":1,\"event_code\":0}]")
        << game;
  }
}

TEST_F(LaunchTest, GameThatEndsByItselfIsReadyAgain) {
  // Closed from outside, as by its player: the watcher notices on its own.
  addPlayable("g1", "sleep");
  EXPECT_EQ(launch("g1"), kSuccess);
  pid_t pid = processOf(installFolder("g1") + "/bin/game.exe");
  ASSERT_GT(pid, 0);
  // Killed from outside rather than through endGame.
  kill(pid, SIGKILL);
  EXPECT_TRUE(waitForStatus("g1", "ready"));
  EXPECT_TRUE(platformtest::waitUntil([&] { return !library().isBusy(); }));
}

// Runs only where an X display is reachable (for example under Xvfb).
TEST_F(LaunchTest, WatcherBringsTheWindowForwardOnce) {
  // Closed on every way out, a failed assertion too (else the leak checker reports it).
  std::unique_ptr<Display, int (*)(Display*)> connection(XOpenDisplay(nullptr), XCloseDisplay);
  Display* display = connection.get();
  // XOpenDisplay gave null, so no display is reachable.
  if (display == nullptr) GTEST_SKIP() << "no X display";
  // The game runs as nobody on the display of $DISPLAY; it reports into a folder it may write.
  fs::create_directories(path("out"));
  // Opened to all, so the game running as nobody can write its ready file there.
  fs::permissions(path("out"), fs::perms::all);
  std::string ready = path("out/window-ready");
  // "unmapped" makes the game window start iconic, so the watcher must restore it. The ready file
  // receives the window id.
  addPlayable("g1", "window " + ready + " unmapped");
  LogCapture log;
  EXPECT_EQ(launch("g1", "{\"flags\":[\"set_foreground\",\"restore_if_minimized\"]}"), kSuccess);
  ASSERT_TRUE(platformtest::waitUntil([&] { return fs::exists(ready); }));
  ASSERT_TRUE(platformtest::waitUntil(
      [&] { return log.count("", "] Window is minimized, attempting to 'restore' it from iconic mode") == 1; }));
  EXPECT_EQ(log.count("", "] Found what is assumed to be the game window, setting foreground now"), 1u);
  // The window id written by the child, parsed as an X Window.
  Window id = std::stoul(platformtest::readFile(ready));
  // Restored means the window is mapped and viewable.
  EXPECT_TRUE(platformtest::waitUntil([&] {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, id, &attributes) != 0 && attributes.map_state == IsViewable;
  }));
  library().endGame(&kUser, &kChannel);
  // Once per launch, however long it ran.
  EXPECT_EQ(log.count("", "] Found what is assumed to be the game window"), 1u);
}

// A module launcher is accepted only if its file is signed by a certificate for the expected
// publisher that chains to a trust anchor from the settings. Otherwise the game's own program
// starts.
TEST_F(LaunchTest, ModuleLauncherMustBeTheMakers) {
  // A root and a code-signing certificate in the maker's name, trusted by the platform settings.
  std::string pki = path("pki");
  fs::create_directories(pki);
  // Extensions for the signing certificate: not a CA, digital signature, code signing.
  writeFile(pki + "/code.ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
  const std::string quiet = " >/dev/null 2>&1";
  // Self-signed P-256 root CA valid for two days. OpenSSL output is silenced.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + pki +
                         "/root.key -out " + pki + "/root.pem -days 2 -subj '/CN=Tov Test Root' -addext "
                         "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" + quiet).c_str()), 0);
  // Key and signing request for the maker's certificate.
  ASSERT_EQ(std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + pki +
                         "/maker.key -out " + pki + "/maker.csr -subj '/CN=Kelo Test Maker'" + quiet).c_str()), 0);
  // The root signs the maker's certificate with the code-signing extensions.
  ASSERT_EQ(std::system(("openssl x509 -req -in " + pki + "/maker.csr -CA " + pki + "/root.pem -CAkey " + pki +
                         "/root.key -set_serial 7 -days 2 -extfile " + pki + "/code.ext -out " + pki + "/maker.pem" +
                         quiet).c_str()), 0);
  // The expected publisher equals the maker certificate's CN, and the root is the only trust
  // anchor.
  root_->writeSettings("\"expected_publisher\":\"Kelo Test Maker\",\"trust_anchors\":[\"" + pki + "/root.pem\"]");

  Modules::ModuleLibrary& modules = library().modules();
  modules.start();
  // Module layout is <modules>/runner/1.0, with the launcher file named Ludorapp.exe.
  std::string folder = getFolderPath(FOLDER_MODULES)->narrow() + "/runner/1.0";
  fs::create_directories(folder);
  std::string launcher = folder + "/Ludorapp.exe";
  fs::copy_file(kChild, launcher);
  OString insert(u"INSERT INTO modules (module_id, module_version, module_status, module_path, module_srcurl, "
                 u"module_destzip) VALUES (?, ?, ?, ?, ?, ?)");
  // "-" fills the source URL and zip columns.
  OString module(u"runner"), version(u"1.0"), modulePath = os(folder + "/"), none(u"-");
  ASSERT_TRUE(modules.database()->execute(&insert, {&module, &version, &MODULE_STATUS_READY, &modulePath, &none, &none}));
  const std::string request = "{\"launcher\":{\"module\":\"runner\",\"version\":\"1.0\"}}";

  // Not signed: the game's own program starts.
  EXPECT_EQ(Ludor::findLauncher(modules, parse(request).get()), nullptr);
  addPlayable("g1", "sleep");
  // Same request with the launcher named, yet the game's own program runs.
  EXPECT_EQ(launch("g1", request), kSuccess);
  EXPECT_GT(processOf(installFolder("g1") + "/bin/game.exe"), 0);
  library().endGame(&kUser, &kChannel);

  std::string error;
  // Signed with the maker's key and certificate. The empty third argument is passed as it stands.
  ASSERT_TRUE(OSignedFile::sign(pki + "/maker.key", pki + "/maker.pem", "", launcher, &error)) << error;
  auto verified = Ludor::findLauncher(modules, parse(request).get());
  ASSERT_NE(verified, nullptr);
  EXPECT_EQ(verified->path(), launcher);
  // A version with no module row gives null.
  EXPECT_EQ(Ludor::findLauncher(modules, parse("{\"launcher\":{\"module\":\"runner\",\"version\":\"2.0\"}}").get()),
            nullptr);
  modules.stop();
}

}  // namespace
