/*
 * Gathers machine facts for the channel pages as JSON objects and derives the user id.
 * getSystemInfo builds one document from the product version, the device id (once as read, once
 * with its dashes removed) and the nested os, os_user and os_cpu objects made by the other
 * getters. The device id is read once and kept for the whole process. The user's SID comes from
 * the interactive session, and falls back to the process account only when the look-up reports no
 * failure and finds nobody.
 */
#include "tovexe/src/process/machineinfo.h"

#include <unistd.h>

#include <string_view>

#include "corelib/ologger.h"
#include "platformlib/omachineinfo.h"
#include "platformlib/osystem.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

// Key names written into the JSON objects below; kVersion serves both getSystemInfo and getOsInfo.
constexpr OString kVersion{u"version"};
constexpr OString kHardwareId{u"hardware_id"};
constexpr OString kClientIdentifier{u"client_identifier"};
constexpr OString kOs{u"os"};
constexpr OString kOsUser{u"os_user"};
constexpr OString kOsCpu{u"os_cpu"};
constexpr OString kBuild{u"build"};
constexpr OString kFlags{u"flags"};
constexpr OString kKernelVersion{u"kernel_version"};
constexpr OString kServicePack{u"service_pack"};
constexpr OString kName{u"name"};
constexpr OString kSid{u"SID"};
constexpr OString kArchitecture{u"architecture"};
constexpr OString kBitDepth{u"bit_depth"};
constexpr OString kProcessorCount{u"logical_processor_count"};
constexpr OString kMask{u"mask"};

// The service's own account stands in only when nobody is logged on: a
// look-up that failed for a passing cause gives nothing, so nothing of the
// user's is ever filed under the service's account.
std::unique_ptr<OSid> userSid(OStatus* failure) {
  OStatus why;
  auto sid = OSystem::getUserSIDForInteractiveSession(&why);
  // A failed look-up returns null at once, with no fallback, and copies the status to the caller
  // when one was passed.
  if (!why) {
    OLOG_FAILURE(&LOG_MAIN, "The interactive user could not be looked up: %s",
                 OString(std::string_view(why.message())));
    if (failure != nullptr) *failure = why;
    return nullptr;
  }
  // Reached only after a look-up that did not fail: no interactive SID means nobody is logged on,
  // so the current process's account is used.
  if (!sid) sid = OSystem::getProcessUserSID(getpid());
  return sid;
}

}  // namespace

namespace Tovhost {

const OString& deviceId() {
  // Runs only once, even when callers race, because the language initialises a local static a
  // single time; a missing id is kept as an empty string, which getSystemInfo then skips.
  static const OString* id = [] {
    auto device = OSystem::getUniqueDeviceID();
    return device ? device.release() : new OString();
  }();
  return *id;
}

const OString* architectureWord(uint16_t architecture) {
  // Example: 9 gives "x64" and 0xFFFF gives "Unknown"; any number the switch does not list, such
  // as 7, gives "Invalid".
  switch (architecture) {
    case 0: return &ARCH_X86;
    case 5: return &ARCH_ARM;
    case 6: return &ARCH_IA64;
    case 9: return &ARCH_X64;
    case 0xFFFF: return &ARCH_UNKNOWN;
    default: return &ARCH_INVALID;
  }
}

std::unique_ptr<OJSon> getOsInfo() {
  OMachineInfo::OsVersion version;
  // Null when the version cannot be read or either part is zero, and that drops the whole os
  // object from getSystemInfo.
  if (!OMachineInfo::osVersion(&version) || version.major == 0 || version.minor == 0) return nullptr;
  auto doc = OJSon::createObject();
  auto build = OString::fromInt(version.minor);
  doc->setString(&kBuild, build.get());
  doc->createArray(&kFlags);
  OString kernel(version.release);
  doc->setString(&kKernelVersion, &kernel);
  OString pretty(version.prettyName);
  doc->setString(&kServicePack, &pretty);
  auto text = OString::format("%d.%d", version.major, version.minor);
  doc->setString(&kVersion, text.get());
  return doc;
}

std::unique_ptr<OJSon> getOsUserInfo() {
  auto doc = OJSon::createObject();
  auto sid = userSid(nullptr);
  // A JSON null rather than a null pointer, so getSystemInfo still writes an os_user key that
  // holds null.
  if (!sid) return std::make_unique<OJSon>();  // a null value
  std::string account = OMachineInfo::accountName(sid->uid);
  if (!account.empty()) {
    // The name takes the form host\account and is left out when the account name is empty.
    auto name = OString::format("%s\\%s", OMachineInfo::hostName().c_str(), account.c_str());
    doc->setString(&kName, name.get());
  }
  auto text = OSystem::convertSIDtoString(sid.get());
  if (text) doc->setString(&kSid, text.get());
  return doc;
}

std::unique_ptr<OJSon> getCpuInfo() {
  auto doc = OJSon::createObject();
  doc->setString(&kArchitecture, architectureWord(OMachineInfo::processorArchitecture()));
  doc->setUInt64(&kBitDepth, OMachineInfo::isOs64Bit() ? 64 : 32);
  doc->setUInt64(&kProcessorCount, OMachineInfo::processorCount());
  doc->setUInt64(&kMask, OMachineInfo::activeProcessorMask());
  return doc;
}

std::unique_ptr<OJSon> getSystemInfo() {
  auto doc = OJSon::createObject();
  auto version = OSystem::getVersionInfo(nullptr, OSystem::PRODUCT_VERSION);
  if (version) doc->setString(&kVersion, version.get());
  const OString& device = deviceId();
  if (device.isNotEmpty()) {
    doc->setString(&kHardwareId, &device);
    OString compact(device);
    static constexpr OString kDash{u"-"}, kNothing{u""};
    compact.replaceAll(&kDash, &kNothing);
    doc->setString(&kClientIdentifier, &compact);
  }
  if (auto os = getOsInfo()) doc->putDocument(&kOs, os.get());
  if (auto user = getOsUserInfo()) doc->putDocument(&kOsUser, user.get());
  if (auto cpu = getCpuInfo()) doc->putDocument(&kOsCpu, cpu.get());
  return doc;
}

std::unique_ptr<OString> getUserId(OStatus* failure) {
  auto sid = userSid(failure);
  return sid ? OSystem::convertSIDtoString(sid.get()) : nullptr;
}

}  // namespace Tovhost
