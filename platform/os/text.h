// UTF-16 is the program's text; these convert at the edges (files, sockets,
// the C runtime's narrow strings). Malformed input becomes U+FFFD, never an error.
#pragma once

#include <string>
#include <string_view>

namespace kivrun::os {

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// For literals and messages built from ASCII-only text.
std::u16string AsciiToUtf16(std::string_view ascii);

}  // namespace kivrun::os
