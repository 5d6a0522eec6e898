// JsonReader over nlohmann::ordered_json.
//
//   Builder          - the parser's event handler: builds the tree, caps depth
//   member lookup    - dotted paths, last duplicate wins
//   number from text - exact decimal truncation, no floating point
//   JsonReader       - parse, IntByPath, TextByPath
#include "platform/json/json_reader.h"

#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/os/ascii.h"
#include "platform/os/text.h"

namespace kivrun::json {

using Value = nlohmann::ordered_json;

struct JsonReader::Document {
  Value root;
};

namespace {

// Builds the tree from the parser's events. nlohmann's own builder inserts a
// member through the object's lookup, which for an order-keeping object is a
// linear search: a hostile object of many thousand members would cost
// quadratic time. Members are appended instead (duplicates kept, in order) and
// the lookup below picks the last of equal names.
class Builder {
 public:
  explicit Builder(Value& root) : root_(root) {}

  bool null() { return Add(Value(nullptr)); }
  bool boolean(bool v) { return Add(Value(v)); }
  bool number_integer(Value::number_integer_t v) { return Add(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return Add(Value(v)); }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return Add(Value(v)); }
  bool string(Value::string_t& v) { return Add(Value(std::move(v))); }
  bool binary(Value::binary_t&) { return false; }  // not produced by the text parser

  bool start_object(std::size_t) { return Open(Value::object()); }
  bool key(Value::string_t& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value::array()); }
  bool end_array() { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool Add(Value&& v) { return Place(std::move(v)) != nullptr; }

  Value* Place(Value&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = *parent.get_ptr<Value::array_t*>();
      items.push_back(std::move(v));
      return &items.back();
    }
    // The ordered object is a vector of pairs underneath; append to it directly.
    auto& members = static_cast<Value::object_t::Container&>(*parent.get_ptr<Value::object_t*>());
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  // A container's address stays put while it is open: its parent only grows
  // once the container has been closed.
  bool Open(Value&& container) {
    if (open_.size() >= kMaxDepth) return false;
    Value* placed = Place(std::move(container));
    open_.push_back(placed);
    return true;
  }

  bool Close() {
    open_.pop_back();
    return true;
  }

  Value& root_;
  std::vector<Value*> open_;
  Value::string_t key_;
};

const Value* Find(const Value& root, std::u16string_view path) {
  const Value* at = &root;
  std::size_t start = 0;
  while (true) {
    if (!at->is_object()) return nullptr;
    const std::size_t dot = path.find(u'.', start);
    const std::string name =
        os::Utf16ToUtf8(path.substr(start, dot == std::u16string_view::npos ? std::u16string_view::npos : dot - start));
    const auto& members = *at->get_ptr<const Value::object_t*>();
    const Value* found = nullptr;
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      if (it->first == name) {
        found = &it->second;
        break;
      }
    }
    if (!found) return nullptr;
    if (dot == std::u16string_view::npos) return found;
    at = found;
    start = dot + 1;
  }
}

// A text that is a decimal number: [+-] digits [. digits] [e|E [+-] digits],
// with digits on at least one side of the point. The integer part is taken
// digit by digit, shifted by the exponent, so "0.07e2" gives exactly 7 and a
// long string of digits is never rounded through a double on the way.
std::optional<std::int64_t> IntegerOfDecimalText(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  std::string digits;  // integer and fraction digits, point removed
  while (i < s.size() && os::IsAsciiDigit(s[i])) digits.push_back(s[i++]);
  const std::size_t intDigits = digits.size();
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && os::IsAsciiDigit(s[i])) digits.push_back(s[i++]);
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negativeExponent = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negativeExponent = s[i++] == '-';
    if (i == s.size() || !os::IsAsciiDigit(s[i])) return std::nullopt;
    for (; i < s.size() && os::IsAsciiDigit(s[i]); ++i) {
      // Past a million the answer no longer changes: 0, or out of range.
      if (exponent < 1'000'000) exponent = exponent * 10 + (s[i] - '0');
    }
    if (negativeExponent) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  if (digits.find_first_not_of('0') == std::string::npos) return 0;  // whatever the exponent

  // Digits before the shifted point make up the integer part.
  const std::int64_t point = static_cast<std::int64_t>(intDigits) + exponent;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  for (std::int64_t k = 0; k < point; ++k) {
    const int d = k < static_cast<std::int64_t>(digits.size()) ? digits[static_cast<std::size_t>(k)] - '0' : 0;
    if (magnitude == 0 && d == 0) continue;
    if (magnitude > (kLimit - static_cast<std::uint64_t>(d)) / 10) return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(d);
  }
  if (negative) {
    if (magnitude == kLimit) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude == kLimit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> IntegerOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer:
      return v.get<std::int64_t>();
    case Value::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      return static_cast<std::int64_t>(u);
    }
    case Value::value_t::number_float: {
      const double d = std::trunc(v.get<double>());
      if (!(d >= -0x1p63 && d < 0x1p63)) return std::nullopt;
      return static_cast<std::int64_t>(d);
    }
    case Value::value_t::string:
      return IntegerOfDecimalText(*v.get_ptr<const Value::string_t*>());
    case Value::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case Value::value_t::null:
      return 0;
    default:
      return std::nullopt;
  }
}

std::string Dump(const Value& v) { return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

}  // namespace

JsonReader::JsonReader() = default;
JsonReader::~JsonReader() = default;
JsonReader::JsonReader(JsonReader&&) noexcept = default;
JsonReader& JsonReader::operator=(JsonReader&&) noexcept = default;

bool JsonReader::TryParse(std::u16string_view text) {
  document_.reset();
  if (text.size() > kMaxTextLength) return false;
  try {
    auto doc = std::make_unique<Document>();
    Builder builder(doc->root);
    // strict: the value must be followed by nothing but whitespace. The parser
    // itself skips one UTF-8 byte-order mark, which is what U+FEFF becomes.
    if (!Value::sax_parse(os::Utf16ToUtf8(text), &builder, nlohmann::detail::input_format_t::json, true)) {
      return false;
    }
    document_ = std::move(doc);
    return true;
  } catch (...) {
    // Out of memory on a large reply, or anything else the library raises:
    // the text simply does not parse.
    return false;
  }
}

std::int64_t JsonReader::IntByPath(std::u16string_view path, std::int64_t defaultValue) const {
  if (!document_) return defaultValue;
  const Value* v = Find(document_->root, path);
  if (!v) return defaultValue;
  return IntegerOf(*v).value_or(defaultValue);
}

std::u16string JsonReader::TextByPath(std::u16string_view path, std::u16string_view defaultValue) const {
  const Value* v = document_ ? Find(document_->root, path) : nullptr;
  if (!v) return std::u16string(defaultValue);
  switch (v->type()) {
    case Value::value_t::string:
      return os::Utf8ToUtf16(*v->get_ptr<const Value::string_t*>());
    case Value::value_t::number_float: {
      std::string s = Dump(*v);
      if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
      return os::Utf8ToUtf16(s);
    }
    default:  // null, booleans, integers, objects and arrays: their JSON text
      return os::Utf8ToUtf16(Dump(*v));
  }
}

}  // namespace kivrun::json
