/*
 * Answers system questions for the rest of the program: time stamps, version-block values,
 * code-signature checks, a device id and the interactive user. The device id is read from the
 * registry, or derived from machine-id by an HMAC and stored back. The interactive user comes from
 * the active seat0 session, else from utmp. A look-up that fails for a passing cause reports it
 * through an OStatus instead of reading as nobody, and waitForInteractiveUser retries through
 * ODescriptorWait.
 */
#include "platformlib/osystem.h"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "corelib/ologger.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/oplatformpaths.h"
#include "platformlib/oerrorcodes.h"
#include "platformlib/oplatformsettings.h"
#include "platformlib/oregistry.h"
#include "platformlib/oversionblock.h"

namespace {

constexpr char16_t kMachineGuidPath[] = u"HKLM\\Software\\Microsoft\\Cryptography\\MachineGuid";
// Indexed by getVersionInfo's kind, so the order must follow the constants PRODUCT_NAME (0)
// through SUPPORT_FLAGS (3).
constexpr const char* kVersionNames[] = {"ProductName", "FileDescription", "ProductVersion", "SupportFlags"};

// Keys the hash of machine-id to this product, so the raw id never leaves the machine
// and other programs' ids derived from it cannot be linked to ours.
constexpr uint8_t kDeviceIdKey[16] = {0x6b, 0x3e, 0x91, 0x0c, 0xd4, 0x57, 0x4a, 0x2f,
                                      0xa8, 0x1d, 0x73, 0xe6, 0x05, 0xbc, 0x48, 0x9a};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only the first line counts, and it must be exactly 32 hex digits. Each pair becomes a byte, e.g.
// "3f" gives 3 * 16 + 15 = 63. Any other length or a non-hex digit returns false.
bool readMachineId(uint8_t id[16]) {
  std::ifstream in(OPlatformPaths::root() + "/etc/machine-id");
  std::string text;
  if (!std::getline(in, text) || text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    int high = hexValue(text[2 * i]);
    int low = hexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    id[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return true;
}

// The id bytes go through HMAC-SHA256 under kDeviceIdKey, and only the first 16 digest bytes are
// kept, so one machine-id always gives the same GUID.
std::unique_ptr<OString> deviceGuidFromMachineId() {
  uint8_t id[16];
  if (!readMachineId(id)) return nullptr;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), kDeviceIdKey, sizeof kDeviceIdKey, id, sizeof id, digest, &length) == nullptr) return nullptr;
  // A version 4, variant 1 GUID, as the system's own machine GUID is.
  digest[6] = static_cast<uint8_t>((digest[6] & 0x0f) | 0x40);
  // Byte 6 keeps its low nibble under a high nibble of 4, and byte 8 keeps its low six bits under
  // the bits 10: 0xd7 becomes 0x47, 0xff becomes 0xbf.
  digest[8] = static_cast<uint8_t>((digest[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string guid;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 lower-case hex digits,
    // 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) guid.push_back('-');
    guid.push_back(hex[digest[i] >> 4]);
    guid.push_back(hex[digest[i] & 0x0f]);
  }
  return std::make_unique<OString>(std::string_view(guid));
}

// Keeps a failure that answers nothing (a want of descriptors or memory): it must not read as nobody.
void keepPassing(int err, const char* what, OStatus* failure) {
  // A cause that is not passing is dropped, so the caller treats it as finding nobody.
  OStatus status = OStatus::fromErrno(err, what);
  if (status.isPassing()) *failure = status;
}

// Asks sd-login for seat0's active session and its uid. Only a session of class "user" yields an
// account, with the session's display when it has one. The strings sd-login returns are freed
// here.
std::unique_ptr<OUserAccount> activeSeatUser(OStatus* failure) {
  char* session = nullptr;
  uid_t uid = 0;
  int rc = sd_seat_get_active("seat0", &session, &uid);
  if (rc < 0) keepPassing(-rc, "seat look-up", failure);
  if (rc < 0 || session == nullptr) return nullptr;
  std::unique_ptr<OUserAccount> account;
  char* sessionClass = nullptr;
  // A greeter's session is nobody's.
  rc = sd_session_get_class(session, &sessionClass);
  if (rc < 0) keepPassing(-rc, "session look-up", failure);
  if (rc >= 0 && strcmp(sessionClass, "user") == 0) {
    OLOG_AT(nullptr, "OSystem::getInteractiveSessionId", "Session %s is currently active", session);
    OStatus why;
    account = OUserAccount::fromUid(uid, &why);
    // A uid with no account reads as nobody, unless the cause is passing.
    if (!account && why.isPassing()) *failure = why;
    char* display = nullptr;
    if (account && sd_session_get_display(session, &display) >= 0 && display) account->display = display;
    free(display);
  }
  free(sessionClass);
  free(session);
  return account;
}

// The last live login on a virtual console or a local X display.
std::unique_ptr<OUserAccount> consoleUser(OStatus* failure) {
  int fd = ::open((OPlatformPaths::root() + "/run/utmp").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) keepPassing(errno, "utmp", failure);
  if (fd < 0) return nullptr;
  std::string user, display;
  struct utmpx entry;
  // Whole records are read in file order until a short read. Each live console login overwrites
  // user and display, so the last one wins.
  while (::read(fd, &entry, sizeof entry) == static_cast<ssize_t>(sizeof entry)) {
    if (entry.ut_type != USER_PROCESS || entry.ut_pid <= 0) continue;
    std::string line(entry.ut_line, strnlen(entry.ut_line, sizeof entry.ut_line));
    // Lines named tty... and X displays named :N count as the console; others such as pts/0 do
    // not.
    bool console = line.compare(0, 3, "tty") == 0 || (!line.empty() && line[0] == ':');
    // kill with signal 0 only probes the pid. EPERM means the process exists under another user,
    // so the login still counts as live.
    if (!console || (kill(entry.ut_pid, 0) != 0 && errno != EPERM)) continue;
    user.assign(entry.ut_user, strnlen(entry.ut_user, sizeof entry.ut_user));
    display = line[0] == ':' ? line : std::string();
  }
  ::close(fd);
  OStatus why;
  auto account = OUserAccount::fromName(user, &why);
  if (!account && why.isPassing()) *failure = why;
  if (account) account->display = display;
  return account;
}

}  // namespace

std::unique_ptr<OString> OSystem::getTimestamp() { return OLogger::timeStamp(static_cast<int64_t>(time(nullptr))); }

// Adds the zone's offset in seconds, e.g. 7200 at UTC+2. If localtime_r fails, the plain UTC
// seconds are returned.
uint64_t OSystem::getLocalFileTime() {
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return static_cast<uint64_t>(now);
  return static_cast<uint64_t>(now + local.tm_gmtoff);
}

std::unique_ptr<OString> OSystem::getExecutableFromCommandLine(const OString* commandLine) {
  if (commandLine == nullptr) return nullptr;
  for (const OString& extension : {OString(u".exe"), OString(u".ifn")}) {
    int at = commandLine->indexOf(&extension);
    // ".exe" is tried before ".ifn", and a match must lie past position 0: "C:\a.exe -x" matches
    // at 4 and gives the first 4 + 4 = 8 units, "C:\a.exe".
    if (at > 0) return commandLine->substring(0, at + static_cast<int>(extension.length()));
  }
  return nullptr;
}

std::unique_ptr<OString> OSystem::getSignerName(const OString* path) {
  if (path == nullptr || path->isEmpty()) return nullptr;
  auto file = OSignedFile::open(path->narrow(), nullptr);
  if (!file) return nullptr;
  return std::make_unique<OString>(std::string_view(file->signerName()));
}

// The verified signer of the program in the command line is compared, ignoring case, with the
// publisher from the platform settings, and an empty signer never matches. Returning the open file
// lets the caller start that same file.
std::unique_ptr<OSignedFile> OSystem::openSignedByPublisher(const OString* commandLine) {
  auto executable = getExecutableFromCommandLine(commandLine);
  if (!executable) return nullptr;
  auto file = OSignedFile::open(executable->narrow(), nullptr);
  if (!file) return nullptr;
  OString signer(std::string_view(file->signerName()));
  auto expected = OPlatformSettings::load()->expectedPublisher();
  if (signer.isEmpty() || !signer.equalsIgnoreCase(expected.get())) {
    OLOG_FAILURE(nullptr, "%s is signed by [%s], not by [%s]", executable, &signer, expected);
    return nullptr;
  }
  return file;
}

bool OSystem::isSignedByPublisher(const OString* commandLine) { return openSignedByPublisher(commandLine) != nullptr; }

std::unique_ptr<OString> OSystem::getVersionInfo(const OString* path, int kind) {
  // Kinds outside 0 to 3 return null before any file is touched, which keeps the kVersionNames
  // index in range.
  if (kind < PRODUCT_NAME || kind > SUPPORT_FLAGS) return nullptr;
  std::unique_ptr<OString> own;
  if (path == nullptr) {
    // own holds this program's path so that path stays valid until the end.
    own = OFileManager::getExecutablePath();
    if (!own) return nullptr;
    path = own.get();
  }
  auto block = OVersionBlock::read(path->narrow());
  if (!block) return nullptr;
  std::string value = block->value(kVersionNames[kind]);
  if (value.empty()) return nullptr;
  return std::make_unique<OString>(std::string_view(value));
}

// A stored value wins. Only when it cannot be read is a GUID derived from machine-id and written
// back.
std::unique_ptr<OString> OSystem::getUniqueDeviceID() {
  OString path(kMachineGuidPath);
  OString value;
  OStatus read = ORegistry::ReadString(&path, &value);
  if (read) {
    OLOG(nullptr, "Read HKLM\\Software\\Microsoft\\Cryptography\\MachineGuid %s", &value);
    return OString::clone(&value);
  }
  OLOG(nullptr, "Failed HKLM\\Software\\Microsoft\\Cryptography\\MachineGuid");
  // Not stored yet is the usual case; a store that cannot be read is worth its cause.
  if (read.code != OErrorCodes::ERROR_FILE_NOT_FOUND)
    OLOG_FAILURE(nullptr, "Registry failure: %s", read.message().c_str());
  auto guid = deviceGuidFromMachineId();
  if (!guid) {
    OLOG_FAILURE(nullptr, "Failed to generate MachineGuid as no valid machine id was found");
    return nullptr;
  }
  // The value is derived, so a failed write only means it is derived again next time.
  if (OStatus written = ORegistry::WriteString(&path, guid.get()); !written) {
    OLOG_FAILURE(nullptr, "Unable to store MachineGuid: %s", written.message().c_str());
  }
  OLOG(nullptr, "Created MachineGuid %s", guid);
  return guid;
}

std::unique_ptr<OUserAccount> OSystem::getUserHandleForInteractiveSession(OStatus* failure) {
  OStatus why;
  std::unique_ptr<OUserAccount> account;
  // The test hook counts only under a test root, never on a real machine.
  const char* named = OPlatformPaths::isTestRoot() ? std::getenv("TOV_INTERACTIVE_USER") : nullptr;
  if (named != nullptr) {
    // An empty name means nobody: null, with failure left as it was.
    if (*named == '\0') return nullptr;
    account = OUserAccount::fromName(named, &why);
    if (account) {
      const char* display = std::getenv("DISPLAY");
      account->display = display ? display : "";
      return account;
    }
    // A cause that is not passing is logged and reads as nobody; a passing one falls through to be
    // reported.
    if (!why.isPassing()) {
      OLOG_FAILURE(nullptr, "Failed to query user token error [%d]", 1008);
      return nullptr;
    }
  } else {
    account = activeSeatUser(&why);
    // The seat's answer stands: a console login is asked only when the seat has nobody.
    if (!account && why.ok()) account = consoleUser(&why);
    // ok() covers both an account and nobody; only a passing cause goes on to be reported.
    if (why.ok()) return account;
  }
  // With no failure slot, the cause is logged instead, so it is never lost.
  if (failure != nullptr) {
    *failure = why;
  } else {
    OLOG_FAILURE(nullptr, "The interactive user could not be looked up: %s", OString(std::string_view(why.message())));
  }
  return nullptr;
}

std::unique_ptr<OUserAccount> OSystem::waitForInteractiveUser(int64_t waitMs, OStatus* failure) {
  std::unique_ptr<OUserAccount> account;
  // Each attempt runs the full look-up and hands its cause to retry, bounded by within(waitMs).
  // account keeps the last attempt's result.
  OStatus found = ODescriptorWait::retry(
      [&] {
        OStatus why;
        account = getUserHandleForInteractiveSession(&why);
        return why;
      },
      ODescriptorWait::within(waitMs), OString(u"interactive user look-up"));
  if (!found && failure != nullptr) *failure = found;
  return account;
}

std::unique_ptr<OSid> OSystem::getUserSIDForInteractiveSession(OStatus* failure) {
  auto account = waitForInteractiveUser(kUserLookupWaitMs, failure);
  if (!account) return nullptr;
  auto sid = std::make_unique<OSid>();
  sid->uid = account->uid;
  return sid;
}

// Reads the effective uid, the second field of the Uid: line in /proc/<pid>/status:
// "Uid:\t1000\t0\t0\t0" gives 0. A missing file or line gives null.
std::unique_ptr<OSid> OSystem::getProcessUserSID(pid_t pid) {
  auto sid = std::make_unique<OSid>();
  // A pid of 0 or this process's own pid skips /proc and uses geteuid.
  if (pid == 0 || pid == getpid()) {
    sid->uid = geteuid();
    return sid;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 4, "Uid:") != 0) continue;
    std::istringstream fields(line.substr(4));
    unsigned long real = 0, effective = 0;
    if (!(fields >> real >> effective)) return nullptr;
    sid->uid = static_cast<uid_t>(effective);
    return sid;
  }
  return nullptr;
}

std::unique_ptr<OString> OSystem::convertSIDtoString(const OSid* sid) {
  // A null sid is logged and returns null; otherwise OUserAccount turns the uid into its string.
  if (sid == nullptr) {
    OLOG_FAILURE(nullptr, "Error converting SID to String [%d]", 87);
    return nullptr;
  }
  return OUserAccount::userIdFor(sid->uid);
}

void OSystem::releaseFreeMemory() { ::malloc_trim(0); }

void OSystem::limitAllocatorArenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }
