#include "platformlib/ofilemanager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "corelib/ologger.h"

bool OFileManager::createFolders(const OString* path) {
  if (path == nullptr || path->length() < 2 || path->charAt(0) != u'/') return false;
  std::string p = path->narrow();
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] == '/') mkdir(p.substr(0, i).c_str(), 0755);
  }
  if (p.back() != '/') mkdir(p.c_str(), 0755);
  return true;
}

bool OFileManager::doesFolderExist(const OString* path) {
  if (path == nullptr || path->isEmpty()) return false;
  struct stat st;
  if (stat(path->narrow().c_str(), &st) != 0) {
    int err = errno;
    if (err != ENOENT && err != ENOTDIR) {
      OLOG(nullptr, "DoesFolderExist INVALID_FILE_ATTRIBUTES and GetLastError returned %I for %s", err, path);
    }
    return false;
  }
  return S_ISDIR(st.st_mode);
}

bool OFileManager::doesFileExist(const OString* path) {
  if (path == nullptr || path->isEmpty()) return false;
  struct stat st;
  return lstat(path->narrow().c_str(), &st) == 0;
}

bool OFileManager::deleteFile(const OString* path) {
  if (path == nullptr || path->isEmpty()) return false;
  return unlink(path->narrow().c_str()) == 0;
}

bool OFileManager::matchesPattern(const OString& name, const OString& pattern) {
  // Iterative wildcard match with one backtrack point for the last '*'.
  uint32_t n = 0, p = 0, starP = UINT32_MAX, starN = 0;
  while (n < name.length()) {
    char16_t pc = pattern.charAt(p);
    if (p < pattern.length() && (pc == u'?' || pc == name.charAt(n))) {
      ++n;
      ++p;
    } else if (p < pattern.length() && pc == u'*') {
      starP = p++;
      starN = n;
    } else if (starP != UINT32_MAX) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.length() && pattern.charAt(p) == u'*') ++p;
  return p == pattern.length();
}

std::unique_ptr<OStringArray> OFileManager::listFiles(const OString* folder, const OString* pattern) {
  if (folder == nullptr || !doesFolderExist(folder)) return nullptr;
  auto names = std::make_unique<OStringArray>();
  DIR* dir = opendir(folder->narrow().c_str());
  if (dir == nullptr) return names;
  while (names->size() < 1000) {
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    OString name(entry->d_name);
    if (pattern == nullptr || matchesPattern(name, *pattern)) names->push_back(std::make_unique<OString>(name));
  }
  closedir(dir);
  return names;
}
