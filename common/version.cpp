#include "common/version.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "platform/os/ascii.h"
#include "platform/os/error.h"

namespace kivrun::common {
namespace {

[[noreturn]] void RaiseLastError() {
  const std::uint32_t code = os::LastError();
  if (code == 0) throw Error("A call to an OS function failed");
  throw Error(u"System Error.  Code: " + os::AsciiToUtf16(std::to_string(code)) + u".\r\n" + os::SystemMessage(code));
}

bool IsBlank(char16_t c) { return c >= 1 && c <= 32; }

// Splits at '.' and at characters 1-32; a part that opens with a double quote
// runs to the closing one (a doubled quote inside is one quote character).
std::vector<std::u16string> SplitVersion(const std::u16string& text) {
  std::vector<std::u16string> parts;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto at = [&](std::size_t k) -> char16_t { return k < n ? text[k] : u'\0'; };
  while (IsBlank(at(i))) ++i;
  while (at(i) != 0) {
    std::u16string part;
    if (at(i) == u'"') {
      ++i;
      for (;;) {
        if (at(i) == 0) break;
        if (at(i) == u'"') {
          if (at(i + 1) == u'"') {
            part.push_back(u'"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        part.push_back(at(i++));
      }
    } else {
      while (at(i) > 32 && at(i) != u'.') part.push_back(at(i++));
    }
    parts.push_back(std::move(part));
    while (IsBlank(at(i))) ++i;
    if (at(i) == u'.') {
      if (at(i + 1) == 0) parts.emplace_back();
      do {
        ++i;
      } while (IsBlank(at(i)));
    }
  }
  return parts;
}

// Decimal, or hexadecimal after "$", "x" or "0x"; anything else is no integer.
std::optional<std::int32_t> ToInt32(const std::u16string& s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == u' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
  bool hex = false;
  if (i < s.size() && (s[i] == u'$' || s[i] == u'x' || s[i] == u'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  if (i >= s.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    const char16_t c = s[i];
    const int digit = hex ? os::HexDigitValue(c) : (os::IsAsciiDigit(c) ? c - u'0' : -1);
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16u : 10u) + static_cast<unsigned>(digit);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (hex) {
    // Hexadecimal covers the whole 32-bit pattern, as the system's reader does.
    const auto bits = static_cast<std::uint32_t>(negative ? (0u - static_cast<std::uint32_t>(value))
                                                          : static_cast<std::uint32_t>(value));
    return static_cast<std::int32_t>(bits);
  }
  const std::int64_t signedValue = negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  if (signedValue < std::numeric_limits<std::int32_t>::min() ||
      signedValue > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(signedValue);
}

}  // namespace

void ReadEXEVersionData(os::VersionInfo& api, const std::u16string& path, TEXEVersionData& data) {
  const std::uint32_t size = api.InfoSize(path);
  if (size == 0) RaiseLastError();
  os::Bytes block(size);
  if (!api.Info(path, block)) RaiseLastError();

  const void* value = nullptr;
  std::uint32_t length = 0;
  if (!api.Query(block, u"\\VarFileInfo\\Translation\\", value, length)) RaiseLastError();
  // The length is the resource's own claim, and the system passes it on
  // unchecked: a damaged block can place the value at its very end. The two
  // words must lie inside the block before they are read.
  const auto* first = static_cast<const std::uint8_t*>(value);
  if (length < 4 || first < block.data() || block.data() + block.size() - first < 4)
    throw Error("A call to an OS function failed");
  std::uint16_t words[2];
  std::memcpy(words, first, sizeof words);
  char key[16];
  std::snprintf(key, sizeof key, "%.4x%.4x", words[0], words[1]);
  const std::u16string prefix = u"\\StringFileInfo\\" + os::AsciiToUtf16(key);

  const std::array<std::pair<const char16_t*, std::u16string*>, 12> fields{{
      {u"\\CompanyName", &data.CompanyName},
      {u"\\FileDescription", &data.FileDescription},
      {u"\\FileVersion", &data.FileVersion},
      {u"\\InternalName", &data.InternalName},
      {u"\\LegalCopyright", &data.LegalCopyright},
      {u"\\LegalTrademarks", &data.LegalTrademarks},
      {u"\\OriginalFileName", &data.OriginalFileName},
      {u"\\ProductName", &data.ProductName},
      {u"\\ProductVersion", &data.ProductVersion},
      {u"\\Comments", &data.Comments},
      {u"\\PrivateBuild", &data.PrivateBuild},
      {u"\\SpecialBuild", &data.SpecialBuild},
  }};
  for (const auto& [name, field] : fields) {
    const void* text = nullptr;
    std::uint32_t chars = 0;
    if (!api.Query(block, prefix + name, text, chars) || text == nullptr) continue;
    // The value is zero-terminated inside the block; the length is not trusted
    // beyond the block's end. Only whole characters count: a damaged block
    // may end in half of one.
    const auto* at = static_cast<const std::uint8_t*>(text);
    if (at < block.data() || at > block.data() + block.size()) continue;
    const auto room = static_cast<std::size_t>(block.data() + block.size() - at) / sizeof(char16_t);
    const auto* begin = static_cast<const char16_t*>(text);
    std::size_t n = 0;
    while (n < room && begin[n] != 0) ++n;
    field->assign(begin, n);
  }
}

std::int32_t CompareVersion(const std::u16string& newest, const std::u16string& installed) {
  if (newest.empty() || installed.empty()) return 0;
  const auto a = SplitVersion(newest);
  const auto b = SplitVersion(installed);
  auto part = [](const std::vector<std::u16string>& parts, std::size_t i) -> std::int64_t {
    if (i >= parts.size()) return 0;
    return ToInt32(parts[i]).value_or(-1);
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const std::int64_t x = part(a, i), y = part(b, i);
    if (x != y) {
      // The difference is taken in 64 bits so that its sign is always right.
      const std::int64_t d = x - y;
      if (d > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
      if (d < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
      return static_cast<std::int32_t>(d);
    }
  }
  return 0;
}

}  // namespace kivrun::common
