/*
 * Checks names and relative paths from outside before they reach the disk. isSafeComponent accepts
 * one plain name; normaliseRelativePath turns '\' into '/' and rejects absolute, drive-lettered,
 * empty, dot and control-character paths.
 */
#include "corelib/opathrules.h"

bool OPathRules::isSafeComponent(const OString* name) {
  if (name == nullptr || name->isEmpty()) return false;
  for (uint32_t i = 0; i < name->length(); ++i) {
    char16_t u = name->charAt(i);
    bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'.' ||
              u == u'_' || u == u'-';
    if (!ok) return false;
  }
  static constexpr OString kDot{u"."}, kDotDot{u".."};
  return !name->equals(&kDot) && !name->equals(&kDotDot);
}

std::unique_ptr<OString> OPathRules::normaliseRelativePath(const OString* path) {
  if (path == nullptr || path->isEmpty()) return nullptr;
  OString slashed(*path);
  static constexpr OString kBackslash{u"\\"}, kSlash{u"/"};
  slashed.replaceAll(&kBackslash, &kSlash);
  // Checked after '\' became '/', so "\\server\share" and "\a" are rejected as absolute too.
  if (slashed.charAt(0) == u'/') return nullptr;
  // A drive letter ("C:") makes a path absolute elsewhere; never a name here.
  if (slashed.indexOfChar(u':', 0) >= 0) return nullptr;
  auto parts = slashed.split(u'/');
  static constexpr OString kDot{u"."}, kDotDot{u".."};
  for (const auto& part : *parts) {
    // split gives a null part for each empty component, so "a//b" and "a/" are rejected here.
    if (!part || part->equals(&kDot) || part->equals(&kDotDot)) return nullptr;
    for (uint32_t i = 0; i < part->length(); ++i) {
      if (part->charAt(i) < 0x20) return nullptr;
    }
  }
  return std::make_unique<OString>(slashed);
}
