// CompareVersion over two version texts: the input's first line is the
// newest version, the rest the installed one.
//
// Beyond the sanitizers, the comparison must be an order: a text equals
// itself, and swapping the two sides flips the sign.
#include "common/version.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

int Sign(std::int32_t v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kivrun::common::CompareVersion;
  const std::string_view input = kivrun::fuzz::Bytes(data, size);
  const std::size_t newline = input.find('\n');
  const std::u16string newest = kivrun::fuzz::Widen(input.substr(0, newline));
  const std::u16string installed =
      newline == std::string_view::npos ? std::u16string() : kivrun::fuzz::Widen(input.substr(newline + 1));

  const std::int32_t forward = CompareVersion(newest, installed);
  const std::int32_t backward = CompareVersion(installed, newest);
  FUZZ_CHECK(Sign(forward) == -Sign(backward));
  FUZZ_CHECK(CompareVersion(newest, newest) == 0);
  FUZZ_CHECK(CompareVersion(installed, installed) == 0);
  return 0;
}
