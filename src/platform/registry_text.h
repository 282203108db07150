// UTF-8 <-> UTF-16 conversion as the Windows converters do it without flags:
// ill-formed input becomes U+FFFD (one per maximal ill-formed subpart).
#pragma once

#include <string>
#include <string_view>

namespace platform::reg {

// UTF-8 -> UTF-16 code units.
std::u16string Utf8ToUtf16(std::string_view utf8);
// UTF-16 code units -> UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

}  // namespace platform::reg
