// JsonReader: reads members of one JSON text by dotted path. It serves the
// update service's reply, which arrives from the network and is treated as
// hostile: parsing never throws, and the size and nesting depth of what it
// accepts are capped before any of it is trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kivrun::json {

// Longer texts are refused outright; a version reply is a few kilobytes.
inline constexpr std::size_t kMaxTextLength = std::size_t{1} << 20;  // UTF-16 code units
// Objects and arrays nested deeper than this are refused.
inline constexpr std::size_t kMaxDepth = 64;

class JsonReader {
 public:
  JsonReader();
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;
  JsonReader(JsonReader&&) noexcept;
  JsonReader& operator=(JsonReader&&) noexcept;

  // Parses `text` as one JSON value and keeps it for the readers below. Returns
  // false, keeping nothing (not even an earlier text), when the text is not
  // JSON, is longer than kMaxTextLength or nests deeper than kMaxDepth.
  // One leading byte-order mark is skipped. Whitespace may follow the value;
  // any other trailing text makes the whole text invalid, so a reply that was
  // spliced or cut and re-joined is never half-read.
  bool TryParse(std::u16string_view text);

  // The member at `path` as an integer. The path names members separated by
  // dots ("Data.LatestVersion"), matched exactly, case included; a path that
  // passes through anything but an object names nothing. Where an object names
  // a member twice, the last one counts.
  //   integer -> itself; number with a fraction -> truncated toward zero;
  //   text holding a decimal number ("12", "-3.7", "+.5", "1e3") -> that number
  //   truncated toward zero; true -> 1; false -> 0; null -> 0;
  //   missing, object, array, other text -> `defaultValue`.
  // A value outside the 64-bit signed range has no integer of its own and also
  // gives `defaultValue`, rather than a wrapped or clamped number that could
  // pass for a real answer.
  std::int64_t IntByPath(std::u16string_view path, std::int64_t defaultValue) const;

  // The member at `path` as text.
  //   missing -> `defaultValue`; text -> the text; null -> "null";
  //   true/false -> "true"/"false"; integer -> its decimal digits;
  //   number with a fraction -> its shortest form that reads back the same,
  //   without a ".0" when it is whole ("2.5", "7", "1e+30");
  //   object or array -> its compact JSON text, members in the order given.
  std::u16string TextByPath(std::u16string_view path, std::u16string_view defaultValue = {}) const;

 private:
  struct Document;
  std::unique_ptr<Document> document_;
};

}  // namespace kivrun::json
