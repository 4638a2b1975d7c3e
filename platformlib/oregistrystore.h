// ORegistryStore: the SQLite file behind ORegistry
// ($TOV_ROOT/var/lib/tov-platform/registry.db, mode 0600). Keys form a tree
// of rows; key and value names compare without regard to ASCII case and keep
// their case. Every operation on keys and values answers a Windows error code
// (0 = success).
// The file is in WAL mode and only a new file is written on open, so reads
// go on while another process writes.
#ifndef TOV_PLATFORMLIB_OREGISTRYSTORE_H
#define TOV_PLATFORMLIB_OREGISTRYSTORE_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platformlib/ostatus.h"

struct sqlite3;

class ORegistryStore {
 public:
  static constexpr uint32_t ERROR_KEY_DELETED = 1018;
  static constexpr uint32_t ERROR_BADDB = 1009;

  // Ids of the predefined roots; a key id is never 0.
  static constexpr int64_t CLASSES_ROOT = 1;
  static constexpr int64_t LOCAL_MACHINE = 2;
  static constexpr int64_t USERS = 3;
  static constexpr int64_t CURRENT_CONFIG = 4;

  // Null with the cause (its errno when the file cannot be opened) on failure.
  static std::unique_ptr<ORegistryStore> open(OStatus* status);
  static std::string path();
  ~ORegistryStore();

  // The child of parent with that name.
  uint32_t findKey(int64_t parent, const std::string& name, int64_t* id);
  // Finds every level of names below parent, creating those that are missing.
  uint32_t createKeys(int64_t parent, const std::vector<std::string>& names, int64_t* id);
  uint32_t keyExists(int64_t id);
  // Fails with access denied while the key has subkeys, and for a root.
  uint32_t deleteKey(int64_t id);
  uint32_t listSubKeys(int64_t id, std::vector<std::pair<int64_t, std::string>>* children);

  uint32_t setValue(int64_t key, const std::string& name, uint32_t type, const std::string& data);
  uint32_t queryValue(int64_t key, const std::string& name, uint32_t* type, std::string* data);

 private:
  explicit ORegistryStore(sqlite3* db) : db_(db) {}
  uint32_t findOrCreate(int64_t parent, const std::string& name, int64_t* id);
  sqlite3* db_;
};

#endif  // TOV_PLATFORMLIB_OREGISTRYSTORE_H
