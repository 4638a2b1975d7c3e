// JSON text from outside: parse, walk every node the cursor can name, write,
// parse the written text again. The second reading must agree with the first.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "corelib/ostringoutputstream.h"
#include "formatlib/ojson.h"
#include "fuzz/fuzzsupport.h"

namespace {

// The cursor's path text cannot name a member whose key holds '.' or '[';
// such members (and the empty key) are read but not entered.
bool enterable(const OString& key) {
  return key.isNotEmpty() && key.indexOfChar(u'.') < 0 && key.indexOfChar(u'[') < 0;
}

std::u32string chars(const std::unique_ptr<OString>& text) { return fuzz::characters(text->narrow()); }

// A member name is written up to its first 0 byte.
std::u32string nameChars(const std::unique_ptr<OString>& name) { return fuzz::characters(name->narrow().c_str()); }

// Every value the readers give, one line per member or element: elements in
// order, members sorted by their names' characters (writing a bad byte as the
// character of its number may change the names' byte order). Sets *alike when
// the written text must name a member otherwise: a name holding a 0 byte (it is
// written up to there, and then the cursor can enter it), or two names of one
// object that are the same characters (it can name only one).
void walk(OJSon* doc, std::u32string* out, int depth, bool* alike) {
  if (depth > 200) return;
  const OString before(doc->path());
  uint32_t count = doc->size();
  std::set<std::u32string> names;
  std::vector<std::u32string> members;
  for (uint32_t i = 0; i < count; ++i) {
    if (auto name = doc->getMemberName(i)) {
      if (!names.insert(nameChars(name)).second || name->narrow().find('\0') != std::string::npos) *alike = true;
      std::u32string member =
          fuzz::characters(before.narrow()) + nameChars(name) + U"=" + chars(doc->getString(name.get()));
      std::string numbers = "|" + std::to_string(doc->getInt(name.get())) + "|" +
                            std::to_string(doc->getInt64(name.get())) + (doc->getBool(name.get()) ? "|t\n" : "|f\n");
      member.append(numbers.begin(), numbers.end());
      if (!doc->hasKey(name.get())) fuzz::fail("a listed member is missing");
      if (enterable(*name) && doc->selectKey(name.get())) {
        walk(doc, &member, depth + 1, alike);
        if (!doc->selectParent() || !(doc->path() == before)) fuzz::fail("selectParent after selectKey");
      }
      members.push_back(std::move(member));
    } else {
      auto element = doc->getStringAt(i);
      std::string index = "[" + std::to_string(i) + "]=";
      out->append(fuzz::characters(before.narrow())).append(index.begin(), index.end());
      out->append(element ? chars(element) : U"<not text>").append(U"\n");
      if (doc->selectIndex(static_cast<int>(i))) {
        walk(doc, out, depth + 1, alike);
        if (!doc->selectParent() || !(doc->path() == before)) fuzz::fail("selectParent after selectIndex");
      }
    }
  }
  std::sort(members.begin(), members.end());
  for (const auto& member : members) out->append(member);
}

std::unique_ptr<OString> written(const OJSon& doc) {
  OStringOutputStream text;
  doc.write(&text);
  return std::move(text.text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  OString input = fuzz::text(data, size);
  auto first = OJSon::parse(&input);
  if (!first) return 0;
  std::u32string firstWalk;
  bool alike = false;
  walk(first.get(), &firstWalk, 0, &alike);
  auto text = written(*first);
  auto second = OJSon::parse(text.get());
  if (!second) fuzz::fail("written text does not parse");
  std::u32string secondWalk;
  bool alikeAgain = false;
  walk(second.get(), &secondWalk, 0, &alikeAgain);
  if (alikeAgain) fuzz::fail("the written text holds two names of the same characters");
  if (!alike && firstWalk != secondWalk) fuzz::fail("values differ after the round trip");
  if (!(*written(*second) == *text)) fuzz::fail("written texts differ after the round trip");
  return 0;
}
