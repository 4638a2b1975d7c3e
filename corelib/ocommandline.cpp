/*
 * Turns switches of the form -key=value or /key=value into key/value pairs: both parse overloads
 * pass each token to addToken, which silently drops anything malformed. find then looks up a pair
 * by key, ignoring case. firstUnknown checks each argv element on its own by parsing it into a
 * throwaway OCommandLine.
 */
#include "corelib/ocommandline.h"

void OCommandLine::addToken(const OString& token) {
  char16_t first = token.charAt(0);
  if (first != u'-' && first != u'/') return;
  int eq = token.indexOfChar(u'=', 0);
  if (eq < 0) return;
  // The key lies between the leading sign and the first '=', so "-port=8=9" gives key "port" and
  // value "8=9".
  OString key = token.substringInto(1, eq);
  OString value = token.substringInto(eq + 1, -1);
  if (key.isEmpty() || value.isEmpty()) return;
  char16_t open = value.charAt(0);
  if ((open == u'"' || open == u'\'') && value.endsWithChar(open) && value.length() >= 1) {
    value = value.substringInto(1, static_cast<int>(value.length()) - 1);
    // A value that was only a pair of quotes, such as "''", is dropped, so no kept value is empty.
    if (value.isEmpty()) return;
  }
  arguments_.push_back(std::make_unique<OCommandLineArgument>(OCommandLineArgument{key, value}));
}

bool OCommandLine::parse(const OString* commandLine) {
  if (commandLine == nullptr) return false;
  auto tokens = commandLine->splitArguments();
  if (tokens) {
    for (const auto& token : *tokens) addToken(*token);
  }
  // True even when no token made a pair.
  return true;
}

bool OCommandLine::parse(int argc, const char* const* argv) {
  if (argv == nullptr) return false;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr) addToken(OString(argv[i]));
  }
  return true;
}

const OCommandLineArgument* OCommandLine::find(const OString* key) const {
  if (key == nullptr || key->isEmpty()) return nullptr;
  for (const auto& argument : arguments_) {
    // With duplicate keys, the earliest pair wins.
    if (argument->key.equalsIgnoreCase(key)) return argument.get();
  }
  return nullptr;
}

const char* OCommandLine::firstUnknown(int argc, const char* const* argv, std::initializer_list<const OString*> keys) {
  for (int i = 1; i < argc && argv != nullptr; ++i) {
    if (argv[i] == nullptr) continue;
    OCommandLine one;
    one.addToken(OString(argv[i]));
    bool known = false;
    for (const OString* key : keys) known = known || one.find(key) != nullptr;
    if (!known) return argv[i];
  }
  return nullptr;
}
