#include "platformlib/ouseraccount.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platformlib/odescriptorwait.h"

namespace {

std::unique_ptr<OUserAccount> fromPasswd(const struct passwd* pw) {
  auto account = std::make_unique<OUserAccount>();
  account->uid = pw->pw_uid;
  account->gid = pw->pw_gid;
  account->name = pw->pw_name ? pw->pw_name : "";
  account->home = pw->pw_dir ? pw->pw_dir : "";
  return account;
}

// Calls the reentrant passwd lookup with a buffer that grows as needed.
template <typename Lookup>
std::unique_ptr<OUserAccount> lookup(Lookup call, OStatus* failure, const char* what) {
  std::vector<char> buffer(1024);
  int notFound = 0;
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = call(&pw, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (rc != 0 && failure != nullptr) *failure = OStatus::fromErrno(rc, what);
    if (rc != 0) return nullptr;
    if (found != nullptr) return fromPasswd(found);
    // "No such account" may be a shortage in disguise: when the passwd file
    // cannot be opened for want of a descriptor the next source (one that
    // knows only a few accounts, such as the systemd module) answers alone.
    OStatus shortage = ODescriptorWait::probe();
    if (!shortage) {
      if (failure != nullptr) *failure = OStatus::fromErrno(shortage.err, what);
      return nullptr;
    }
    if (++notFound == 2) return nullptr;
    // A descriptor may have come free between the look-up and the probe: ask once more.
  }
}

// Reads a small file owned by the user or root, never through a link.
bool readUserFile(const std::string& path, uid_t owner, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == owner || st.st_uid == 0) && st.st_size < 64 * 1024;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    ssize_t n = ::read(fd, out->data(), out->size());
    ok = n >= 0;
    out->resize(ok ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::unique_ptr<OUserAccount> OUserAccount::fromUid(uid_t uid, OStatus* failure) {
  return lookup([uid](struct passwd* pw, char* buf, size_t size,
                      struct passwd** found) { return getpwuid_r(uid, pw, buf, size, found); },
                failure, "account look-up");
}

std::unique_ptr<OUserAccount> OUserAccount::fromName(const std::string& name, OStatus* failure) {
  if (name.empty()) return nullptr;
  return lookup([&name](struct passwd* pw, char* buf, size_t size,
                        struct passwd** found) { return getpwnam_r(name.c_str(), pw, buf, size, found); },
                failure, "account look-up");
}

std::unique_ptr<OUserAccount> OUserAccount::current() { return fromUid(geteuid()); }

std::unique_ptr<OString> OUserAccount::userIdFor(uid_t uid) {
  if (uid == 0) return std::make_unique<OString>("S-1-5-18");
  return OString::format("S-1-22-1-%l", static_cast<uint64_t>(uid));
}

bool OUserAccount::parseUserId(const OString* text, uid_t* uid) {
  if (text == nullptr) return false;
  std::string s = text->narrow();
  if (s == "S-1-5-18") {
    if (uid) *uid = 0;
    return true;
  }
  static const std::string prefix = "S-1-22-1-";
  if (s.size() <= prefix.size() || s.size() > prefix.size() + 10 || s.compare(0, prefix.size(), prefix) != 0) {
    return false;
  }
  uint64_t value = 0;
  for (size_t i = prefix.size(); i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  // No leading zeros and no root: root has its own form.
  if ((s[prefix.size()] == '0') || value == 0 || value >= UINT32_MAX) return false;
  if (uid) *uid = static_cast<uid_t>(value);
  return true;
}

std::vector<gid_t> OUserAccount::groups() const {
  int count = 32;
  std::vector<gid_t> list(static_cast<size_t>(count));
  while (getgrouplist(name.c_str(), gid, list.data(), &count) < 0) {
    if (count <= static_cast<int>(list.size())) count = static_cast<int>(list.size()) * 2;
    list.resize(static_cast<size_t>(count));
  }
  list.resize(static_cast<size_t>(count));
  return list;
}

std::string OUserAccount::userDirectory(const char* kind, const char* fallback) const {
  std::string result = home + "/" + fallback;
  std::string text;
  if (home.empty() || !readUserFile(home + "/.config/user-dirs.dirs", uid, &text)) return result;
  std::string key = std::string("XDG_") + kind + "_DIR=";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // The format allows only "$HOME/..." or an absolute path.
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/')) {
      result = home + value.substr(5);
    } else if (!value.empty() && value[0] == '/') {
      result = value;
    }
  }
  return result;
}
