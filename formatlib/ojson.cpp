#include "formatlib/ojson.h"

#include <json/json.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "corelib/oinputstream.h"
#include "corelib/ologger.h"
#include "corelib/ooutputstream.h"

struct OJSon::Document {
  Json::Value root;
  OString path;

  // The node the cursor names, or jsoncpp's shared null when it does not resolve.
  const Json::Value& current() const { return Json::Path(path.narrow()).resolve(root); }

  // The node the cursor names, created with its missing ancestors. Null when a
  // node on the way is of the wrong kind.
  Json::Value* make() {
    try {
      return &Json::Path(path.narrow()).make(root);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // The cursor moves to candidate when that names a node that is not null.
  bool moveTo(std::unique_ptr<OString> candidate) {
    if (!candidate || Json::Path(candidate->narrow()).resolve(root).isNull()) return false;
    path = std::move(*candidate);
    return true;
  }

  // A node whose members may be set: an object, or a null that becomes one.
  Json::Value* writable() {
    Json::Value* node = make();
    if (node == nullptr || !(node->isNull() || node->isObject())) return nullptr;
    return node;
  }
};

namespace {

std::unique_ptr<OString> widen(const std::string& bytes) { return std::make_unique<OString>(std::string_view(bytes)); }

// A string value whole, 0 bytes included.
std::unique_ptr<OString> widenString(const Json::Value& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  value.getString(&begin, &end);
  return widen(std::string(begin, end));
}

Json::Value stringValue(const OString* text) {
  std::string bytes = text != nullptr ? text->narrow() : std::string();
  return Json::Value(bytes.data(), bytes.data() + bytes.size());
}

// jsoncpp reports misuse and hostile input by throwing; nothing may leave OJSon.
template <typename F>
auto guarded(const char* operation, F&& body, decltype(body()) fallback) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    OLOG_AT(nullptr, operation, "JSon error: %s", e.what());
  } catch (...) {
    OLOG_AT(nullptr, operation, "JSon error: %s", "unknown");
  }
  return fallback;
}

template <typename F>
void guardedVoid(const char* operation, F&& body) {
  guarded(operation, [&] { body(); return true; }, false);
}

std::string styledText(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
#pragma GCC diagnostic pop
  return writer.write(value);
}

void writeValue(const Json::Value& value, OOutputStream* stream) {
  OString text{std::string_view(styledText(value))};
  stream->writeNarrow(&text, -1);
}

}  // namespace

OJSon::OJSon() : doc_(std::make_unique<Document>()) {}

OJSon::~OJSon() = default;

std::unique_ptr<OJSon> OJSon::createObject() { return std::make_unique<OJSon>(); }

std::unique_ptr<OJSon> OJSon::parse(const OString* text) {
  if (text == nullptr) return nullptr;
  std::string bytes = text->narrow();
  size_t end = bytes.find('\0');
  if (end != std::string::npos) bytes.resize(end);
  std::string errors;
  try {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = true;
    builder["allowTrailingCommas"] = false;
    builder["strictRoot"] = false;
    builder["allowDroppedNullPlaceholders"] = false;
    builder["allowNumericKeys"] = false;
    builder["allowSingleQuotes"] = false;
    builder["failIfExtra"] = false;
    builder["rejectDupKeys"] = false;
    builder["allowSpecialFloats"] = false;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    auto json = std::make_unique<OJSon>();
    if (reader->parse(bytes.data(), bytes.data() + bytes.size(), &json->doc_->root, &errors)) return json;
  } catch (const std::exception& e) {
    // Too deep a nesting is reported by an exception rather than an error list.
    errors = e.what();
  } catch (...) {
    errors = "unknown";
  }
  OLOG_AT(nullptr, "OJSon::parse", "JSon Error Parsing: %s", errors.c_str());
  return nullptr;
}

std::unique_ptr<OJSon> OJSon::parseStream(OInputStream* stream) {
  if (stream == nullptr) return nullptr;
  // In blocks: a line read costs two system calls per byte, minutes for a game's record.
  // The text is every byte up to the end, 0 bytes left out, as the lines joined would be.
  std::string bytes;
  std::vector<uint8_t> block(64 * 1024);
  while (stream->available() != 0) {
    int n = stream->read(block.data(), static_cast<int>(block.size()));
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (block[i] != 0) bytes.push_back(static_cast<char>(block[i]));
    }
  }
  OString text{std::string_view(bytes)};
  return parse(&text);
}

// ---- cursor ----

bool OJSon::selectKey(const OString* key) {
  if (key == nullptr) return false;
  return guarded("OJSon::selectKey", [&] {
    static constexpr OString kStep{u"%s.%s"};
    return doc_->moveTo(OString::format(&kStep, &doc_->path, key));
  }, false);
}

bool OJSon::selectIndex(int index) {
  if (index < 0) return false;
  return guarded("OJSon::selectIndex", [&] {
    static constexpr OString kStep{u"%s[%d]"};
    return doc_->moveTo(OString::format(&kStep, &doc_->path, index));
  }, false);
}

bool OJSon::selectParent() {
  static constexpr OString kStepStarts{u".["};
  int at = doc_->path.lastIndexOfAny(&kStepStarts);
  if (at < 0) return false;
  doc_->path = doc_->path.substringInto(0, at);
  return true;
}

const OString& OJSon::path() const { return doc_->path; }

// ---- reading ----

namespace {

// Member key of an object node; null for any other node or a missing member.
const Json::Value* memberOf(const Json::Value& node, const OString* key) {
  if (key == nullptr || !node.isObject()) return nullptr;
  std::string name = key->narrow();
  return node.find(name.data(), name.data() + name.size());
}

}  // namespace

uint32_t OJSon::size() const {
  return guarded("OJSon::size", [&] {
    const Json::Value& node = doc_->current();
    return node.isArray() || node.isObject() ? static_cast<uint32_t>(node.size()) : 0u;
  }, 0u);
}

bool OJSon::hasKey(const OString* key) const {
  return guarded("OJSon::hasKey", [&] { return memberOf(doc_->current(), key) != nullptr; }, false);
}

std::unique_ptr<OString> OJSon::getString(const OString* key) const {
  return guarded("OJSon::getString", [&] {
    const Json::Value* value = memberOf(doc_->current(), key);
    if (value == nullptr) return std::make_unique<OString>();
    switch (value->type()) {
      case Json::intValue:
      case Json::uintValue:
      case Json::realValue:
      case Json::booleanValue:
        return widen(value->asString());
      case Json::stringValue:
        return widenString(*value);
      default:
        return std::make_unique<OString>();
    }
  }, std::make_unique<OString>());
}

namespace {

// An integer member as T: the value when T holds it (reals truncated toward
// zero), else 0. jsoncpp's own conversions throw instead.
template <typename T>
T integerOf(const Json::Value* value) {
  if (value == nullptr) return 0;
  constexpr double kLowest = static_cast<double>(std::numeric_limits<T>::min());  // -2^31 or -2^63, exact
  switch (value->type()) {
    case Json::intValue: {
      Json::Int64 v = value->asInt64();
      return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max() ? static_cast<T>(v) : 0;
    }
    case Json::uintValue: {
      Json::UInt64 v = value->asUInt64();
      return v <= static_cast<Json::UInt64>(std::numeric_limits<T>::max()) ? static_cast<T>(v) : 0;
    }
    case Json::realValue: {
      // NaN fails both tests; the upper bound 2^31 or 2^63 is itself out of range.
      double v = std::trunc(value->asDouble());
      return v >= kLowest && v < -kLowest ? static_cast<T>(v) : 0;
    }
    case Json::booleanValue:
      return value->asBool() ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

int32_t OJSon::getInt(const OString* key) const {
  return guarded("OJSon::getInt", [&] { return integerOf<int32_t>(memberOf(doc_->current(), key)); }, 0);
}

int64_t OJSon::getInt64(const OString* key) const {
  return guarded("OJSon::getInt64", [&] { return integerOf<int64_t>(memberOf(doc_->current(), key)); },
                 int64_t{0});
}

bool OJSon::getBool(const OString* key) const {
  return guarded("OJSon::getBool", [&] {
    const Json::Value* value = memberOf(doc_->current(), key);
    if (value == nullptr) return false;
    switch (value->type()) {
      case Json::intValue:
        return value->asInt64() != 0;
      case Json::uintValue:
        return value->asUInt64() != 0;
      case Json::realValue:
        return value->asDouble() != 0.0;
      case Json::booleanValue:
        return value->asBool();
      default:
        return false;
    }
  }, false);
}

std::unique_ptr<OString> OJSon::getStringAt(unsigned index) const {
  return guarded("OJSon::getStringAt", [&]() -> std::unique_ptr<OString> {
    const Json::Value& node = doc_->current();
    if (!node.isArray() || index >= node.size()) return nullptr;
    const Json::Value& element = node[static_cast<Json::ArrayIndex>(index)];
    if (!element.isString()) return nullptr;
    return widenString(element);
  }, nullptr);
}

std::unique_ptr<OString> OJSon::getMemberName(unsigned index) const {
  return guarded("OJSon::getMemberName", [&]() -> std::unique_ptr<OString> {
    const Json::Value& node = doc_->current();
    if (!node.isObject() || index >= node.size()) return nullptr;
    auto it = node.begin();
    for (unsigned i = 0; i < index; ++i) ++it;
    return widen(it.name());
  }, nullptr);
}

// ---- changing ----

namespace {

void setMember(Json::Value* node, const OString* key, Json::Value value) {
  if (node == nullptr || key == nullptr) return;
  std::string name = key->narrow();
  (*node)[name] = std::move(value);
}

// Appends to an array member, replaces any other member.
void putMember(Json::Value* node, const OString* key, Json::Value value) {
  if (node == nullptr || key == nullptr) return;
  Json::Value& member = (*node)[key->narrow()];
  if (member.isArray()) {
    member.append(std::move(value));
  } else {
    member = std::move(value);
  }
}

}  // namespace

void OJSon::setString(const OString* key, const OString* value) {
  guardedVoid("OJSon::setString", [&] { setMember(doc_->writable(), key, stringValue(value)); });
}

void OJSon::appendString(const OString* key, const OString* value) {
  guardedVoid("OJSon::appendString", [&] {
    Json::Value* node = doc_->writable();
    if (node == nullptr || key == nullptr) return;
    Json::Value& member = (*node)[key->narrow()];
    if (member.isNull()) member = Json::Value(Json::arrayValue);
    if (member.isArray()) member.append(stringValue(value));
  });
}

void OJSon::setBool(const OString* key, bool value) {
  guardedVoid("OJSon::setBool", [&] { setMember(doc_->writable(), key, Json::Value(value)); });
}

void OJSon::setInt64(const OString* key, int64_t value) {
  guardedVoid("OJSon::setInt64",
              [&] { setMember(doc_->writable(), key, Json::Value(static_cast<Json::Int64>(value))); });
}

void OJSon::setUInt64(const OString* key, uint64_t value) {
  guardedVoid("OJSon::setUInt64",
              [&] { setMember(doc_->writable(), key, Json::Value(static_cast<Json::UInt64>(value))); });
}

void OJSon::setDouble(const OString* key, double value) {
  guardedVoid("OJSon::setDouble", [&] { setMember(doc_->writable(), key, Json::Value(value)); });
}

bool OJSon::createArray(const OString* key) {
  if (key == nullptr) return false;
  return guarded("OJSon::createArray", [&] {
    Json::Value* node = doc_->writable();
    if (node == nullptr) return false;
    setMember(node, key, Json::Value(Json::arrayValue));
    return true;
  }, false);
}

void OJSon::putNode(const OString* key, const OJSon* other) {
  if (other == nullptr) return;
  guardedVoid("OJSon::putNode", [&] {
    // Copied before the target is touched: other may be this document.
    Json::Value copy = other->doc_->current();
    putMember(doc_->writable(), key, std::move(copy));
  });
}

void OJSon::putDocument(const OString* key, const OJSon* other) {
  if (other == nullptr) return;
  guardedVoid("OJSon::putDocument", [&] {
    Json::Value copy = other->doc_->root;
    putMember(doc_->writable(), key, std::move(copy));
  });
}

// ---- writing ----

void OJSon::writeNode(OOutputStream* stream) {
  if (stream == nullptr) return;
  guardedVoid("OJSon::writeNode", [&] {
    Json::Value* node = doc_->make();
    writeValue(node != nullptr ? *node : doc_->current(), stream);
  });
}

void OJSon::write(OOutputStream* stream) const {
  if (stream == nullptr) return;
  guardedVoid("OJSon::write", [&] { writeValue(doc_->root, stream); });
}
