/*
 * Turns an archive entry's name into a path below the destination folder and checks that Windows
 * would create that path as spelled. RelativeDestination first strips drive prefixes and leading
 * separators, and repeats this until neither is left. It then splits the rest on either kind of
 * slash, drops empty and "." segments, and resolves ".." against the segments kept so far. The
 * kept segments are joined with backslashes. IsPlainWindowsPath walks backslash-separated segments
 * and checks each one's characters, its last character and whether it names a device.
 */
#include "platform/zip/entry_path.h"

#include <array>
#include <vector>

#include "platform/os/ascii.h"

namespace kivrun::zip {
namespace {

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDeviceName(std::u16string_view segment) {
  // The system matches the part before the first dot, trailing spaces dropped:
  // "nul.txt" and "COM1 .log" are devices too.
  std::u16string_view stem = segment.substr(0, segment.find(u'.'));
  while (!stem.empty() && stem.back() == u' ') stem.remove_suffix(1);
  static constexpr std::array<std::u16string_view, 4> kPlain = {u"CON", u"PRN", u"AUX", u"NUL"};
  for (const auto name : kPlain) {
    if (os::EqualsAsciiNoCase(stem, name)) return true;
  }
  // Four characters starting with COM or LPT, ending in an ASCII digit or a superscript one, two
  // or three: "lpt²" and "COM0" both count as devices.
  if (stem.size() == 4 &&
      (os::EqualsAsciiNoCase(stem.substr(0, 3), u"COM") || os::EqualsAsciiNoCase(stem.substr(0, 3), u"LPT"))) {
    const char16_t d = stem[3];
    return os::IsAsciiDigit(d) || d == u'\u00B9' || d == u'\u00B2' || d == u'\u00B3';
  }
  return false;
}

}  // namespace

std::optional<std::u16string> RelativeDestination(std::u16string_view entryName) {
  std::u16string_view rest = entryName;
  // Repeated, so "C:\D:\x" and "\C:x" are both reduced to a relative "x".
  for (bool changed = true; changed;) {
    changed = false;
    // Only a letter followed by a colon counts as a drive, so "C:x" becomes "x" but "1:x" keeps
    // its colon.
    if (rest.size() >= 2 && os::IsAsciiLetter(rest[0]) && rest[1] == u':') {
      rest.remove_prefix(2);
      changed = true;
    }
    while (!rest.empty() && IsSeparator(rest.front())) {
      rest.remove_prefix(1);
      changed = true;
    }
  }

  std::vector<std::u16string_view> segments;
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !IsSeparator(rest[end])) ++end;
    const std::u16string_view segment = rest.substr(0, end);
    // The separator after a segment is consumed too, unless the segment ran to the end of the
    // string.
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (segment.empty() || segment == u".") continue;
    // ".." removes the last kept segment: "a/../b" gives "b", but "a/../../b" empties the list
    // before the second ".." and gives nullopt.
    if (segment == u"..") {
      if (segments.empty()) return std::nullopt;  // would climb out of the destination
      segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }

  std::u16string relative;
  for (const auto segment : segments) {
    if (!relative.empty()) relative += u'\\';
    relative += segment;
  }
  return relative;
}

bool IsPlainWindowsPath(std::u16string_view relative) {
  std::size_t start = 0;
  // The test is <= so an empty path still runs one pass, with an empty segment, and gives true.
  // After the last segment, start becomes size + 1 and the loop stops.
  while (start <= relative.size()) {
    std::size_t end = relative.find(u'\\', start);
    if (end == std::u16string_view::npos) end = relative.size();
    const std::u16string_view segment = relative.substr(start, end - start);
    if (!segment.empty()) {
      for (const char16_t c : segment) {
        if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*' ||
            c == u'/') {
          return false;
        }
      }
      if (segment.back() == u'.' || segment.back() == u' ' || IsDeviceName(segment)) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace kivrun::zip
