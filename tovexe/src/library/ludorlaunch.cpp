#include "tovexe/src/library/ludorlaunch.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "corelib/ologger.h"
#include "corelib/opathrules.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oprocess.h"
#include "platformlib/osystem.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/library/modules.h"
#include "tovexe/src/library/playinggamewatcher.h"
#include "tovexe/src/process/tovhoststate.h"

namespace Ludor {

namespace {

constexpr OString kNoGameData{u"Failed to read gamedata"};
constexpr OString kNotPlayable{u"The game is not playable"};
constexpr OString kNoLaunchCommand{u"Launch Command is NULL"};
constexpr OString kNoSession{u"The interactive user's session could not be used"};
constexpr OString kNoInteractiveUser{u"No interactive user is logged on to play the game"};
constexpr OString kUserNotLookedUp{u"The interactive user could not be looked up to play the game: %s"};
constexpr OString kRootUser{u"The interactive user is root: games never run as root"};
constexpr OString kOutsideFolder{u"The launch command names no program inside the game's folder"};
constexpr OString kDatabaseError{u"Error Updating Database"};
constexpr OString kNoWatcher{u"The game was not started: its watcher thread could not be started (%s)"};
constexpr OString kInstallFolderName{u"/game"};
constexpr OString kSlash{u"/"};
constexpr OString kQuote{u"\""};
constexpr OString kExe{u".exe"};
constexpr int64_t kServiceStartPauseMs = 1000;
constexpr int64_t kEndPollMs = 100;
constexpr int64_t kEndTimeoutSeconds = 61;

void playEvent(int32_t code, const OString* message, const OString* game, const OString* user,
               const OString* channel) {
  addGameEvent(EVENT_PLAY, code, &FAILURE_CODE_GAME_SPECIFIC, message, game, user, channel);
}

}  // namespace

uint32_t readLaunchFlags(const OJSon* request) {
  uint32_t flags = 0;
  if (request == nullptr || !request->hasKey(&REQUEST_FLAGS)) return flags;
  OJSon* doc = const_cast<OJSon*>(request);
  if (!doc->selectKey(&REQUEST_FLAGS)) return flags;
  for (uint32_t i = 0, n = doc->size(); i < n; ++i) {
    auto flag = doc->getStringAt(i);
    if (!flag) continue;
    if (flag->equalsIgnoreCase(&FLAG_SET_FOREGROUND)) {
      flags |= LAUNCH_SET_FOREGROUND;
    } else if (flag->equalsIgnoreCase(&FLAG_RESTORE_IF_MINIMIZED)) {
      flags |= LAUNCH_RESTORE_IF_MINIMIZED;
    }
  }
  doc->selectParent();
  return flags;
}

std::unique_ptr<OSignedFile> findLauncher(Modules::ModuleLibrary& modules, const OJSon* request) {
  if (request == nullptr || !request->hasKey(&REQUEST_LAUNCHER)) return nullptr;
  OJSon* doc = const_cast<OJSon*>(request);
  if (!doc->selectKey(&REQUEST_LAUNCHER)) return nullptr;
  auto module = doc->getString(&REQUEST_MODULE);
  auto version = doc->getString(&REQUEST_VERSION);
  doc->selectParent();
  auto path = modules.getModulePath(module.get(), version.get());
  if (!path) return nullptr;
  if (!path->endsWithChar(u'/')) path->append(&kSlash);
  path->append(&LAUNCHER_PROGRAM);
  // The verified file stays open: exactly it is what gets started.
  return OSystem::openSignedByPublisher(path.get());
}

bool splitLaunchText(const OString* text, OString* file, OString* parameters) {
  OString rest(text);
  rest.trim();
  int length = static_cast<int>(rest.length());
  bool quoted = rest.charAt(0) == u'"';
  if (quoted) {
    int close = rest.indexOfChar(u'"', 1);
    *file = rest.substringInto(1, close < 0 ? length : close);
    *parameters = close >= 0 ? rest.substringInto(close + 1, length) : OString();
  } else if (int at = rest.indexOf(&kExe); at >= 0) {
    *file = rest.substringInto(0, at + 4);
    *parameters = rest.substringInto(at + 4, length);
  } else {
    *file = rest;
    *parameters = OString();
  }
  parameters->trim();
  return quoted;
}

std::unique_ptr<OString> normaliseLaunchText(const OString* launch) {
  OString file, parameters;
  bool quoted = splitLaunchText(launch, &file, &parameters);
  auto relative = OPathRules::normaliseRelativePath(&file);
  if (!relative) return nullptr;
  auto text = std::make_unique<OString>();
  if (quoted) text->append(&kQuote);
  text->append(relative.get());
  if (quoted) text->append(&kQuote);
  if (parameters.isNotEmpty()) {
    text->appendChar(u' ');
    text->append(&parameters);
  }
  return text;
}

std::unique_ptr<OString> getLaunchProgram(const OString* launchCommand, const OString* installFolder,
                                          OString* arguments) {
  if (isMissing(launchCommand) || isMissing(installFolder)) return nullptr;
  OString prefix(installFolder);
  prefix.append(&kSlash);
  if (!launchCommand->startsWith(&prefix)) return nullptr;
  OString rest =
      launchCommand->substringInto(static_cast<int>(prefix.length()), static_cast<int>(launchCommand->length()));
  OString file, parameters;
  splitLaunchText(&rest, &file, &parameters);
  auto relative = OPathRules::normaliseRelativePath(&file);
  if (!relative) return nullptr;
  if (arguments != nullptr) arguments->assign(&parameters);
  auto program = std::make_unique<OString>(prefix);
  program->append(relative.get());
  return program;
}

bool GameLibrary::reserveRecord() {
  std::lock_guard<std::mutex> guard(play_.lock);
  if (play_.process || play_.starting) return false;
  play_.starting = true;
  return true;
}

void GameLibrary::unreserveRecord() {
  std::lock_guard<std::mutex> guard(play_.lock);
  play_.starting = false;
}

LaunchAnswer GameLibrary::prepareToLaunchGame(const OJSon* request, const OString* user, const OString* game,
                                              const OString* channel) {
  uint32_t flags = readLaunchFlags(request);
  auto launcher = findLauncher(modules_, request);
  if (store_.playingGame(user, channel)) {
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game: a game is already running");
    return LaunchAnswer::AlreadyRunning;
  }
  if (!store_.isOpen()) {
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game: mDatabase is NULL");
    return LaunchAnswer::DatabaseError;
  }
  if (isMissing(user) || isMissing(game) || isMissing(channel)) {
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game: parameter/s are invalid");
    return LaunchAnswer::InvalidParameters;
  }
  // One record for the whole machine: a game of another user or channel holds it too.
  if (isGamePlaying()) {
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game: another channel's game is already running");
    return LaunchAnswer::OtherGamePlaying;
  }
  auto row = store_.find(game, user, channel);
  if (!row) {
    playEvent(PLAY_EVENT_NO_GAME_DATA, &kNoGameData, game, user, channel);
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game %s: no game data was retrieved from the database", game);
    return LaunchAnswer::Failed;
  }
  return launchGame(*row, launcher.get(), flags);
}

std::unique_ptr<PlayingGameWatcher> GameLibrary::startWatcher(const GameRow& row, uint32_t flags, OStatus* failure) {
  auto watcher = OThread::make<PlayingGameWatcher>(*this, row, flags);
  OStatus started = watcher->start();
  if (started) return watcher;
  *failure = started;
  return nullptr;
}

LaunchAnswer GameLibrary::launchGame(GameRow& row, const OSignedFile* launcher, uint32_t flags) {
  const OString* game = &row.game;
  const OString* user = &row.user;
  const OString* channel = &row.channel;
  if (!row.playable) {
    playEvent(PLAY_EVENT_NOT_PLAYABLE, &kNotPlayable, game, user, channel);
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game %s: the game is not playable", game);
    return LaunchAnswer::Failed;
  }
  if (!row.launchCommand || row.launchCommand->isEmpty()) {
    playEvent(PLAY_EVENT_NO_LAUNCH_COMMAND, &kNoLaunchCommand, game, user, channel);
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game %s: launch command is NULL", game);
    return LaunchAnswer::Failed;
  }
  // A data root moved since the install: the game's own folder is found where it is now.
  if (!placeUnderCurrentRoot(row)) {
    playEvent(PLAY_EVENT_START_FAILED, &kOutsideFolder, game, user, channel);
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game %s: the launch command names no program inside the game's folder",
                 game);
    return LaunchAnswer::Failed;
  }
  const OString* launchCommand = &*row.launchCommand;

  // Only a program inside the game's own install folder is ever started.
  auto installFolder = getGameFolder(game);
  if (installFolder) installFolder->append(&kInstallFolderName);
  OString parameters;
  auto program = getLaunchProgram(launchCommand, installFolder.get(), &parameters);
  if (!program) {
    playEvent(PLAY_EVENT_START_FAILED, &kOutsideFolder, game, user, channel);
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game %s: the launch command names no program inside the game's folder",
                 game);
    return LaunchAnswer::Failed;
  }

  const OString* executable = program.get();
  const OSignedFile* image = nullptr;
  OStringArray arguments;
  std::unique_ptr<OString> folder;
  OString launcherPath;
  if (launcher != nullptr) launcherPath = OString(std::string_view(launcher->path()));
  // A launcher gone since its check is not used.
  if (launcher != nullptr && OFileManager::doesFileExist(&launcherPath)) {
    executable = &launcherPath;
    image = launcher;
    // One argument whatever blanks the path holds.
    auto quoted = std::make_unique<OString>(kQuote);
    quoted->append(launchCommand);
    quoted->append(&kQuote);
    arguments.push_back(std::move(quoted));
    int slash = launchCommand->lastIndexOfAny(&kSlash);
    folder = launchCommand->substring(0, slash + 1);
  } else if (parameters.isNotEmpty()) {
    arguments.push_back(std::make_unique<OString>(parameters));
  }

  // A game always runs as the interactive user, in administrator mode too, and never as root.
  OStatus lookUp;
  auto account = OSystem::waitForInteractiveUser(OSystem::kUserLookupWaitMs, &lookUp);
  if (!account || account->uid == 0) {
    // A look-up that failed for a passing cause is not nobody: the event says what failed.
    auto failed = OString::format(&kUserNotLookedUp, OString(std::string_view(lookUp.message())));
    const OString* why = account ? &kRootUser : lookUp ? &kNoInteractiveUser : failed.get();
    playEvent(PLAY_EVENT_START_FAILED, why, game, user, channel);
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game %s: %s", game, why);
    return LaunchAnswer::Failed;
  }
  if (!reserveRecord()) {
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game %s: another game is running", game);
    return LaunchAnswer::OtherGamePlaying;
  }
  // The watcher before the game: a play that could not be watched would hold the play slot for good.
  OStatus noThread;
  auto watcher = startWatcher(row, flags, &noThread);
  if (!watcher) {
    unreserveRecord();
    auto message = OString::format(&kNoWatcher, OString(std::string_view(noThread.message())));
    playEvent(PLAY_EVENT_START_FAILED, message.get(), game, user, channel);
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game %s: %s", game, message);
    return LaunchAnswer::Failed;
  }
  // A service pauses before and after the start, as the session needs; administrator mode does not.
  bool service = Tovhost::state().serviceMode.load();
  if (service) std::this_thread::sleep_for(std::chrono::milliseconds(kServiceStartPauseMs));
  // The game's whole tree is the play: a launcher that starts the game and ends is not its end.
  auto process = OProcess::executeAsUser(executable, &arguments, folder.get(), image,
                                         service ? kServiceStartPauseMs : 0, true);
  if (!process) {
    unreserveRecord();
    playEvent(PLAY_EVENT_START_FAILED, &kNoSession, game, user, channel);
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game %s: the interactive user's session could not be used", game);
    return LaunchAnswer::Failed;
  }
  // A process that started is a play, however short: one that has ended
  // already is watched to its end like any other.
  if (process->processId() <= 0) {
    unreserveRecord();
    playEvent(PLAY_EVENT_START_FAILED, &process->status(), game, user, channel);
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game %s: %s", game, &process->status());
    return LaunchAnswer::Failed;
  }
  PlayRecord record;
  record.pid = process->processId();
  record.processStart = process->startTime();
  record.startedAt = static_cast<int64_t>(OSystem::getLocalFileTime());
  record.timePlayed = row.timePlayed;
  record.bootId = OString(std::string_view(OProcess::bootId()));
  record.owner = process->ownerId();
  auto now = OSystem::getTimestamp();
  // Only from "ready" as read: an uninstall that came within the launch window wins.
  if (!store_.markPlaying(row, now.get(), record)) {
    process->terminate();
    unreserveRecord();
    playEvent(PLAY_EVENT_DATABASE_ERROR, &kDatabaseError, game, user, channel);
    OLOG_FAILURE(&LOG_MAIN, "Failed to launch game %s: could not update the database", game);
    return LaunchAnswer::Failed;
  }
  record.playEventId = addGameEvent(EVENT_PLAY, PLAY_EVENT_OK, &FAILURE_CODE_NONE, &PLAY_OK, game, user, channel);
  store_.setPlayEvent(row.id, record.playEventId);
  watch(std::move(watcher), std::move(process), row, record, 0);
  return LaunchAnswer::Playing;
}

void GameLibrary::watch(std::unique_ptr<PlayingGameWatcher> watcher, std::unique_ptr<OProcess> process,
                        const GameRow& row, const PlayRecord& record, int64_t playedMs) {
  std::unique_ptr<PlayingGameWatcher> replaced;
  {
    std::lock_guard<std::mutex> guard(play_.lock);
    uint64_t launch = ++play_.launch;
    play_.process = std::move(process);
    play_.user = row.user;
    play_.channel = row.channel;
    play_.starting = false;
    watcher->watch(record, launch, playedMs);
    replaced = std::move(play_.watcher);
    play_.watcher = std::move(watcher);
  }
  // The replaced watcher has seen its record go; it ends within a tick.
  replaced.reset();
}

void GameLibrary::rewatchPlayingGames() {
  for (GameRow& row : store_.rowsInStates({GAME_STATE_PLAYING})) {
    auto record = store_.playRecord(row.id);
    // The same process still runs: the pid alone could name another one by
    // now, and after a reboot the start ticks could too.
    std::unique_ptr<OProcess> process =
        record && record->pid > 0
            ? OProcess::attach(record->pid, record->processStart, record->bootId.narrow(), record->owner, true)
            : nullptr;
    if (process && reserveRecord()) {
      OStatus noThread;
      if (auto watcher = startWatcher(row, 0, &noThread)) {
        OLOG(&LOG_MAIN, "Game [%s] still runs from the last start; watching it again", &row.game);
        // What was played before the restart counts from the process's start, not from the wall clock.
        int64_t playedMs = process->ageMs();
        watch(std::move(watcher), std::move(process), row, *record, playedMs);
        continue;
      }
      // Unwatched it would hold the play slot for good: it counts as ended.
      unreserveRecord();
      OLOG_FAILURE(&LOG_MAIN, "Game [%s] still runs from the last start but cannot be watched (%s); its play ends",
                   &row.game, OString(std::string_view(noThread.message())));
    }
    // A game that was playing when the last run ended is playing no more.
    if (!settleLeftover(Leftover::kPlaying, row)) keepLeftover(Leftover::kPlaying, row);
  }
}

void GameLibrary::endGame(const OString* user, const OString* channel) {
  uint64_t launch;
  {
    std::lock_guard<std::mutex> guard(play_.lock);
    if (!play_.process || !play_.process->isRunning()) return;
    // Another user's or channel's game is not this caller's to end.
    if (isMissing(user) || isMissing(channel) || !(play_.user == *user) || !(play_.channel == *channel)) return;
    play_.process->terminate();
    launch = play_.launch;
  }
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      // The watcher's end wakes this wait; the poll covers a row changed by anybody else.
      std::unique_lock<std::mutex> lock(play_.lock);
      // A launch that follows needs the record as well as the row.
      bool held = play_.launch == launch && play_.process;
      lock.unlock();
      if (!held && !store_.playingGame(user, channel)) return;
      lock.lock();
      play_.changed.wait_for(lock, std::chrono::milliseconds(kEndPollMs));
    }
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(kEndTimeoutSeconds)) break;
  }
  OLOG_FAILURE(
      nullptr,
      "Unable to force shutdown on running game, closing connections to application and watchers so as to 'appear' "
      "that the game has been forced close (Chances are that the game has completely locked up)");
  std::lock_guard<std::mutex> guard(play_.lock);
  play_.process.reset();
  play_.changed.notify_all();
}

bool GameLibrary::isGamePlaying() {
  std::lock_guard<std::mutex> guard(play_.lock);
  return play_.process != nullptr || play_.starting;
}

void GameLibrary::terminatePlayingGame() {
  std::lock_guard<std::mutex> guard(play_.lock);
  if (play_.process) play_.process->terminate();
}

void GameLibrary::stopPlayingGame() {
  terminatePlayingGame();
  std::unique_ptr<PlayingGameWatcher> watcher;
  {
    std::lock_guard<std::mutex> guard(play_.lock);
    watcher = std::move(play_.watcher);
  }
  // Its end steps run once it sees the process gone (or the stop): the row is ready again.
  OThread::stopAndDelete(watcher);
  std::lock_guard<std::mutex> guard(play_.lock);
  play_.process.reset();
}

bool GameLibrary::isPlayingProcessRunning(uint64_t launch) {
  std::lock_guard<std::mutex> guard(play_.lock);
  return play_.launch == launch && play_.process && play_.process->isRunning();
}

std::vector<pid_t> GameLibrary::playingProcesses(uint64_t launch) {
  std::lock_guard<std::mutex> guard(play_.lock);
  return play_.launch == launch && play_.process ? play_.process->tree() : std::vector<pid_t>();
}

void GameLibrary::releasePlayingProcess(uint64_t launch) {
  std::lock_guard<std::mutex> guard(play_.lock);
  if (play_.launch == launch) play_.process.reset();
  play_.changed.notify_all();
}

}  // namespace Ludor
