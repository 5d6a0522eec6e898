// The ASCII rules that protocols and file formats spell out: letters, digits
// and hex digits of the 7-bit range only, whatever the locale and whatever the
// character type. A byte parser (HTTP, proxy lists) and a UTF-16 parser (URLs,
// versions, the reply's digests) must agree on what a digit is, and neither
// may take a full-width digit or a Turkish dotless i for one.
//
// Header-only, so every layer can use it without linking the os library.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kivrun::os {

template <typename Char>
constexpr bool IsAsciiDigit(Char c) {
  return c >= Char('0') && c <= Char('9');
}

template <typename Char>
constexpr bool IsAsciiLetter(Char c) {
  return (c >= Char('a') && c <= Char('z')) || (c >= Char('A') && c <= Char('Z'));
}

template <typename Char>
constexpr Char ToLowerAscii(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c + (Char('a') - Char('A'))) : c;
}

// The value of a hex digit of either case, or -1 for anything else.
template <typename Char>
constexpr int HexDigitValue(Char c) {
  if (IsAsciiDigit(c)) return static_cast<int>(c - Char('0'));
  if (c >= Char('a') && c <= Char('f')) return static_cast<int>(c - Char('a')) + 10;
  if (c >= Char('A') && c <= Char('F')) return static_cast<int>(c - Char('A')) + 10;
  return -1;
}

inline constexpr char kHexDigitsLower[] = "0123456789abcdef";
inline constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerAscii(c);
  return out;
}

// True when `a` equals `b` ignoring the case of the ASCII letters only.
inline bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  }
  return true;
}

// Two lower-case hex digits a byte.
inline std::string HexLower(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kHexDigitsLower[b >> 4]);
    out.push_back(kHexDigitsLower[b & 0xF]);
  }
  return out;
}

// Fills `out` from exactly twice as many hex digits of either case; false,
// with `out` unspecified, for any other length or character.
template <typename Char>
bool ParseHexBytes(std::basic_string_view<Char> text, std::span<std::uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = HexDigitValue(text[2 * i]), low = HexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace kivrun::os
