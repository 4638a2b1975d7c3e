// What the game library's tests share: a fresh root with games.dat opened on
// both connections (events and games), rows made and read back directly.
#ifndef TOV_TOVEXE_TESTS_LUDORTEST_H
#define TOV_TOVEXE_TESTS_LUDORTEST_H

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib/ostringoutputstream.h"
#include "formatlib/ojson.h"
#include "formatlib/tests/testsupport.h"
#include "platformlib/ouseraccount.h"
#include "platformlib/tests/platformtest.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/process/database.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/process/tovhoststate.h"

namespace ludortest {

inline OString os(const std::string& text) { return OString(std::string_view(text)); }

// The document's text without blanks and line ends.
inline std::string compact(OJSon& json) {
  OStringOutputStream out;
  json.writeNode(&out);
  std::string text = out.text ? out.text->narrow() : std::string(), result;
  bool inString = false;
  for (char c : text) {
    if (c == '"') inString = !inString;
    if (inString || (c != ' ' && c != '\n')) result.push_back(c);
  }
  return result;
}

inline std::unique_ptr<OJSon> parse(const std::string& text) {
  OString t = os(text);
  return OJSon::parse(&t);
}

// A manifest's CRC text for the bytes.
inline std::string crcText(const std::string& data) {
  char buffer[16];
  snprintf(buffer, sizeof buffer, "0x%x",
           static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()))));
  return buffer;
}

// The pid of a running process whose program is path; 0 when there is none.
inline pid_t processOf(const std::string& path) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == path && platformtest::processState(atoi(entry.path().filename().c_str())) != 'Z') {
      return atoi(entry.path().filename().c_str());
    }
  }
  return 0;
}

class LudorTest : public TempRootTest {
 protected:
  const OString kUser{u"S-1-22-1-1000"};
  const OString kChannel{u"chan"};

  void SetUp() override {
    TempRootTest::SetUp();
    interactive_ = std::make_unique<platformtest::ScopedEnv>("TOV_INTERACTIVE_USER", "root");
    auto config = getFolderPath(FOLDER_CONFIG);
    std::filesystem::create_directories(config->narrow());
    gamesFile_ = config->narrow() + "/games.dat";
    OString file = os(gamesFile_);
    Tovhost::state().eventsDatabase = Database::open(&file);
    ASSERT_TRUE(Ludor::createEventsTable(Tovhost::state().eventsDatabase.get()));
  }

  void TearDown() override {
    if (library_) library_->stop();
    library_.reset();
    Tovhost::state().eventsDatabase.reset();
    Tovhost::state().serviceMode.store(false);
    interactive_.reset();
    TempRootTest::TearDown();
  }

  // A library on games.dat with its tables, not started.
  void openGames() {
    OString file = os(gamesFile_);
    library_ = std::make_unique<Ludor::GameLibrary>(Database::open(&file));
    ASSERT_TRUE(library_->store().createTables());
  }
  // A library without a connection, as one whose games.dat could not be opened.
  void openNoGames() {
    if (library_) library_->stop();
    library_ = std::make_unique<Ludor::GameLibrary>(nullptr);
  }
  Ludor::GameLibrary& library() { return *library_; }
  Ludor::GamesStore& store() { return library_->store(); }

  // A row in the given state, written beside the library as an earlier run
  // left it; columns given as name/value pairs (text or number).
  void addGame(const std::string& game, const std::string& status,
               std::initializer_list<std::pair<const char*, std::string>> texts = {},
               std::initializer_list<std::pair<const char*, int64_t>> numbers = {},
               const OString* user = nullptr, const OString* channel = nullptr) {
    OString g = os(game), s = os(status), full(u"full");
    // The values a new row gets, then the given ones over them.
    std::vector<std::pair<std::string, Database::Value>> columns = {
        {"game_id", &g}, {"game_user_id", user ? user : &kUser}, {"game_status", &s},
        {"game_download_progress", 0}, {"time_played", 0}, {"install_type", &full},
        {"channel_id", channel ? channel : &kChannel}, {"sku_id", &g}, {"is_playable", 0}};
    auto set = [&](const std::string& column, Database::Value value) {
      for (auto& entry : columns) {
        if (entry.first == column) {
          entry.second = std::move(value);
          return;
        }
      }
      columns.emplace_back(column, std::move(value));
    };
    for (const auto& [column, value] : texts) set(column, os(value));
    for (const auto& [column, value] : numbers) set(column, value);
    std::string names, marks;
    Database::Values values;
    for (const auto& [column, value] : columns) {
      names += (names.empty() ? "" : ", ") + column;
      marks += marks.empty() ? "?" : ", ?";
      values.push_back(value);
    }
    OString statement = os("INSERT INTO games (" + names + ") VALUES (" + marks + ")");
    ASSERT_TRUE(Tovhost::state().eventsDatabase->execute(&statement, values)) << game;
  }

  // Rows of a query on games.dat as compact JSON text of the "data" array.
  std::string rows(const std::string& sql, const Database::Values& values = {}) {
    OString statement = os(sql), key(u"data");
    auto result = Tovhost::state().eventsDatabase->executeForJson(&statement, values, &key);
    if (!result->selectKey(&key)) return "<failed>";
    return compact(*result);
  }

  // One column of a game's row as text ("<null>" for NULL, "<none>" without a row).
  std::string column(const std::string& game, const std::string& name) {
    // The id keeps the row object from being empty when the column is NULL.
    OString statement = os("SELECT game_id AS k, " + name + " AS v FROM games WHERE game_id = ?"), key(u"data"),
            v(u"v");
    OString g = os(game);
    auto result = Tovhost::state().eventsDatabase->executeForJson(&statement, {&g}, &key);
    if (!result->selectKey(&key) || result->size() == 0) return "<none>";
    result->selectIndex(0);
    return result->hasKey(&v) ? result->getString(&v)->narrow() : "<null>";
  }

  // Games never run as root: the account nobody stands in for the interactive
  // user, and the root lets it reach the games' folders. False (nothing
  // changed) when the tests do not run as root or there is no such account.
  bool playAsNobody() {
    if (geteuid() != 0 || !OUserAccount::fromName("nobody")) return false;
    interactive_.reset();  // restores the variable first, so the next one restores it at the end
    interactive_ = std::make_unique<platformtest::ScopedEnv>("TOV_INTERACTIVE_USER", "nobody");
    std::filesystem::permissions(root_->path(), std::filesystem::perms(0711));
    return true;
  }

  std::string userFolder(const std::string& game) { return getFolderPath(FOLDER_USERS)->narrow() + "/" + game; }

  std::string gamesFile_;
  std::unique_ptr<Ludor::GameLibrary> library_;
  std::unique_ptr<platformtest::ScopedEnv> interactive_;
};

}  // namespace ludortest

#endif  // TOV_TOVEXE_TESTS_LUDORTEST_H
