// GlobalConfig: the settings shared by the service and the launcher, read
// from global.cfg in the config folder. Filled once at start-up before any
// reader runs, read-only afterwards.
#ifndef TOV_TOVEXE_GLOBALCONFIG_H
#define TOV_TOVEXE_GLOBALCONFIG_H

#include <cstdint>
#include <memory>
#include <vector>

#include "corelib/ostring.h"

inline constexpr OString CONFIG_FILE_NAME{u"/global.cfg"};
inline constexpr OString CONFIG_KEY_PORTSLIST{u"portslist"};
inline constexpr OString CONFIG_KEY_GLOBALPING{u"globalping"};
inline constexpr OString CONFIG_KEY_BINDLOCK{u"bindlock"};
inline constexpr OString CONFIG_KEY_CORS_ORIGIN{u"cors_origin"};

struct GlobalConfig {
  std::vector<int32_t> ports;
  OString globalPing;
  bool loopbackOnly = true;
  OString corsOrigin{u"*"};

  // The process's settings.
  static GlobalConfig& instance();
  // Back to the built-in values (tests, and a process that reads twice).
  void reset();
};

// Reads global.cfg; true when it exists and parses.
bool loadGlobalConfig();
// Writes global.cfg whole (through a temporary file, so no reader sees half of it).
bool saveGlobalConfig();
// Reads global.cfg, or writes the defaults (ports 2080, 2081, 2082) when it is missing or unreadable.
void initGlobalConfig();
// "http://127.0.0.1:<port>" of the first port whose GET /system/status answers
// 200 from a listener of root or of this process's account (the service runs as
// root; an administrator-mode instance as whoever started it); null when none.
// A port another account listens on is never asked: pages' tokens would go to it.
std::unique_ptr<OString> findRunningServer();

// Who listens on a port for the loopback.
enum class PortHolder {
  kNobody,
  kTrusted,  // root or this process's account
  kForeign,  // another account: its uid goes to *foreignUid
  kUnknown,  // the kernel could not be asked
};
PortHolder portHolder(int32_t port, uint32_t* foreignUid);
// Ports outside 1-65535 (an empty or unreadable piece of the list) are never used.
bool isUsablePort(int32_t port);

#endif  // TOV_TOVEXE_GLOBALCONFIG_H
