#include "tovexe/src/library/ludorlaunch.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "corelib/ologger.h"
#include "corelib/opathrules.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oprocess.h"
#include "platformlib/osystem.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/library/modules.h"
#include "tovexe/src/library/playinggamewatcher.h"
#include "tovexe/src/process/tovhoststate.h"

namespace Ludor {

namespace {

constexpr OString kSelectLaunch{
    u"SELECT launch_command, time_played, is_playable FROM games WHERE game_id = ? AND game_user_id = ? AND "
    u"channel_id = ?"};
constexpr OString kMarkPlaying{
    u"UPDATE games SET game_status = ?, last_played_at = ? WHERE game_id = ? AND game_user_id = ? AND channel_id = ?"};
constexpr OString kNoGamesNode{u"Failed to read games node of gamedata"};
constexpr OString kNoGameData{u"Failed to read gamedata"};
constexpr OString kNotPlayable{u"The game is not playable"};
constexpr OString kNoLaunchCommand{u"Launch Command is NULL"};
constexpr OString kNoSession{u"The interactive user's session could not be used"};
constexpr OString kNoInteractiveUser{u"No interactive user is logged on to play the game"};
constexpr OString kRootUser{u"The interactive user is root: games never run as root"};
constexpr OString kOutsideFolder{u"The launch command names no program inside the game's folder"};
constexpr OString kDatabaseError{u"Error Updating Database"};
constexpr OString kInstallFolderName{u"/game"};
constexpr OString kSlash{u"/"};
constexpr OString kQuote{u"\""};
constexpr OString kExe{u".exe"};
constexpr int64_t kServiceStartPauseMs = 1000;
constexpr int64_t kEndPollMs = 100;
constexpr int64_t kEndTimeoutSeconds = 61;

struct PlayState {
  std::mutex lock;
  std::condition_variable changed;
  std::unique_ptr<OProcess> process;
  std::unique_ptr<PlayingGameWatcher> watcher;
  OString user, channel;  // whose game the record holds: only they may end it
  uint64_t launch = 0;    // number of the launch that owns the record
  bool starting = false;  // a launch holds the record while its process starts
};

// Never freed: a watcher may still run while the process ends.
PlayState& play() {
  static auto* state = new PlayState;
  return *state;
}

void playEvent(int32_t code, const OString* message, const OString* game, const OString* user,
               const OString* channel) {
  addGameEvent(EVENT_PLAY, code, &FAILURE_CODE_GAME_SPECIFIC, message, game, user, channel);
}

std::unique_ptr<OJSon> answer(const OString* status, const OString* message) {
  auto doc = OJSon::createObject();
  doc->setString(&MEMBER_STATUS, status);
  if (message != nullptr) doc->setString(&MEMBER_MESSAGE, message);
  return doc;
}

// Takes the record for a launch; false when another game holds it.
bool reserveRecord() {
  PlayState& state = play();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.process || state.starting) return false;
  state.starting = true;
  return true;
}

void unreserveRecord() {
  PlayState& state = play();
  std::lock_guard<std::mutex> guard(state.lock);
  state.starting = false;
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

std::unique_ptr<OSignedFile> findLauncher(const OJSon* request) {
  if (request == nullptr || !request->hasKey(&REQUEST_LAUNCHER)) return nullptr;
  OJSon* doc = const_cast<OJSon*>(request);
  if (!doc->selectKey(&REQUEST_LAUNCHER)) return nullptr;
  auto module = doc->getString(&REQUEST_MODULE);
  auto version = doc->getString(&REQUEST_VERSION);
  doc->selectParent();
  auto path = Modules::getModulePath(module.get(), version.get());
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

std::unique_ptr<OJSon> prepareToLaunchGame(const OJSon* request, const OString* user, const OString* game,
                                           const OString* channel) {
  uint32_t flags = readLaunchFlags(request);
  auto launcher = findLauncher(request);
  if (getPlayingGame(user, channel)) {
    OLOG(&LOG_MAIN, "Failed to launch game: a game is already running");
    return answer(&STATUS_WORD_FAILED, &LAUNCH_MESSAGE_GAME_ALREADY_RUNNING);
  }
  if (gamesDatabase() == nullptr) {
    OLOG(&LOG_MAIN, "Failed to launch game: mDatabase is NULL");
    return answer(&STATUS_WORD_FAILED, &LAUNCH_MESSAGE_DATABASE_ERROR);
  }
  if (isMissing(user) || isMissing(game) || isMissing(channel)) {
    OLOG(&LOG_MAIN, "Failed to launch game: parameter/s are invalid");
    return answer(&STATUS_WORD_FAILED, &LAUNCH_MESSAGE_INVALID);
  }
  // One record for the whole machine: a game of another user or channel holds it too.
  if (isGamePlaying()) {
    OLOG(&LOG_MAIN, "Failed to launch game: a game is already running");
    return answer(&STATUS_WORD_FAILED, &LAUNCH_MESSAGE_GAME_ALREADY_RUNNING);
  }
  bool launched = launchGame(game, user, channel, launcher.get(), flags);
  return answer(launched ? &STATUS_WORD_SUCCESS : &STATUS_WORD_FAILED, nullptr);
}

bool launchGame(const OString* game, const OString* user, const OString* channel, const OSignedFile* launcher,
                uint32_t flags) {
  Database* db = gamesDatabase();
  if (db == nullptr || isMissing(game) || isMissing(user) || isMissing(channel)) return false;
  auto rows = db->executeForJson(&kSelectLaunch, {game, user, channel}, &ROOT_GAMES);
  if (!rows->selectKey(&ROOT_GAMES)) {
    playEvent(PLAY_EVENT_NO_GAME_DATA, &kNoGamesNode, game, user, channel);
    OLOG(&LOG_MAIN, "Failed to launch game %s: could not open the games node", game);
    return false;
  }
  if (rows->size() == 0 || !rows->selectIndex(0)) {
    playEvent(PLAY_EVENT_NO_GAME_DATA, &kNoGameData, game, user, channel);
    OLOG(&LOG_MAIN, "Failed to launch game %s: no game data was retrieved from the database", game);
    return false;
  }
  if (!rows->getBool(&COLUMN_IS_PLAYABLE)) {
    playEvent(PLAY_EVENT_NOT_PLAYABLE, &kNotPlayable, game, user, channel);
    OLOG(&LOG_MAIN, "Failed to launch game %s: the game is not playable", game);
    return false;
  }
  int64_t timePlayed = rows->getInt64(&COLUMN_TIME_PLAYED);
  auto launchCommand = rows->getString(&COLUMN_LAUNCH_COMMAND);
  if (launchCommand->isEmpty()) {
    playEvent(PLAY_EVENT_NO_LAUNCH_COMMAND, &kNoLaunchCommand, game, user, channel);
    OLOG(&LOG_MAIN, "Failed to launch game %s: launch command is NULL", game);
    return false;
  }

  // Only a program inside the game's own install folder is ever started.
  auto installFolder = getGameFolder(game);
  if (installFolder) installFolder->append(&kInstallFolderName);
  OString parameters;
  auto program = getLaunchProgram(launchCommand.get(), installFolder.get(), &parameters);
  if (!program) {
    playEvent(PLAY_EVENT_START_FAILED, &kOutsideFolder, game, user, channel);
    OLOG(&LOG_MAIN, "Failed to launch game %s: the launch command names no program inside the game's folder", game);
    return false;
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
    quoted->append(launchCommand.get());
    quoted->append(&kQuote);
    arguments.push_back(std::move(quoted));
    int slash = launchCommand->lastIndexOfAny(&kSlash);
    folder = launchCommand->substring(0, slash + 1);
  } else if (parameters.isNotEmpty()) {
    arguments.push_back(std::make_unique<OString>(parameters));
  }

  // A game always runs as the interactive user, in administrator mode too, and never as root.
  auto account = OSystem::getUserHandleForInteractiveSession();
  if (!account || account->uid == 0) {
    const OString* why = account ? &kRootUser : &kNoInteractiveUser;
    playEvent(PLAY_EVENT_START_FAILED, why, game, user, channel);
    OLOG(&LOG_MAIN, "Failed to launch game %s: %s", game, why);
    return false;
  }
  if (!reserveRecord()) {
    OLOG(&LOG_MAIN, "Failed to launch game %s: another game is running", game);
    return false;
  }
  // A service pauses before and after the start, as the session needs; administrator mode does not.
  bool service = Tovhost::state().serviceMode.load();
  if (service) std::this_thread::sleep_for(std::chrono::milliseconds(kServiceStartPauseMs));
  auto process =
      OProcess::executeAsUser(executable, &arguments, folder.get(), image, service ? kServiceStartPauseMs : 0);
  if (!process) {
    unreserveRecord();
    playEvent(PLAY_EVENT_START_FAILED, &kNoSession, game, user, channel);
    OLOG(&LOG_MAIN, "Failed to launch game %s: the interactive user's session could not be used", game);
    return false;
  }
  if (!process->isRunning()) {
    unreserveRecord();
    playEvent(PLAY_EVENT_START_FAILED, &process->status(), game, user, channel);
    OLOG(&LOG_MAIN, "Failed to launch game %s: %s", game, &process->status());
    return false;
  }
  auto now = OSystem::getTimestamp();
  if (!db->execute(&kMarkPlaying, {&GAME_STATUS_PLAYING, now, game, user, channel})) {
    process->terminate();
    unreserveRecord();
    playEvent(PLAY_EVENT_DATABASE_ERROR, &kDatabaseError, game, user, channel);
    OLOG(&LOG_MAIN, "Failed to launch game %s: could not update the database", game);
    return false;
  }

  PlayState& state = play();
  uint64_t launch;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    launch = ++state.launch;
  }
  auto watcher = std::make_unique<PlayingGameWatcher>(game, user, channel, static_cast<uint64_t>(timePlayed), flags,
                                                      launch);
  std::unique_ptr<PlayingGameWatcher> replaced;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    state.process = std::move(process);
    state.user = OString(user);
    state.channel = OString(channel);
    state.starting = false;
    replaced = std::move(state.watcher);
    state.watcher = std::move(watcher);
    state.watcher->start();
  }
  // The replaced watcher has seen its record go; it ends within a tick.
  replaced.reset();
  return true;
}

void endGame(const OString* user, const OString* channel) {
  PlayState& state = play();
  uint64_t launch;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    if (!state.process || !state.process->isRunning()) return;
    // Another user's or channel's game is not this caller's to end.
    if (isMissing(user) || isMissing(channel) || !(state.user == *user) || !(state.channel == *channel)) return;
    state.process->terminate();
    launch = state.launch;
  }
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      // The watcher's end wakes this wait; the poll covers a row changed by anybody else.
      std::unique_lock<std::mutex> lock(state.lock);
      // A launch that follows needs the record as well as the row.
      bool held = state.launch == launch && state.process;
      lock.unlock();
      if (!held && !getPlayingGame(user, channel)) return;
      lock.lock();
      state.changed.wait_for(lock, std::chrono::milliseconds(kEndPollMs));
    }
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(kEndTimeoutSeconds)) break;
  }
  OLOG(nullptr,
       "Unable to force shutdown on running game, closing connections to application and watchers so as to 'appear' "
       "that the game has been forced close (Chances are that the game has completely locked up)");
  std::lock_guard<std::mutex> guard(state.lock);
  state.process.reset();
  state.changed.notify_all();
}

bool isGamePlaying() {
  PlayState& state = play();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.process != nullptr || state.starting;
}

void terminatePlayingGame() {
  PlayState& state = play();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.process) state.process->terminate();
}

void stopPlayingGame() {
  terminatePlayingGame();
  PlayState& state = play();
  std::unique_ptr<PlayingGameWatcher> watcher;
  {
    std::lock_guard<std::mutex> guard(state.lock);
    watcher = std::move(state.watcher);
  }
  // Its end steps run once it sees the process gone (or the stop): the row is ready again.
  OThread::stopAndDelete(watcher);
  std::lock_guard<std::mutex> guard(state.lock);
  state.process.reset();
}

bool isPlayingProcessRunning(uint64_t launch) {
  PlayState& state = play();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.launch == launch && state.process && state.process->isRunning();
}

pid_t playingProcessId(uint64_t launch) {
  PlayState& state = play();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.launch == launch && state.process ? state.process->processId() : -1;
}

void releasePlayingProcess(uint64_t launch) {
  PlayState& state = play();
  std::lock_guard<std::mutex> guard(state.lock);
  if (state.launch == launch) state.process.reset();
  state.changed.notify_all();
}

}  // namespace Ludor
