/*
 * Checks fields a page sends against their bounds and turns one past its bound into a refusal.
 * Each check returns an empty string when the value passes, or else a message naming the member
 * and its bound, which refuse logs and sends as a failed reply.
 */
#include "tovexe/src/interface/fieldbounds.h"

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "tovexe/src/interface/replywriter.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/process/tovhoststate.h"

namespace FieldBounds {

std::string id(const OString* value, std::string_view member, bool channel) {
  if (channel ? Ludor::isValidChannelCode(value) : Ludor::isSafeGameId(value)) return {};
  return std::string(member) + " must be 1 to " + std::to_string(Ludor::ID_MAX_CHARS) + " characters of letters, digits, " +
         (channel ? "'.', '_' and '-'" : "'_' and '-'");
}

// Counts bytes, not characters: bytes("abcd", "x", 3) answers "x must be at most 3 bytes".
std::string bytes(std::string_view value, std::string_view member, uint32_t max) {
  if (value.size() <= max) return {};
  return std::string(member) + " must be at most " + std::to_string(max) + " bytes";
}

std::string memberName(std::string_view name) {
  constexpr size_t kShown = 64;
  // A 70-byte name shows as its first 64 bytes followed by "...", all inside quotes.
  if (name.size() <= kShown) return "\"" + std::string(name) + "\"";
  return "\"" + std::string(name.substr(0, kShown)) + "...\"";
}

void refuse(ReplyWriter& reply, const std::string& message, std::string_view value) {
  // The request's own lines come first in its log, kept as the refusal is.
  reply.writeHeldLines(OLogKind::kFailure);
  OLOG_FAILURE(&LOG_HTTP, "Refused: %s [%s]", message.c_str(), OLogText::clip(OString(value)));
  OString text{std::string_view(message)};
  reply.sendFailed(&text);
}

}  // namespace FieldBounds
