// OJSon: a JSON document with a cursor. The cursor is the path from the root
// as text (".install.paths[2]"), resolved from the root on every call, so it
// can never point into a tree that changed. Keys and strings cross as 8-bit
// text; members are kept in ascending byte order of their names. Written text
// is valid UTF-8: a byte outside any well-formed sequence is written as the
// character of its number (U+0080 to U+00FF), so member names that differ only
// that way ("\xFF" and "\xC3\xBF") are written once, the later one's value.
// A member name is written up to its first 0 byte, as jsoncpp's writer takes it.
// No operation throws.
#ifndef TOV_FORMATLIB_OJSON_H
#define TOV_FORMATLIB_OJSON_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corelib/ostring.h"

class OInputStream;
class OOutputStream;

// A read-only view of one node of an OJSon document, valid while the document
// lives and is not changed. Members are looked up directly, not through a
// cursor path: a large document is read in one pass. A missing node is null.
class OJSonNode {
 public:
  OJSonNode() = default;
  bool isNull() const;
  bool isObject() const;
  bool isArray() const;
  bool isString() const;
  // An integer (a real is none).
  bool isInteger() const;
  // Elements of an array or members of an object; 0 for anything else.
  uint32_t size() const;
  OJSonNode member(std::string_view name) const;
  OJSonNode at(uint32_t index) const;
  // A string's bytes; empty for any other node.
  std::string_view bytes() const;
  // As OJSon::getString and OJSon::getInt64 read a member.
  std::string scalarText() const;
  int64_t int64() const;
  // Each member of an object in name order; a false answer stops the walk.
  void forEachMember(const std::function<bool(std::string_view name, OJSonNode value)>& visit) const;
  // The node as compact JSON text, valid UTF-8 as OJSon writes it.
  std::string compactText() const;

 private:
  friend class OJSon;
  explicit OJSonNode(const void* value) : value_(value) {}
  const void* value_ = nullptr;  // const Json::Value*
};

// What is done with the elements of a large array read one at a time (see
// OJSon::parseSplit): count is told their number, then element each one.
struct OJSonArrayVisitor {
  std::function<void(uint64_t count)> count;
  std::function<void(uint32_t index, const OJSonNode& element)> element;
};

class OJSon {
 public:
  OJSon();
  ~OJSon();
  OJSon(const OJSon&) = delete;
  OJSon& operator=(const OJSon&) = delete;

  static std::unique_ptr<OJSon> createObject();
  // Null for null text or text that does not parse (logged).
  static std::unique_ptr<OJSon> parse(const OString* text);
  static std::unique_ptr<OJSon> parseStream(OInputStream* stream);
  // For documents from outside: null, with why in *refusal, for a stream of
  // more than maxBytes (checked while reading) or a text whose tree would take
  // more than a small multiple of its size; null without a refusal when it
  // does not parse.
  static std::unique_ptr<OJSon> parseStream(OInputStream* stream, uint64_t maxBytes,
                                            std::unique_ptr<OString>* refusal);
  // The same bounds for a text already in memory.
  static std::unique_ptr<OJSon> parseBounded(const std::string& bytes, uint64_t maxBytes,
                                             std::unique_ptr<OString>* refusal);
  // For a document with one large array, read without its whole tree: the
  // array that is member inner of member outer of the root (each the last
  // member of its name, as the tree keeps it) has each element parsed alone
  // and handed to visitor.element in order, once visitor.count was told how
  // many there are; the document returned holds that array empty. Refused,
  // failing and succeeding exactly where parseBounded would (visits before a
  // failure count for nothing). The text is the work space: 0 bytes are taken
  // out and the rest of the document is made in its place.
  static std::unique_ptr<OJSon> parseSplit(std::string* text, uint64_t maxBytes, std::unique_ptr<OString>* refusal,
                                           std::string_view outer, std::string_view inner,
                                           const OJSonArrayVisitor& visitor);
  static std::unique_ptr<OJSon> parseSplit(OInputStream* stream, uint64_t maxBytes, std::unique_ptr<OString>* refusal,
                                           std::string_view outer, std::string_view inner,
                                           const OJSonArrayVisitor& visitor);
  // A text as the writer quotes a string value (valid UTF-8, escapes).
  static std::string quote(std::string_view bytes);

  // The root for reading in one pass; see OJSonNode.
  OJSonNode root() const;

  // Cursor moves; false leaves the cursor where it was. A null value cannot
  // be selected. A key's '.' and "[n]" are steps; a key holding a 0 byte, a
  // step starting with ']' or '%', or another '[' cannot be selected.
  bool selectKey(const OString* key);
  bool selectIndex(int index);
  bool selectParent();
  const OString& path() const;

  // Reads of the node under the cursor; they never fail.
  uint32_t size() const;
  bool hasKey(const OString* key) const;
  std::unique_ptr<OString> getString(const OString* key) const;
  int32_t getInt(const OString* key) const;
  int64_t getInt64(const OString* key) const;
  bool getBool(const OString* key) const;
  std::unique_ptr<OString> getStringAt(unsigned index) const;
  std::unique_ptr<OString> getMemberName(unsigned index) const;

  // Writes to member key of the node under the cursor (created when missing;
  // a null node becomes an object). Array and scalar nodes are left unchanged.
  void setString(const OString* key, const OString* value);
  void appendString(const OString* key, const OString* value);
  void setBool(const OString* key, bool value);
  void setInt64(const OString* key, int64_t value);
  void setUInt64(const OString* key, uint64_t value);
  void setDouble(const OString* key, double value);
  bool createArray(const OString* key);
  // Removes member key of the node under the cursor; false when there is none.
  bool removeKey(const OString* key);
  // A deep copy of other's current node (putNode) or root (putDocument) is
  // appended when the member is an array, else it replaces the member.
  void putNode(const OString* key, const OJSon* other);
  void putDocument(const OString* key, const OJSon* other);

  // Indented text (three blanks per level, LF line ends, final LF).
  void writeNode(OOutputStream* stream);
  void write(OOutputStream* stream) const;
  // The same text as write() gives, as bytes.
  std::string styledText() const;

 private:
  static std::unique_ptr<OJSon> parseBytes(const std::string& bytes);
  struct Document;
  std::unique_ptr<Document> doc_;
};

#endif  // TOV_FORMATLIB_OJSON_H
