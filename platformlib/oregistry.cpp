/*
 * Keeps a registry of keys and values in the Windows style on top of ORegistryStore, which names
 * keys by numeric id beneath fixed root ids. A path is split on backslash or forward slash:
 * ParseRoot reads the root name, and levelsOf turns the rest into key levels. Each operation that
 * reaches the store opens it for that call, walks to or creates the key id, then reads or writes
 * value bytes in the Windows encodings (UTF-16LE text, little-endian DWORD). HKEY_CURRENT_USER is
 * always replaced by a per-user key under HKEY_USERS that OpenUserHive finds or makes. Store
 * results are Windows error codes, turned into OStatus with a context that names the call and its
 * subject.
 */
#include "platformlib/oregistry.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "corelib/ologger.h"
#include "corelib/ostringutils.h"
#include "platformlib/oerrorcodes.h"
#include "platformlib/oregistrystore.h"
#include "platformlib/ouseraccount.h"

namespace {

// Both separators are accepted, so HKLM\A/B names the same key as HKLM\A\B.
bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

// Key levels of a sub-path; empty levels (doubled or trailing separators) are passed over.
std::vector<std::string> levelsOf(const OString* subPath) {
  std::vector<std::string> levels;
  if (subPath == nullptr) return levels;
  std::string current;
  for (uint32_t i = 0; i <= subPath->length(); ++i) {
    char16_t c = subPath->charAt(i);
    if (i == subPath->length() || isSeparator(c)) {
      if (!current.empty()) levels.push_back(current);
      current.clear();
    } else {
      // Each UTF-16 unit keeps only its low byte, so level names are stored and compared as those
      // bytes.
      current.push_back(static_cast<char>(c));
    }
  }
  return levels;
}

struct RootName {
  const char* name;
  ORegistry::HKEY root;
};
// Short and long forms map to the same root; ParseRoot matches them exactly and with case, so hklm
// is not a root.
constexpr RootName kRoots[] = {
    {"HKCU", ORegistry::HKEY_CURRENT_USER},   {"HKEY_CURRENT_USER", ORegistry::HKEY_CURRENT_USER},
    {"HKU", ORegistry::HKEY_USERS},           {"HKEY_USERS", ORegistry::HKEY_USERS},
    {"HKLM", ORegistry::HKEY_LOCAL_MACHINE},  {"HKEY_LOCAL_MACHINE", ORegistry::HKEY_LOCAL_MACHINE},
    {"HKCR", ORegistry::HKEY_CLASSES_ROOT},   {"HKEY_CLASSES_ROOT", ORegistry::HKEY_CLASSES_ROOT},
    {"HKCC", ORegistry::HKEY_CURRENT_CONFIG}, {"HKEY_CURRENT_CONFIG", ORegistry::HKEY_CURRENT_CONFIG},
};

// Finds every level below parent; 0 with the key in *id, or the error.
uint32_t walk(ORegistryStore* store, ORegistry::HKEY parent, const std::vector<std::string>& levels, int64_t* id) {
  // The parent is checked first, so an empty level list still fails when the parent is missing
  // instead of handing it back.
  if (uint32_t error = store->keyExists(parent)) return error;
  int64_t current = parent;
  for (const std::string& level : levels) {
    // findKey writes the child's id back into current, so each level is looked up under the one
    // before it; the first missing level stops the walk with the store's code and leaves *id
    // unchanged.
    if (uint32_t error = store->findKey(current, level, &current)) return error;
  }
  *id = current;
  return 0;
}

// A caller that passes no status loses the reason for a failed open and sees only a null store.
std::unique_ptr<ORegistryStore> openStore(OStatus* status = nullptr) {
  OStatus ignored;
  return ORegistryStore::open(status ? status : &ignored);
}

// The failure of a call on a subject: the cause's code and errno, with what
// was being done. It stays a failure even if the cause was none.
OStatus failed(const OStatus& cause, const char* call, const OString* subject) {
  OStatus status = cause.ok() ? OStatus::fromCode(0, "") : cause;
  // The context reads, for example, "registry read Name"; a null subject leaves only the trailing
  // blank.
  status.context = std::string("registry ") + call + " " + (subject ? subject->narrow() : std::string());
  return status;
}
OStatus failed(uint32_t code, const char* call, const OString* subject) {
  return failed(OStatus::fromCode(code, ""), call, subject);
}

// A REG_SZ or REG_EXPAND_SZ value of a key as text; 0 or the Windows code.
uint32_t readText(ORegistryStore* store, int64_t key, const std::string& name, OString* out) {
  uint32_t type = 0;
  std::string data;
  if (uint32_t error = store->queryValue(key, name, &type, &data)) return error;
  // Only the two text types are converted; REG_DWORD and every other type give
  // ERROR_UNSUPPORTED_TYPE instead of their bytes.
  if (type != ORegistry::REG_SZ && type != ORegistry::REG_EXPAND_SZ) return ORegistry::ERROR_UNSUPPORTED_TYPE;
  std::u16string units;
  // Bytes are paired little-endian, so 0x41 0x00 is 'A'; the first NUL unit ends the text, and an
  // odd last byte is dropped.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<uint8_t>(data[i]) | (static_cast<uint8_t>(data[i + 1]) << 8));
    if (c == 0) break;
    units.push_back(c);
  }
  OString text(units.data(), units.size());
  out->assign(&text);
  return 0;
}

// The registry value and text forms of a string: UTF-16LE with its terminating NUL.
std::string encodeString(const OString* value) {
  std::string data;
  uint32_t n = value ? value->length() : 0;
  // Runs to i == n to add the terminating NUL unit, so "Hi" becomes the six bytes 48 00 69 00 00
  // 00, and a null value becomes 00 00.
  for (uint32_t i = 0; i <= n; ++i) {
    char16_t c = i < n ? value->charAt(i) : 0;
    data.push_back(static_cast<char>(c & 0xff));
    data.push_back(static_cast<char>(c >> 8));
  }
  return data;
}

// The root's key path and the value name of a full value path.
bool splitFullPath(const OString* path, ORegistry::HKEY* root, OString* keyPath, OString* valueName, uint32_t access) {
  OString rest;
  *root = ORegistry::ParseRoot(path, &rest, access);
  // ParseRoot leaves what follows the root's separator, and SplitValuePath cuts that at its last
  // separator: HKLM\A\B\V gives key A\B and value V, while HKLM\V, a value directly under the
  // root, is refused.
  return *root != 0 && ORegistry::SplitValuePath(&rest, keyPath, valueName);
}

OStatus writeValue(const OString* path, uint32_t type, const std::string& data) {
  ORegistry::HKEY root;
  OString keyPath, valueName;
  if (!splitFullPath(path, &root, &keyPath, &valueName, ORegistry::KEY_WRITE_64)) {
    return failed(OErrorCodes::ERROR_INVALID_PARAMETER, "write", path);
  }
  OStatus opened;
  auto store = openStore(&opened);
  if (!store) return failed(opened, "write", path);
  int64_t key;
  // createKeys makes any missing level, so writing a value also creates its key path.
  uint32_t error = store->createKeys(root, levelsOf(&keyPath), &key);
  if (error == 0) error = store->setValue(key, valueName.narrow(), type, data);
  return error == 0 ? OStatus::success() : failed(error, "write", path);
}

}  // namespace

ORegistry::ORegistry(const OString* path) {
  OString rest;
  HKEY root = ParseRoot(path, &rest, KEY_READ_64);
  // An unknown root returns before key_ is set here; a root with no levels becomes the key itself
  // without opening the store.
  if (root == 0) return;
  std::vector<std::string> levels = levelsOf(&rest);
  if (levels.empty()) {
    key_ = root;
    return;
  }
  auto store = openStore();
  int64_t id;
  // createKeys makes missing levels even for this read-access handle; when it fails, key_ is not
  // set here.
  if (store && store->createKeys(root, levels, &id) == 0) key_ = id;
}

void ORegistry::Assign(const ORegistry& other) {
  // Self-assignment returns early, before Close runs on the very key that would be copied.
  if (&other == this) return;
  Close();
  access_ = other.access_;
  Attach(other.key_);
}

void ORegistry::Assign(HKEY handle) {
  if (handle == key_) return;
  Close();
  Attach(handle);
}

// HKEY_CURRENT_USER is swapped for the caller's hive id under HKEY_USERS, so Attach never stores
// that constant in key_.
void ORegistry::Attach(HKEY handle) { key_ = handle == HKEY_CURRENT_USER ? OpenUserHive(access_) : handle; }

ORegistry ORegistry::OpenSubKey(const OString* subPath, bool forWriting) const {
  (void)forWriting;  // the store's file permissions are the only access control
  if (key_ == 0) return ORegistry();
  auto store = openStore();
  int64_t id;
  // walk opens only levels that already exist; a missing level gives a closed ORegistry, which
  // SubKeyExists reports as false.
  if (!store || walk(store.get(), key_, levelsOf(subPath), &id) != 0) return ORegistry();
  return ORegistry(id, KEY_READ_64);
}

OStatus ORegistry::CreateSubKey(const OString* subPath, ORegistry* key) const {
  // Starts as ERROR_INVALID_HANDLE, the answer when key_ is 0; otherwise it holds the store's open
  // result and then any error code from createKeys.
  OStatus status = OStatus::fromCode(OErrorCodes::ERROR_INVALID_HANDLE, "");
  int64_t id = 0;
  if (key_ != 0) {
    auto store = openStore(&status);
    if (store) {
      uint32_t error = store->createKeys(key_, levelsOf(subPath), &id);
      if (error != 0) status = OStatus::fromCode(error, "");
    }
  }
  // Close runs on both outcomes, so *key never keeps the key it held before the call.
  key->Close();
  if (status) {
    *key = ORegistry(id, KEY_READ_64);
    return status;
  }
  auto message = OStringUtils::getSystemErrorText(status.code);
  OLOG_FAILURE(nullptr, "Registry CreateSubKey Error: Subkey (%s) and windows error (%s)", subPath, message);
  return failed(status, "create", subPath);
}

bool ORegistry::SubKeyExists(const OString* subPath) const { return OpenSubKey(subPath, false).isOpen(); }

OStatus ORegistry::QueryString(const OString* valueName, OString* out) const {
  if (key_ == 0 || out == nullptr) return failed(OErrorCodes::ERROR_INVALID_HANDLE, "read", valueName);
  OStatus opened;
  auto store = openStore(&opened);
  if (!store) return failed(opened, "read", valueName);
  uint32_t error = readText(store.get(), key_, valueName ? valueName->narrow() : std::string(), out);
  return error == 0 ? OStatus::success() : failed(error, "read", valueName);
}

OStatus ORegistry::SetValue(const OString* valueName, uint32_t type, const void* data, size_t size) const {
  if (key_ == 0) return failed(OErrorCodes::ERROR_INVALID_HANDLE, "write", valueName);
  OStatus opened;
  auto store = openStore(&opened);
  if (!store) return failed(opened, "write", valueName);
  // The bytes are stored as given, with no conversion for the type.
  std::string bytes(static_cast<const char*>(data), size);
  uint32_t error = store->setValue(key_, valueName ? valueName->narrow() : std::string(), type, bytes);
  return error == 0 ? OStatus::success() : failed(error, "write", valueName);
}

std::unique_ptr<ORegistryArray> ORegistry::OpenSubKeys() const {
  auto keys = std::make_unique<ORegistryArray>();
  if (key_ == 0) return keys;
  auto store = openStore();
  std::vector<std::pair<int64_t, std::string>> children;
  // A failed listing gives an empty array, the same answer as a key with no children.
  if (!store || store->listSubKeys(key_, &children) != 0) return keys;
  for (const auto& child : children)
    keys->push_back(std::unique_ptr<ORegistry>(new ORegistry(child.first, KEY_READ_64)));
  return keys;
}

ORegistry::HKEY ORegistry::ParseRoot(const OString* path, OString* rest, uint32_t access) {
  if (path == nullptr) return 0;
  uint32_t end = 0;
  while (end < path->length() && !isSeparator(path->charAt(end))) ++end;
  std::string name = path->substringInto(0, static_cast<int>(end)).narrow();
  if (rest) {
    OString tail = end < path->length()
                       ? path->substringInto(static_cast<int>(end) + 1, static_cast<int>(path->length()))
                       : OString();
    rest->assign(&tail);
  }
  for (const RootName& r : kRoots) {
    // HKEY_CURRENT_USER yields the user's hive id; that id is 0 when no hive can be found or made,
    // which callers treat as no root.
    if (name == r.name) return r.root == HKEY_CURRENT_USER ? OpenUserHive(access) : r.root;
  }
  return 0;
}

bool ORegistry::SplitValuePath(const OString* path, OString* keyPath, OString* valueName) {
  if (path == nullptr) return false;
  int last = -1;
  for (uint32_t i = 0; i < path->length(); ++i) {
    if (isSeparator(path->charAt(i))) last = static_cast<int>(i);
  }
  // A path without any separator cannot be split into a key and a value.
  if (last < 0) return false;
  OString key = path->substringInto(0, last);
  OString value = path->substringInto(last + 1, static_cast<int>(path->length()));
  if (keyPath) keyPath->assign(&key);
  if (valueName) valueName->assign(&value);
  return true;
}

ORegistry::HKEY ORegistry::OpenUserHive(uint32_t access) {
  (void)access;
  uid_t uid = geteuid();
  bool named = false;
  // When Client_SID is set and not empty, it picks the user whose hive is used in place of the
  // effective user.
  const char* env = std::getenv("Client_SID");
  if (env != nullptr && *env != '\0') {
    OString sid(env);
    named = OUserAccount::parseUserId(&sid, &uid);
    // Whoever set it meant another user: the caller's own hive would be the wrong one.
    if (!named) {
      OLOG_FAILURE(nullptr, "Client_SID [%s] is not a user id", &sid);
      return 0;
    }
  }
  auto userId = OUserAccount::userIdFor(uid);
  auto store = openStore();
  if (!store) return 0;
  int64_t hive;
  // A hive that already exists is returned for any uid, named or not.
  if (store->findKey(HKEY_USERS, userId->narrow(), &hive) == 0) return hive;
  // A hive exists for the caller and for every account of this machine; not for a stranger's id.
  if (named && uid != 0 && uid != geteuid() && !OUserAccount::fromUid(uid)) return 0;
  return store->createKeys(HKEY_USERS, {userId->narrow()}, &hive) == 0 ? hive : 0;
}

OStatus ORegistry::OpenPath(const OString* path, ORegistry* key) {
  key->Close();
  OString rest;
  HKEY root = ParseRoot(path, &rest, KEY_WRITE_64);
  if (root == 0) return failed(OErrorCodes::ERROR_INVALID_PARAMETER, "create", path);
  // The rest is made as a sub-key path under the root, so OpenPath creates any missing keys.
  OStatus status = ORegistry(root, KEY_READ_64).CreateSubKey(&rest, key);
  return status ? status : failed(status, "create", path);
}

OStatus ORegistry::ReadString(const OString* path, OString* out) {
  HKEY root;
  OString keyPath, valueName;
  if (!splitFullPath(path, &root, &keyPath, &valueName, KEY_READ_64) || out == nullptr) {
    return failed(OErrorCodes::ERROR_INVALID_PARAMETER, "read", path);
  }
  OStatus opened;
  auto store = openStore(&opened);
  if (!store) return failed(opened, "read", path);
  // A missing key reads as a missing value; only the store's own failures differ.
  int64_t key;
  uint32_t error = walk(store.get(), root, levelsOf(&keyPath), &key);
  if (error == 0) error = readText(store.get(), key, valueName.narrow(), out);
  return error == 0 ? OStatus::success() : failed(error, "read", path);
}

OStatus ORegistry::WriteString(const OString* path, const OString* value) {
  return writeValue(path, REG_SZ, encodeString(value));
}

OStatus ORegistry::WriteDword(const OString* path, uint32_t value) {
  std::string data;
  // Little-endian bytes: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return writeValue(path, REG_DWORD, data);
}

OStatus ORegistry::DeleteKey(const OString* path, OString* errorText) {
  auto refuse = [&](const char* text) {
    if (errorText) errorText->assignNarrow(text);
    return failed(OErrorCodes::ERROR_INVALID_PARAMETER, "delete", path);
  };
  if (path == nullptr || path->isEmpty()) return refuse("The registry path is empty");
  OString rest;
  HKEY root = ParseRoot(path, &rest, KEY_READ_64);
  if (root == 0) return refuse("The registry root is NULL");
  OStatus status;
  auto store = openStore(&status);
  int64_t id = 0;
  if (store) {
    std::vector<std::string> levels = levelsOf(&rest);
    // A path that names only a root is refused with ERROR_ACCESS_DENIED, so a whole root cannot be
    // deleted here; otherwise every level must already exist.
    uint32_t error = levels.empty() ? OErrorCodes::ERROR_ACCESS_DENIED : walk(store.get(), root, levels, &id);
    if (error == 0) error = store->deleteKey(id);
    if (error == 0) return OStatus::success();
    status = OStatus::fromCode(error, "");
  }
  // errorText gets the system's text for the code; when there is none, errorText is left as it was
  // and the code is logged instead.
  if (errorText) {
    auto message = OStringUtils::getSystemErrorText(status.code);
    if (message) {
      errorText->assign(message.get());
    } else {
      OLOG_FAILURE(nullptr, "FormatMessage failed with error code: %d", status.code);
    }
  }
  return failed(status, "delete", path);
}
