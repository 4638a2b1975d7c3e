#include "corelib/ostringutils.h"

#include <cstring>

#include "corelib/ologger.h"

namespace {

// Strips a trailing ASCII letter; returns it, or a space when there is none.
char16_t cutSuffix(OString& version) {
  char16_t last = version.charAt(version.length() - 1);
  bool letter = (last >= u'A' && last <= u'Z') || (last >= u'a' && last <= u'z');
  if (!letter || version.isEmpty()) return u' ';
  version = version.substringInto(0, static_cast<int>(version.length()) - 1);
  return last;
}

// An offered part counts only as plain digits that fit in 32 bits.
bool isValidOfferedPart(const OString* part) {
  if (part == nullptr || part->isEmpty() || part->length() > 10) return false;
  uint64_t value = 0;
  for (uint32_t i = 0; i < part->length(); ++i) {
    char16_t u = part->charAt(i);
    if (u < u'0' || u > u'9') return false;
    value = value * 10 + (u - u'0');
  }
  return value <= UINT32_MAX;
}

uint32_t partValue(const OString* part) {
  if (part == nullptr) return UINT32_MAX;  // a part that does not read is the largest
  return static_cast<uint32_t>(part->toInt(0));
}

}  // namespace

std::unique_ptr<OStringArray> OStringUtils::splitVersion(const OString* version) {
  if (version == nullptr || version->isEmpty()) return nullptr;
  auto parts = version->split(u'.');
  if (parts && parts->size() < 2) parts = version->split(u'-');
  return parts;
}

bool OStringUtils::isVersionNewer(const OString* installed, const OString* offered) {
  if (installed == nullptr || offered == nullptr) return false;
  OString mine(*installed), theirs(*offered);
  char16_t mineSuffix = cutSuffix(mine);
  char16_t theirSuffix = cutSuffix(theirs);
  auto a = splitVersion(&mine);
  auto b = splitVersion(&theirs);
  if (!a || !b || a->size() < 2 || b->size() < 2) return false;
  static constexpr OString kZero{u"0"};
  while (a->size() < b->size()) a->push_back(std::make_unique<OString>(kZero));
  while (b->size() < a->size()) b->push_back(std::make_unique<OString>(kZero));
  // Every offered part is checked before any is compared: "2.x" must not win on its "2".
  for (const auto& offeredPart : *b) {
    if (!isValidOfferedPart(offeredPart.get())) {
      OLOG_FAILURE_AT(nullptr, "OStringUtils::isVersionNewer", "Version string in JSON is invalid found %s", theirs);
      return false;
    }
  }
  for (size_t i = 0; i < a->size(); ++i) {
    uint32_t have = partValue((*a)[i].get());
    uint32_t offer = partValue((*b)[i].get());
    if (offer > have) return true;
    if (offer < have) return false;
  }
  return mineSuffix < theirSuffix;
}

int OStringUtils::compareForSort(const OString* left, const OString* right) {
  uint32_t ln = left ? left->length() : 0, rn = right ? right->length() : 0;
  for (uint32_t i = 0; i < ln && i < rn; ++i) {
    char16_t l = left->charAt(i), r = right->charAt(i);
    if (l != r) return l < r ? -1 : 1;
  }
  if (ln == rn) return 0;
  return ln < rn ? -1 : 1;
}

namespace {

struct ErrorText {
  uint32_t code;
  const char* text;
};

// The messages the system shows for the codes this product reports.
constexpr ErrorText kErrorTexts[] = {
    {0, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {2, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {5, "Access is denied.\r\n"},
    {6, "The handle is invalid.\r\n"},
    {8, "Not enough memory resources are available to process this command.\r\n"},
    {31, "A device attached to the system is not functioning.\r\n"},
    {32, "The process cannot access the file because it is being used by another process.\r\n"},
    {80, "The file exists.\r\n"},
    {87, "The parameter is incorrect.\r\n"},
    {112, "There is not enough space on the disk.\r\n"},
    {193, "%1 is not a valid Win32 application.\r\n"},
    {183, "Cannot create a file when that file already exists.\r\n"},
    {1008, "An attempt was made to reference a token that does not exist.\r\n"},
    {1009, "The configuration registry database is corrupt.\r\n"},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion.\r\n"},
    {1052, "The requested control is not valid for this service.\r\n"},
    {1053, "The service did not respond to the start or control request in a timely fashion.\r\n"},
    {1056, "An instance of the service is already running.\r\n"},
    {1060, "The specified service does not exist as an installed service.\r\n"},
    {1061, "The service cannot accept control messages at this time.\r\n"},
    {1062, "The service has not been started.\r\n"},
    {1063, "The service process could not connect to the service controller.\r\n"},
    {1067, "The process terminated unexpectedly.\r\n"},
    {1072, "The specified service has been marked for deletion.\r\n"},
    {1073, "The specified service already exists.\r\n"},
};

}  // namespace

std::unique_ptr<OString> OStringUtils::getSystemErrorText(uint32_t errorCode) {
  for (const ErrorText& e : kErrorTexts) {
    if (e.code == errorCode) return std::make_unique<OString>(e.text);
  }
  return nullptr;
}
