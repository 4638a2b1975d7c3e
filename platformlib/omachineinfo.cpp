/*
 * Answers questions about the host from uname, sysconf, the scheduler's affinity, the password
 * database, getifaddrs and os-release; each call asks the system afresh and gives a neutral value
 * on failure.
 */
#include "platformlib/omachineinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

std::string osReleaseValue(const char* key) {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    std::string line;
    std::string prefix = std::string(key) + "=";
    while (std::getline(in, line)) {
      if (line.rfind(prefix, 0) != 0) continue;
      std::string value = line.substr(prefix.size());
      // Only a matching pair of quotes is stripped: PRETTY_NAME="Foo 1" gives Foo 1, while an
      // unmatched quote is kept.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return "";
}

}  // namespace

bool OMachineInfo::osVersion(OsVersion* out) {
  struct utsname u;
  if (out == nullptr || uname(&u) != 0) return false;
  out->release = u.release;
  // A release such as 6.1.0 gives major 6 and minor 1; when only a major number parses, minor
  // keeps the value it had, and no number at all fails.
  if (std::sscanf(u.release, "%d.%d", &out->major, &out->minor) < 1) return false;
  out->prettyName = osReleaseValue("PRETTY_NAME");
  return true;
}

uint16_t OMachineInfo::processorArchitecture() {
  struct utsname u;
  if (uname(&u) != 0) return 0xFFFF;
  std::string m = u.machine;
  if (m == "x86_64" || m == "amd64") return 9;
  if (m == "aarch64" || m == "arm64") return 12;
  if (m.rfind("arm", 0) == 0) return 5;
  if (m == "ia64") return 6;
  // Matches names like i386 or i686: four characters, an i first, then 86.
  if (m.size() == 4 && m[0] == 'i' && m.substr(2) == "86") return 0;
  return 0xFFFF;
}

uint32_t OMachineInfo::processorCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

uint64_t OMachineInfo::activeProcessorMask() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // On failure the mask is 0, and processors numbered 64 or higher never appear in it.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  uint64_t mask = 0;
  for (int i = 0; i < 64; ++i) {
    if (CPU_ISSET(i, &set)) mask |= UINT64_C(1) << i;
  }
  return mask;
}

bool OMachineInfo::isOs64Bit() {
  struct utsname u;
  if (uname(&u) != 0) return sizeof(void*) == 8;
  std::string m = u.machine;
  return m == "x86_64" || m == "aarch64" || m == "ppc64le" || m == "s390x" || m == "riscv64" ||
         m.find("64") != std::string::npos;
}

std::string OMachineInfo::accountName(uint32_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[4096];
  // A missing entry, or one too large for the 4096-byte buffer, yields an empty name.
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return "";
  return pw.pw_name;
}

std::vector<std::string> OMachineInfo::interfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Entries without an address, and families other than IPv4 and IPv6, are skipped.
    if (a->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {0};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      out.emplace_back(text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
      out.push_back(std::string("[") + text + "]");
    }
  }
  freeifaddrs(list);
  return out;
}

std::string OMachineInfo::hostName() {
  char name[256] = {0};
  // One byte is held back and the buffer zeroed, so even a truncated name still ends in a NUL.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}
