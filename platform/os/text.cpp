/*
 * Converts text between UTF-8 and UTF-16 without ever failing: malformed or truncated UTF-8 and
 * unpaired surrogates each come out as U+FFFD. Each converter decodes one code point at a time and
 * passes it to the shared encoders AppendUtf16 and AppendUtf8, which expect a valid scalar value.
 * AsciiToUtf16 widens each byte to one unit.
 */
#include "platform/os/text.h"

#include <cstdint>

namespace kivrun::os {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Values above U+FFFF split into a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
// 0xD800+0x3D and 0xDC00+0x200, that is D83D DE00.
void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  // One UTF-16 unit per input byte is an upper bound, since every sequence or replacement consumes
  // at least as many bytes as the units it yields.
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const std::size_t n = utf8.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // Leads C0 and C1 could only start overlong forms, and F5 to FF only values past U+10FFFF, so
    // they join stray continuation bytes as one replacement each.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1Fu, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0Fu, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07u, min = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // A malformed sequence is replaced up to, not including, the first byte
    // that cannot continue it (the maximal-subpart rule).
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      const std::uint8_t c = p[i + j];
      if ((c & 0xC0) != 0x80) break;
      cp = (cp << 6) | (c & 0x3Fu);
      // Examples: E0 80 gives cp 0, below 0x20 (overlong); ED A0 gives 0x360 (a surrogate); F4 90
      // gives 0x110 (past U+10FFFF).
      if (j == 1 && ((len == 3 && cp < (min >> 6)) || (len == 4 && cp < (min >> 12)) ||
                     (len == 3 && cp >= 0x360 && cp <= 0x37F) || (len == 4 && cp > 0x10F))) {
        // Overlong, surrogate or beyond U+10FFFF: the second byte already fails.
        break;
      }
    }
    // Skipping only the lead and the accepted continuations leaves the offending byte to be read
    // again as a new lead.
    if (j < len) {
      out.push_back(kReplacement);
      i += j;
      continue;
    }
    AppendUtf16(out, cp);
    i += len;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::u16string AsciiToUtf16(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

}  // namespace kivrun::os
