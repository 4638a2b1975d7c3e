// OCommandLine: switches of the form -key=value or /key=value.
#ifndef TOV_CORELIB_OCOMMANDLINE_H
#define TOV_CORELIB_OCOMMANDLINE_H

#include <initializer_list>
#include <memory>
#include <vector>

#include "corelib/ostring.h"

struct OCommandLineArgument {
  OString key;
  OString value;  // never empty; one pair of enclosing quotes removed
};

class OCommandLine {
 public:
  // Splits a command-line text into tokens (quotes keep spaces) and adds a pair
  // for every valid switch. False only for a null text.
  bool parse(const OString* commandLine);
  // One token per element; argv[0] (the program) is skipped. Values with a
  // blank survive because nothing is joined and re-split.
  bool parse(int argc, const char* const* argv);
  // First pair whose key matches ignoring ASCII case; null when none.
  const OCommandLineArgument* find(const OString* key) const;
  void clear() { arguments_.clear(); }
  size_t count() const { return arguments_.size(); }
  const OCommandLineArgument* get(size_t index) const {
    return index < arguments_.size() ? arguments_[index].get() : nullptr;
  }
  // The first element after the program that is not a switch with one of the
  // keys (ignoring ASCII case); null when every element is one.
  static const char* firstUnknown(int argc, const char* const* argv, std::initializer_list<const OString*> keys);

 private:
  void addToken(const OString& token);
  std::vector<std::unique_ptr<OCommandLineArgument>> arguments_;
};

#endif  // TOV_CORELIB_OCOMMANDLINE_H
