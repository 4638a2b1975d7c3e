// ORegistry: the registry, kept in a SQLite store (see ORegistryStore). A key
// object holds one key; static operations take whole paths: a root name
// ("HKLM", "HKEY_LOCAL_MACHINE", "HKCU", ...), key levels and, for values, the
// value name after the last separator ('\' and '/' alike). HKCU is the user
// hive HKEY_USERS\<user id>: the one named by the environment variable
// "Client_SID" when it is set (a value that is not a user id fails), else the
// caller's own. Reads, writes, deletes and key creation answer an OStatus: the
// Windows code the system's texts print, the errno behind it when there is
// one, and the call with its subject ("registry write HKLM\Software\Maker\Value").
#ifndef TOV_PLATFORMLIB_OREGISTRY_H
#define TOV_PLATFORMLIB_OREGISTRY_H

#include <cstdint>
#include <memory>
#include <vector>

#include "corelib/ostring.h"
#include "platformlib/ostatus.h"

class ORegistry;
using ORegistryArray = std::vector<std::unique_ptr<ORegistry>>;

class ORegistry {
 public:
  using HKEY = int64_t;  // a key of the store; 0 = none
  static constexpr HKEY HKEY_CLASSES_ROOT = 1;
  static constexpr HKEY HKEY_LOCAL_MACHINE = 2;
  static constexpr HKEY HKEY_USERS = 3;
  static constexpr HKEY HKEY_CURRENT_CONFIG = 4;
  // Stands for the user hive until it is resolved.
  static constexpr HKEY HKEY_CURRENT_USER = -1;

  static constexpr uint32_t KEY_READ_64 = 0x20119;
  static constexpr uint32_t KEY_WRITE_64 = 0x2011F;
  static constexpr uint32_t USER_HIVE_ACCESS = 0x20006;

  static constexpr uint32_t REG_SZ = 1;
  static constexpr uint32_t REG_EXPAND_SZ = 2;
  static constexpr uint32_t REG_DWORD = 4;

  // A read of a value that is there but not text.
  static constexpr uint32_t ERROR_UNSUPPORTED_TYPE = 1630;

  ORegistry() = default;
  // Opens or creates the key of the path (the root itself without a rest).
  explicit ORegistry(const OString* path);
  ORegistry(const ORegistry& other) { Assign(other); }
  ORegistry& operator=(const ORegistry& other) {
    Assign(other);
    return *this;
  }
  ~ORegistry() { Close(); }

  void Close() { key_ = 0; }
  void Assign(const ORegistry& other);
  void Assign(HKEY handle);
  // HKEY_CURRENT_USER becomes the user hive; anything else is kept as it is.
  void Attach(HKEY handle);
  HKEY handle() const { return key_; }
  bool isOpen() const { return key_ != 0; }

  ORegistry OpenSubKey(const OString* subPath, bool forWriting) const;
  // Creates all missing levels and opens the last in *key; on failure logs,
  // and *key holds no key.
  OStatus CreateSubKey(const OString* subPath, ORegistry* key) const;
  bool SubKeyExists(const OString* subPath) const;
  // A REG_SZ or REG_EXPAND_SZ value (not expanded); *out changes only on
  // success. A value that is not there fails with ERROR_FILE_NOT_FOUND, a
  // store that cannot be read with the store's code.
  OStatus QueryString(const OString* valueName, OString* out) const;
  // Sets a value of any type from its bytes.
  OStatus SetValue(const OString* valueName, uint32_t type, const void* data, size_t size) const;
  // Every direct subkey, by name; never null.
  std::unique_ptr<ORegistryArray> OpenSubKeys() const;

  // The root of a path and the text after its first separator; 0 for an unknown root.
  static HKEY ParseRoot(const OString* path, OString* rest, uint32_t access);
  // Splits at the last separator; false when there is none.
  static bool SplitValuePath(const OString* path, OString* keyPath, OString* valueName);
  // The user hive; 0 when Client_SID is not a user id or names a user whose hive cannot be had.
  static HKEY OpenUserHive(uint32_t access);
  // Opens the path level by level into *key, creating missing levels.
  static OStatus OpenPath(const OString* path, ORegistry* key);
  // A missing key or value fails with ERROR_FILE_NOT_FOUND, as QueryString.
  static OStatus ReadString(const OString* path, OString* out);
  static OStatus WriteString(const OString* path, const OString* value);
  static OStatus WriteDword(const OString* path, uint32_t value);
  // Deletes one key without subkeys; the system's message also in *errorText on failure.
  static OStatus DeleteKey(const OString* path, OString* errorText);

 private:
  explicit ORegistry(HKEY key, uint32_t access) : key_(key), access_(access) {}
  HKEY key_ = 0;
  uint32_t access_ = KEY_READ_64;
};

#endif  // TOV_PLATFORMLIB_OREGISTRY_H
