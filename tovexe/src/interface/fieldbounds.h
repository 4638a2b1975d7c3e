// FieldBounds: the length of every field a page sends that is stored or
// logged, checked before anything is written. A field past its bound is
// refused with {"status":"failed","message":...} naming the member and its
// bound, and one log line.
#ifndef TOV_TOVEXE_FIELDBOUNDS_H
#define TOV_TOVEXE_FIELDBOUNDS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/ostring.h"

class ReplyWriter;

namespace FieldBounds {

inline constexpr uint32_t kUrlMaxBytes = 8 * 1024;
inline constexpr uint32_t kTextMaxBytes = 256;
inline constexpr uint32_t kDomainsMax = 64;

// Each answers the refusal's message, or an empty text when the value is within its bound.
// A game id (channel false) or a channel code (channel true): 1 to 64 characters of the routes' set.
std::string id(const OString* value, std::string_view member, bool channel);
// At most max bytes.
std::string bytes(std::string_view value, std::string_view member, uint32_t max);
// A member name as a message shows it: quoted, and cut when a page made it long.
std::string memberName(std::string_view name);

// The failed reply with the message, and one log line with the refused value, clipped.
void refuse(ReplyWriter& reply, const std::string& message, std::string_view value);

}  // namespace FieldBounds

#endif  // TOV_TOVEXE_FIELDBOUNDS_H
