// Machine information for the channel pages, and the user id that keys games.
#ifndef TOV_TOVEXE_MACHINEINFO_H
#define TOV_TOVEXE_MACHINEINFO_H

#include <memory>

#include "corelib/ostring.h"
#include "formatlib/ojson.h"
#include "platformlib/ostatus.h"

inline constexpr OString ARCH_X86{u"x86"};
inline constexpr OString ARCH_IA64{u"IA64"};
inline constexpr OString ARCH_ARM{u"ARM"};
inline constexpr OString ARCH_X64{u"x64"};
inline constexpr OString ARCH_UNKNOWN{u"Unknown"};
inline constexpr OString ARCH_INVALID{u"Invalid"};

namespace Tovhost {

std::unique_ptr<OJSon> getSystemInfo();
std::unique_ptr<OJSon> getOsInfo();
std::unique_ptr<OJSon> getOsUserInfo();
std::unique_ptr<OJSon> getCpuInfo();
// The interactive user's id, else (nobody logged on) the service account's;
// null when neither is known, and when the user's look-up failed for a
// passing cause after waiting for a descriptor: failure (may be null) says why.
std::unique_ptr<OString> getUserId(OStatus* failure = nullptr);
// The device id, read once: it never changes while the process runs.
const OString& deviceId();
// The architecture word for the system's architecture number.
const OString* architectureWord(uint16_t architecture);

}  // namespace Tovhost

#endif  // TOV_TOVEXE_MACHINEINFO_H
