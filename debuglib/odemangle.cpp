/*
 * Turns an Itanium-mangled symbol into "Scope::name" inside a caller's fixed buffer. A Reader
 * moves p along the text after "_Z": name() handles nested (N…E), local (Z…E) and unscoped names,
 * calls component() for each piece, and calls templateArgs(), which skips the arguments with
 * skipToEnd() and prints "<...>". Any unreadable code clears ok, which every step checks. When ok
 * is false, write() copies the mangled text instead.
 */
#include "debuglib/odemangle.h"

#include <cstring>

namespace {

// A reader of the common cases of the Itanium C++ ABI mangling. Any failure
// leaves ok false and the caller writes the mangled name instead.
struct Reader {
  const char* p;
  char* out;
  size_t size;
  // The count of characters written; write() adds the terminator at out[n].
  size_t n = 0;
  bool ok = true;
  const char* last = nullptr;  // the last plain name, for constructors and destructors
  size_t lastLength = 0;

  // Stops one slot short of size so the terminator always fits: with size 4, at most 3 characters
  // go in and the fourth clears ok.
  void put(const char* s, size_t len) {
    for (size_t i = 0; i < len; ++i) {
      if (n + 1 >= size) {
        ok = false;
        return;
      }
      out[n++] = s[i];
    }
  }
  void put(const char* s) { put(s, std::strlen(s)); }

  // Reads a decimal length prefix and leaves p after its digits: "3foo" gives 3, with p on "foo".
  bool number(size_t& value) {
    if (*p < '0' || *p > '9') return false;
    value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<size_t>(*p++ - '0');
    return true;
  }

  // Moves p onto the 'E' that closes the current list, across nested lists.
  void skipToEnd() {
    // Counts nested openers, so only the 'E' of the outer list ends the skip.
    int depth = 0;
    while (ok) {
      char c = *p;
      size_t len = 0;
      if (c == 0) {
        ok = false;
      } else if (number(len)) {
        if (std::strlen(p) < len) ok = false;
        else p += len;
      } else if (c == 'E') {
        if (depth == 0) return;
        --depth;
        ++p;
      } else if (c == 'I' || c == 'N' || c == 'X' || c == 'F' || c == 'Z' || (c == 'U' && p[1] == 'l')) {
        ++depth;
        p += c == 'U' ? 2 : 1;
      } else if (c == 'L') {  // a literal: up to its own 'E'
        const char* end = std::strchr(p, 'E');
        if (end == nullptr) ok = false;
        else p = end + 1;
      } else if (c == 'S' && p[1] != 0 && ((p[1] >= '0' && p[1] <= '9') || (p[1] >= 'A' && p[1] <= 'Z') || p[1] == '_')) {
        const char* end = std::strchr(p, '_');
        if (end == nullptr) ok = false;
        else p = end + 1;
      } else if (c == 'T' || c == 'A' || (c == 'U' && p[1] == 't')) {  // to the closing '_'
        const char* end = std::strchr(p, '_');
        if (end == nullptr) ok = false;
        else p = end + 1;
      } else if (c == 'S' || c == 'D') {
        p += p[1] != 0 ? 2 : 1;
      } else {
        ++p;
      }
    }
  }

  // On return, p is past the closing 'E'.
  void templateArgs() {
    ++p;  // 'I'
    skipToEnd();
    if (!ok) return;
    ++p;
    put("<...>");
  }

  bool operatorName() {
    // Two-letter operator codes. "ml" and "de" both print "*". With no match, p is left as it was.
    static const char* const kOperators[][2] = {
        {"cl", "()"}, {"ix", "[]"}, {"eq", "=="}, {"ne", "!="}, {"lt", "<"},  {"gt", ">"},  {"le", "<="},
        {"ge", ">="}, {"aS", "="},  {"pl", "+"},  {"mi", "-"},  {"ml", "*"},  {"dv", "/"},  {"ls", "<<"},
        {"rs", ">>"}, {"nw", " new"}, {"dl", " delete"}, {"na", " new[]"}, {"da", " delete[]"}, {"pt", "->"},
        {"de", "*"},  {"nt", "!"},  {"pp", "++"}, {"mm", "--"}, {"pL", "+="}, {"mI", "-="}, {"ss", "<=>"}};
    for (const auto& op : kOperators) {
      if (p[0] == op[0][0] && p[1] == op[0][1]) {
        p += 2;
        put("operator");
        put(op[1]);
        return true;
      }
    }
    return false;
  }

  // One component of a name: a plain name, constructor, destructor, lambda or operator.
  void component() {
    size_t len = 0;
    if (*p == 'L') ++p;  // internal linkage
    if (number(len)) {
      if (std::strlen(p) < len) {
        ok = false;
        return;
      }
      // The anonymous-namespace name is printed as text and is not kept as the name for
      // constructors.
      if (len == 12 && std::strncmp(p, "_GLOBAL__N_1", 12) == 0) {
        put("(anonymous namespace)");
      } else {
        put(p, len);
        last = p;
        lastLength = len;
      }
      p += len;
    } else if ((p[0] == 'C' && p[1] >= '1' && p[1] <= '3') || (p[0] == 'D' && p[1] >= '0' && p[1] <= '2')) {
      if (last == nullptr) {
        ok = false;
        return;
      }
      if (p[0] == 'D') put("~");
      put(last, lastLength);
      p += 2;
    } else if (p[0] == 'U' && p[1] == 'l') {
      p += 2;
      skipToEnd();
      if (!ok) return;
      ++p;
      while (*p >= '0' && *p <= '9') ++p;
      if (*p != '_') {
        ok = false;
        return;
      }
      ++p;
      put("{lambda}");
    } else if (p[0] == 'S' && p[1] == 't') {
      p += 2;
      put("std");
    } else if (p[0] == 'S' && p[1] >= 'a' && p[1] <= 'z') {
      // The standard abbreviations that name a class.
      const char* name = p[1] == 'a' ? "std::allocator" : p[1] == 'b' ? "std::basic_string" : p[1] == 's' ? "std::string" : nullptr;
      if (name == nullptr) {
        ok = false;
        return;
      }
      put(name);
      p += 2;
    } else if (!(p[0] >= 'a' && p[0] <= 'z' && operatorName())) {
      ok = false;
      return;
    }
    while (ok && *p == 'B') {  // ABI tags add nothing a reader needs
      ++p;
      if (!number(len) || std::strlen(p) < len) ok = false;
      else p += len;
    }
  }

  // "N3Foo3barEv" gives "Foo::bar": the components are joined with "::", and p stops on the 'v' of
  // the parameters, which are not printed.
  void name() {
    if (*p == 'N') {
      ++p;
      while (*p == 'r' || *p == 'V' || *p == 'K' || *p == 'R' || *p == 'O') ++p;
      bool first = true;
      while (ok && *p != 'E') {
        if (*p == 0) {
          ok = false;
        } else if (*p == 'I') {
          templateArgs();
        } else {
          if (!first) put("::");
          component();
          first = false;
        }
      }
      if (ok) ++p;
    } else if (*p == 'Z') {
      ++p;
      name();
      if (!ok) return;
      skipToEnd();  // the enclosing function's parameters
      if (!ok) return;
      ++p;
      put("::");
      if (*p == 's') {
        ++p;
        put("string literal");
      } else {
        name();
      }
      if (ok && *p == '_') {  // discriminator
        ++p;
        while (*p >= '0' && *p <= '9') ++p;
      }
    } else {
      // "St" prints "std", and the component after it is joined with "::", as in "St6vector"
      // giving "std::vector".
      bool std = p[0] == 'S' && p[1] == 't';
      component();
      if (ok && std) {
        put("::");
        component();
      }
      if (ok && *p == 'I') templateArgs();
    }
  }
};

}  // namespace

bool ODemangle::write(const char* mangled, char* out, size_t size) {
  // With no room for even a terminator, nothing is written.
  if (out == nullptr || size == 0) return false;
  out[0] = 0;
  if (mangled == nullptr) return false;
  // Only names starting with "_Z" are read.
  if (mangled[0] == '_' && mangled[1] == 'Z') {
    Reader reader{mangled + 2, out, size};
    reader.name();
    // What follows the name is its parameter list (or a clone suffix such as ".cold").
    if (reader.ok && reader.n > 0) {
      // Success needs ok still true and at least one character written.
      out[reader.n] = 0;
      return true;
    }
  }
  // Copies the mangled name cut to size - 1 characters, always terminated.
  std::strncpy(out, mangled, size - 1);
  out[size - 1] = 0;
  return false;
}
