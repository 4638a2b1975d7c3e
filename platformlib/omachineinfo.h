// OMachineInfo: what the system tells about itself: the operating system's
// version, the processors and the word size.
#ifndef TOV_PLATFORMLIB_OMACHINEINFO_H
#define TOV_PLATFORMLIB_OMACHINEINFO_H

#include <cstdint>
#include <string>
#include <vector>

class OMachineInfo {
 public:
  struct OsVersion {
    int major = 0;
    int minor = 0;
    std::string release;     // the kernel's release text
    std::string prettyName;  // PRETTY_NAME of os-release, empty when unknown
  };
  // False when the kernel gives no version.
  static bool osVersion(OsVersion* out);

  // The processor architecture as the system's numbers: 0 x86, 5 ARM,
  // 6 IA64, 9 x64, 12 ARM64, 0xFFFF unknown.
  static uint16_t processorArchitecture();
  static uint32_t processorCount();
  // One bit for each processor this process may run on (the first 64).
  static uint64_t activeProcessorMask();
  // True when the operating system is 64-bit, whatever this build's word size.
  static bool isOs64Bit();
  // The account name of a user id ("" when unknown).
  static std::string accountName(uint32_t uid);
  static std::string hostName();
  // The addresses of the machine's interfaces as a Host header names them:
  // "192.0.2.7" and, for IPv6, "[2001:db8::7]".
  static std::vector<std::string> interfaceAddresses();
};

#endif  // TOV_PLATFORMLIB_OMACHINEINFO_H
