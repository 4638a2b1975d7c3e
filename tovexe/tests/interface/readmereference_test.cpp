// The README's reply reference ("Every reply, member by member") against the
// built Tovhost.exe: every route the reference names is asked, with a channel
// registered and the demo channel's game installed, played, failed and removed,
// and each reply's members (rows and nested objects included) are compared with
// the reference both ways, so neither can change without the other.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "formatlib/ojson.h"
#include "networklib/tests/network_fixture.h"
#include "platformlib/ouseraccount.h"
#include "platformlib/tests/platformtest.h"
#include "platformlib/tests/tovtestroot.h"
#include "tovexe/src/process/database.h"
#include "tovexe/tests/tovhostprocess.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = TOV_SOURCE_DIR;
const std::string kSection = "\n### Every reply, member by member\n";
const std::string kGame = "demo-game";
const std::string kPage = "Origin: https://games.kelo.example\r\n";

// A reply's shape as the reference writes it: {"a", "b"?: shape} an object,
// [shape] an array, text a text (a text/plain body at the top), a name a row
// of the reference's second table. A member without a shape is a text or number.
struct Shape;
struct Member {
  std::string name;
  bool optional = false;
  std::shared_ptr<Shape> shape;  // null: a text or a number
  std::string where;             // for messages: the table row and the member's path
};
struct Shape {
  enum Kind { kObject, kArray, kText, kRow } kind = kText;
  std::vector<std::shared_ptr<Member>> members;
  std::shared_ptr<Shape> element;
  std::string row;
};

class ShapeParser {
 public:
  ShapeParser(std::string text, std::string where) : text_(std::move(text)), where_(std::move(where)) {}
  // The shape, or null with the fault in *error.
  std::shared_ptr<Shape> parse(std::vector<std::shared_ptr<Member>>* all, std::string* error) {
    all_ = all;
    auto shape = parseShape(where_);
    skipBlanks();
    if (shape && at_ != text_.size()) fail("text after the shape");
    *error = error_;
    return error_.empty() ? shape : nullptr;
  }

 private:
  void skipBlanks() {
    while (at_ < text_.size() && text_[at_] == ' ') ++at_;
  }
  bool take(char c) {
    skipBlanks();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  std::shared_ptr<Shape> fail(const std::string& why) {
    if (error_.empty()) error_ = why + " at " + std::to_string(at_) + " of: " + text_;
    return nullptr;
  }
  std::shared_ptr<Shape> parseShape(const std::string& path) {
    auto shape = std::make_shared<Shape>();
    if (take('{')) {
      shape->kind = Shape::kObject;
      if (take('}')) return shape;
      do {
        if (!take('"')) return fail("a member's name expected");
        size_t end = text_.find('"', at_);
        if (end == std::string::npos) return fail("an unclosed name");
        auto member = std::make_shared<Member>();
        member->name = text_.substr(at_, end - at_);
        member->where = path + "." + member->name;
        at_ = end + 1;
        member->optional = take('?');
        if (take(':')) {
          member->shape = parseShape(member->where);
          if (!member->shape) return nullptr;
        }
        shape->members.push_back(member);
        all_->push_back(member);
      } while (take(','));
      if (!take('}')) return fail("',' or '}' expected");
      return shape;
    }
    if (take('[')) {
      shape->kind = Shape::kArray;
      shape->element = parseShape(path + "[]");
      if (!shape->element) return nullptr;
      if (!take(']')) return fail("']' expected");
      return shape;
    }
    skipBlanks();
    size_t start = at_;
    while (at_ < text_.size() && (isalpha(static_cast<unsigned char>(text_[at_])) || text_[at_] == ' ')) ++at_;
    std::string word = text_.substr(start, at_ - start);
    while (!word.empty() && word.back() == ' ') word.pop_back();
    if (word.empty()) return fail("a shape expected");
    if (word == "text") {
      shape->kind = Shape::kText;
    } else {
      shape->kind = Shape::kRow;
      shape->row = word;
    }
    return shape;
  }

  std::string text_, where_, error_;
  size_t at_ = 0;
  std::vector<std::shared_ptr<Member>>* all_ = nullptr;
};

// The reference's two tables: the reply of each request, and the rows they name.
struct Reference {
  std::map<std::string, std::shared_ptr<Shape>> replies;  // by request, as the table writes it
  std::map<std::string, std::shared_ptr<Shape>> rows;
  std::vector<std::shared_ptr<Member>> members;           // every member written, once each
};

std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream parts(line.substr(1));
  for (std::string cell; std::getline(parts, cell, '|');) {
    size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
    out.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
  }
  return out;
}

// The texts between backquotes.
std::vector<std::string> backquoted(const std::string& cell) {
  std::vector<std::string> out;
  for (size_t a = cell.find('`'); a != std::string::npos; a = cell.find('`', a)) {
    size_t b = cell.find('`', a + 1);
    if (b == std::string::npos) break;
    out.push_back(cell.substr(a + 1, b - a - 1));
    a = b + 1;
  }
  return out;
}

// Reads the section; its faults in *errors.
Reference readReference(const std::string& readme, std::vector<std::string>* errors) {
  Reference ref;
  size_t start = readme.find(kSection);
  if (start == std::string::npos) {
    errors->push_back("README.md has no section \"Every reply, member by member\"");
    return ref;
  }
  size_t end = readme.find("\n#", start + kSection.size());
  std::stringstream lines(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
  int table = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("|---", 0) == 0) ++table;
    if (line.rfind("| ", 0) != 0 || line.rfind("| request |", 0) == 0 || line.rfind("| row |", 0) == 0) continue;
    std::vector<std::string> row = cells(line);
    if (row.size() < 2) continue;
    std::string shapeText = backquoted(row[1]).empty() ? row[1] : backquoted(row[1])[0];
    std::string error;
    auto shape = ShapeParser(shapeText, row[0]).parse(&ref.members, &error);
    if (!shape) {
      errors->push_back(row[0] + ": " + error);
      continue;
    }
    if (table == 1) {
      for (const std::string& request : backquoted(row[0])) ref.replies[request] = shape;
    } else {
      ref.rows[row[0]] = shape;
    }
  }
  if (ref.replies.empty() || ref.rows.empty()) errors->push_back("the section's two tables were not found");
  return ref;
}

// Compares a reply's value with its shape; the members seen in *seen, the
// differences in *faults.
void compare(const Reference& ref, const Shape& shape, const OJSonNode& value, const std::string& path,
             std::set<const Member*>* seen, std::vector<std::string>* faults) {
  switch (shape.kind) {
    case Shape::kRow: {
      auto row = ref.rows.find(shape.row);
      if (row == ref.rows.end()) {
        faults->push_back(path + ": the reference names a row \"" + shape.row + "\" it does not list");
        return;
      }
      compare(ref, *row->second, value, path, seen, faults);
      return;
    }
    case Shape::kText:
      if (value.isObject() || value.isArray()) faults->push_back(path + ": " + value.compactText() + " is no text");
      return;
    case Shape::kArray:
      if (!value.isArray()) {
        faults->push_back(path + ": " + value.compactText() + " is no array");
        return;
      }
      for (uint32_t i = 0; i < value.size(); ++i) {
        compare(ref, *shape.element, value.at(i), path + "[" + std::to_string(i) + "]", seen, faults);
      }
      return;
    case Shape::kObject:
      // A member the service leaves null (an account without an id) carries nothing to compare.
      if (value.isNull()) return;
      if (!value.isObject()) {
        faults->push_back(path + ": " + value.compactText() + " is no object");
        return;
      }
      std::set<std::string> named;
      for (const auto& member : shape.members) {
        named.insert(member->name);
        OJSonNode got = value.member(member->name);
        bool present = false;
        value.forEachMember([&](std::string_view name, OJSonNode) {
          present = present || name == member->name;
          return !present;
        });
        if (!present) {
          if (!member->optional) faults->push_back(path + ": no \"" + member->name + "\", which the reference lists");
          continue;
        }
        seen->insert(member.get());
        if (member->shape) {
          compare(ref, *member->shape, got, path + "." + member->name, seen, faults);
        } else if (got.isObject() || got.isArray()) {
          faults->push_back(path + "." + member->name + ": " + got.compactText() + " has members the reference does not list");
        }
      }
      value.forEachMember([&](std::string_view name, OJSonNode) {
        if (!named.count(std::string(name))) {
          faults->push_back(path + ": \"" + std::string(name) + "\", which the reference does not list");
        }
        return true;
      });
      return;
  }
}

struct Reply {
  int code = 0;
  std::string type, body;
  std::unique_ptr<OJSon> json;
  // A member's text at the top; "" when missing.
  std::string text(const char* name) const { return json ? json->root().member(name).scalarText() : ""; }
};

Reply parseReply(const std::string& raw) {
  Reply reply;
  size_t head = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.0 ", 0) != 0 || head == std::string::npos) return reply;
  reply.code = atoi(raw.c_str() + 9);
  size_t type = raw.find("\r\nContent-Type: ");
  if (type != std::string::npos && type < head) reply.type = raw.substr(type + 16, raw.find("\r\n", type + 2) - type - 16);
  reply.body = raw.substr(head + 4);
  if (reply.type == "application/json") {
    OString text(reply.body);
    reply.json = OJSon::parse(&text);
  }
  return reply;
}

// The pid of the running program whose command line names path; 0 when none.
pid_t runningScript(const std::string& path) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string cmdline = platformtest::readFile(entry.path().string() + "/cmdline");
    pid_t pid = atoi(entry.path().filename().c_str());
    if (pid > 0 && cmdline.find(path) != std::string::npos && platformtest::processState(pid) != 'Z') return pid;
  }
  return 0;
}

// The session of a process (the sixth field of its stat line); 0 when it is gone.
pid_t sessionOf(pid_t pid) {
  std::string stat = platformtest::readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return 0;
  std::stringstream fields(stat.substr(at + 2));
  std::string state;
  pid_t parent = 0, group = 0, session = 0;
  fields >> state >> parent >> group >> session;
  return session;
}

// The user closes the game: every process of its session but the service's keeper that leads it
// (a play lasts while any process of the game runs).
void closeGame(pid_t game) {
  pid_t session = sessionOf(game);
  if (session <= 0) return;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    pid_t pid = atoi(entry.path().filename().c_str());
    if (pid > 0 && pid != session && sessionOf(pid) == session) kill(pid, SIGKILL);
  }
}

class ReadmeReference : public ::testing::Test {
 protected:
  void SetUp() override {
    // Games never run as root: the demo game is played as nobody.
    if (geteuid() != 0 || !OUserAccount::fromName("nobody")) GTEST_SKIP() << "needs root and the account nobody";
    std::vector<std::string> errors;
    ref_ = readReference(TovTestRoot::read(kSource + "/README.md"), &errors);
    for (const std::string& error : errors) ADD_FAILURE() << error;
    ASSERT_TRUE(errors.empty());
    // The game's user must reach the game's files inside the root.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    // It writes the settings the demo game needs; its game runs until it is ended.
    channel_ = nettest::FixtureServer::start({"--root", root_.path(), "--port", "0", "--play-seconds", "600"},
                                             kSource + "/scripts/demo-channel.py");
    ASSERT_NE(channel_, nullptr);
    port_ = platformtest::freeLoopbackPort();
    start();
  }
  void TearDown() override {
    if (pid_ > 0) tovhosttest::stopTovhost(pid_);
    if (pid_t game = runningScript(installFolder())) closeGame(game);
    channel_.reset();
  }

  void start() {
    std::string said;
    pid_ = tovhosttest::startTovhost(root_, port_, &said, "nobody");
    ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  }
  // Asks a route that stops the service, and waits for its end.
  void askToStop(const std::string& request, const std::string& target) {
    EXPECT_EQ(ask(request, "GET", target).text("status"), "success") << request;
    EXPECT_NE(tovhosttest::waitExit(pid_), -1) << request;
    pid_ = -1;
  }

  // One request, as the reference names it (request) and as it is sent; its
  // reply is compared with the reference. Channel routes and the registration
  // come from the channel's page, the others from a local program.
  Reply ask(const std::string& request, const std::string& method, const std::string& target,
            const std::string& body = "") {
    std::string head = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    bool fromPage = target.rfind("/demo/", 0) == 0 || target == "/initialise";
    if (fromPage) head += kPage;
    if (method == "POST") head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    Reply reply = parseReply(tovhosttest::roundTrip(port_, head + "\r\n" + body));
    asked_.insert(request);
    auto shape = ref_.replies.find(request);
    if (shape == ref_.replies.end()) {
      ADD_FAILURE() << "the reference has no request " << request;
      return reply;
    }
    std::string said = request + " (" + method + " " + target + ") answered " + std::to_string(reply.code) + " " +
                       reply.type + ": " + reply.body;
    if (shape->second->kind == Shape::kText && reply.type == "text/plain") {
      EXPECT_FALSE(reply.body.empty()) << said;
      fitted_.insert(request);
      return reply;
    }
    if (!reply.json) {
      ADD_FAILURE() << said << "\nno JSON reply";
      return reply;
    }
    std::set<const Member*> seen;
    std::vector<std::string> faults;
    compare(ref_, *shape->second, reply.json->root(), "reply", &seen, &faults);
    if (faults.empty()) {
      seen_.insert(seen.begin(), seen.end());
      fitted_.insert(request);
      return reply;
    }
    // Any route may fail: {"status":"failed"} with an optional "message".
    bool failed = reply.text("status") == "failed";
    reply.json->root().forEachMember([&](std::string_view name, OJSonNode) {
      failed = failed && (name == "status" || name == "message");
      return failed;
    });
    if (!failed) {
      std::string list;
      for (const std::string& fault : faults) list += "\n  " + fault;
      ADD_FAILURE() << said << list;
    }
    return reply;
  }
  Reply game(const std::string& request, const std::string& route, const std::string& id) {
    return ask(request, "GET", "/demo/" + route + "/" + id);
  }
  // The demo game's row in /installing; "" while it has none.
  std::string newestEvent() {
    Reply reply = ask("GET /<channel>/installing", "GET", "/demo/installing");
    OJSonNode rows = reply.json ? reply.json->root().member("installing") : OJSonNode();
    for (uint32_t i = 0; i < rows.size(); ++i) {
      if (rows.at(i).member("game_code").scalarText() == kGame) return rows.at(i).member("event_id").scalarText();
    }
    return "";
  }
  std::string status() { return game("GET /<channel>/game_data/<game>", "game_data", kGame).text("game_status"); }
  std::string installFolder() const { return root_.path() + "/var/lib/Kelo Tovlink/users/" + kGame + "/game"; }
  std::string playing() {
    Reply reply = ask("GET /<channel>/playing", "GET", "/demo/playing");
    return reply.json ? reply.json->root().compactText() : "";
  }

  TovTestRoot root_;
  std::unique_ptr<nettest::FixtureServer> channel_;
  int port_ = 0;
  pid_t pid_ = -1;
  Reference ref_;
  std::set<std::string> asked_, fitted_;
  std::set<const Member*> seen_;
};

TEST_F(ReadmeReference, RepliesMatchTheReadme) {
  // The machine's routes, and a module kept ready beside them.
  const std::string modules = root_.path() + "/var/lib/Kelo Tovlink/modules/m/1.0/";
  fs::create_directories(modules);
  {
    OString file(root_.path() + "/var/lib/Kelo Tovlink/global/config/modules.dat");
    OString insert(u"INSERT INTO modules (module_id, module_version, module_status, module_path, module_srcurl, "
                   u"module_destzip) VALUES ('m', '1.0', 'ready', ?, '-', '-')");
    OString folder(modules);
    auto db = Database::open(&file);
    ASSERT_TRUE(db && db->execute(&insert, {&folder}));
  }
  for (const char* route : {"/version", "/hardware_id", "/machine_info", "/data", "/modules/list", "/system/status",
                            "/service_restart", "/service_reset", "/service_watcher_stop", "/service_watcher_restart",
                            "/package_quarn_log"}) {
    ask(std::string("GET ") + route, "GET", route);
  }
  EXPECT_EQ(ask("POST /modules/quickget", "POST", "/modules/quickget", R"({"module":"m","version":"1.0"})").body, modules);
  ask("POST /modules/download", "POST", "/modules/download",
      R"({"module":"m","version":"2.0","url":"https://elsewhere.example/m.zip"})");
  ask("POST /modules/launch", "POST", "/modules/launch", R"({"module":"none"})");

  // The channel, and a play it refuses before the game is recorded: an event of a game without a row.
  ASSERT_EQ(ask("POST /initialise", "POST", "/initialise",
                R"({"channelCode":"demo","allowedSourceDomains":["games.kelo.example"]})").text("status"),
            "success");
  ask("GET /<channel>/package_quarn_log", "GET", "/demo/package_quarn_log");
  ask("POST /<channel>/play", "POST", "/demo/play", R"({"game_code":"unrecorded"})");

  // The install: the row while it downloads, then ready.
  std::string url = channel_->url("http", "/" + kGame + "/kelo-manifest.json");
  ASSERT_EQ(ask("POST /<channel>/play", "POST", "/demo/play",
                R"({"game_code":")" + kGame + R"(","install_type":"full","url":")" + url + "\"}").text("status"),
            "installing");
  status();
  ASSERT_TRUE(platformtest::waitUntil([&] { return status() == "ready"; }, 120)) << status();
  ask("GET /<channel>/installed", "GET", "/demo/installed");

  // /installing shows each game's newest event not yet acknowledged: acknowledging it uncovers an older one.
  std::string newest = newestEvent();
  ASSERT_FALSE(newest.empty());
  game("GET /<channel>/ack_event/<event_id>", "ack_event", newest);
  std::string older = newestEvent();
  ASSERT_FALSE(older.empty()) << "acknowledging event " << newest << " left no older one";
  EXPECT_LT(std::stoll(older), std::stoll(newest));

  // A play through the query parameter; the game runs until it is ended.
  std::string data = "%7B%22game_code%22%3A%22" + kGame + "%22%7D";
  EXPECT_EQ(ask("GET /<channel>/play?data=<body>", "GET", "/demo/play?data=" + data).text("status"), "playing");
  ASSERT_TRUE(platformtest::waitUntil([&] { return playing().find("\"playing\":") != std::string::npos; }, 60));
  ask("POST /<channel>/play/force", "POST", "/demo/play/force", R"({"game_code":")" + kGame + "\"}");
  ask("GET /<channel>/status_update", "GET", "/demo/status_update");
  status();
  pid_t script = 0;
  ASSERT_TRUE(platformtest::waitUntil([&] { return (script = runningScript(installFolder())) > 0; }, 60));
  closeGame(script);
  ASSERT_TRUE(platformtest::waitUntil([&] { return playing().find("\"played\":[{") != std::string::npos; }, 60))
      << playing();

  // A play whose program is gone is a failed play.
  fs::remove_all(installFolder());
  ask("POST /<channel>/play", "POST", "/demo/play", R"({"game_code":")" + kGame + "\"}");
  ASSERT_TRUE(platformtest::waitUntil([&] { return playing().find("\"failed\":[{") != std::string::npos; }, 60));
  ask("GET /<channel>/status_update", "GET", "/demo/status_update");
  status();

  game("GET /<channel>/ack_failure/<game>", "ack_failure", kGame);
  game("GET /<channel>/ack_success/<game>", "ack_success", kGame);
  game("GET /<channel>/cancel_download/<game>", "cancel_download", kGame);
  game("GET /<channel>/uninstall/<game>", "uninstall", "unrecorded");
  EXPECT_EQ(game("GET /<channel>/uninstall/<game>/force", "uninstall", kGame + "/force").text("status"), "accepted");

  // The stop routes, each on its own run.
  askToStop("GET /system/stop", "/system/stop");
  start();
  askToStop("GET /service_stop", "/service_stop");

  for (const auto& [request, shape] : ref_.replies) {
    EXPECT_TRUE(asked_.count(request)) << "the reference lists " << request << ", which this test does not ask";
    EXPECT_TRUE(!asked_.count(request) || fitted_.count(request))
        << request << " answered only \"failed\": its reply was never compared";
  }
  for (const auto& member : ref_.members) {
    EXPECT_TRUE(seen_.count(member.get())) << member->where << ": listed, but no reply carried it";
  }
}

}  // namespace
