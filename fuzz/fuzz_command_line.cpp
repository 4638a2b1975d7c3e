// Command lines from administrators and installers: the parser, both as one
// text and as an argument vector (input split at zero bytes), then what the
// client switches do with their values before anything goes on the wire.
#include <string>
#include <vector>

#include "corelib/ocommandline.h"
#include "formatlib/ojson.h"
#include "fuzz/fuzzsupport.h"
#include "platformlib/ofilemanager.h"
#include "tovexe/src/process/datafile.h"
#include "tovexe/src/service/shortcuts.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/service/tovhost.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

// Each parsed switch must carry a non-empty value and be found again by its own key. With
// duplicate keys that differ only in case, find may return another argument, so the check asks
// only that the keys match ignoring case.
void checkParsed(const OCommandLine& line) {
  for (size_t i = 0; i < line.count(); ++i) {
    const OCommandLineArgument* argument = line.get(i);
    if (argument->value.isEmpty()) fuzz::fail("a switch with an empty value");
    const OCommandLineArgument* found = line.find(&argument->key);
    if (found == nullptr || !found->key.equalsIgnoreCase(&argument->key)) fuzz::fail("a parsed switch is not found");
  }
}

// These are the only characters a channel segment may carry unescaped: letters, digits and - _ .
// ~.
bool unreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Only lowercase hex digits count, so a segment with an uppercase escape such as %2F fails the
// check.
bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The register switch: its URL travels as one path segment and as a JSON body.
void checkRegisterValue(const OString& url) {
  // The segment is decoded by hand: '+' becomes a space, %xx becomes one byte, and unreserved
  // characters pass through. Anything else fails, so "a b/c" must come out as something like
  // "a+b%2fc".
  std::string segment = Tovhost::encodeChannelSegment(url).narrow();
  std::string decoded;
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    if (c == '+') {
      decoded.push_back(' ');
    } else if (c == '%') {
      // An escape needs two digits after the '%'. A segment that ends in "%4" fails here rather
      // than reading past its end.
      if (i + 2 >= segment.size() || !hexDigit(segment[i + 1]) || !hexDigit(segment[i + 2])) {
        fuzz::fail("a broken escape in a channel segment");
      }
      // Both digits were checked just above, so stoi in base 16 gets a value from 0 to 255 and
      // does not throw.
      decoded.push_back(static_cast<char>(std::stoi(segment.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (unreserved(c)) {
      decoded.push_back(c);
    } else {
      fuzz::fail("a reserved character in a channel segment");
    }
  }
  if (decoded != url.narrow()) fuzz::fail("a channel segment does not decode to its URL");

  std::string body = Tovhost::channelRegisterBody(url);
  OString text{std::string_view(body)};
  auto doc = OJSon::parse(&text);
  if (!doc) fuzz::fail("the register body does not parse");
  static constexpr OString kChannelUrl{u"channel_url"};
  // The URL in the body is compared as characters, not bytes, so its JSON form need not keep the
  // input's exact bytes.
  if (fuzz::characters(doc->getString(&kChannelUrl)->narrow()) != fuzz::characters(url.narrow())) {
    fuzz::fail("the register body does not carry the URL");
  }
}

void useSwitches(const OCommandLine& line) {
  checkParsed(line);
  // Of all the switches, only the register and remove-shortcuts values are acted on. The removal
  // runs against the shortcut table that LLVMFuzzerInitialize created.
  if (const OCommandLineArgument* channel = line.find(&SWITCH_CHANNEL_REGISTER)) checkRegisterValue(channel->value);
  if (const OCommandLineArgument* channel = line.find(&SWITCH_REMOVE_SHORTCUTS)) {
    removeChannelShortcuts(&channel->value);
  }
}

}  // namespace

// The config folder, the shortcuts data file and its table are set up once, before any input, so
// removeChannelShortcuts always has a database to work on.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::makeRoot();
  auto config = getFolderPath(FOLDER_CONFIG);
  OFileManager::createFolders(config.get());
  Tovhost::state().shortcutDatabase = openDataFile(FOLDER_CONFIG, SHORTCUTS_FILE_NAME);
  createShortcutsTable(Tovhost::state().shortcutDatabase.get());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OString whole = fuzz::text(data, size);
  OCommandLine fromText;
  // The text form must parse for every input; only the vector form may refuse.
  if (!fromText.parse(&whole)) fuzz::fail("a text command line refused");
  useSwitches(fromText);

  std::string bytes(reinterpret_cast<const char*>(data), size);
  // The first token is the program name, and each piece of the input becomes an argument after it.
  std::vector<std::string> tokens{"Tovhost.exe"};
  // Looping while start <= size gives one more token after a trailing zero byte. So "a\0" yields
  // "a" and "", and empty input yields one empty token.
  for (size_t start = 0; start <= bytes.size();) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    tokens.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> argv;
  for (const auto& token : tokens) argv.push_back(token.c_str());
  OCommandLine fromVector;
  fromVector.parse(static_cast<int>(argv.size()), argv.data());
  useSwitches(fromVector);
  return 0;
}
