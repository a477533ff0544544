// UTF-8 text: validity as RFC 3629 defines it (no overlong forms, no surrogates, nothing past
// U+10FFFF) and cutting on a character boundary. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace Brimwell {

bool validUtf8(std::string_view text);

// The longest prefix of `text` of at most `max` bytes that does not split a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, size_t max);

}  // namespace Brimwell
