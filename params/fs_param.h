// The pass-through of the command line: the updater hands its own arguments on
// to the product, each normalised to /name or /name:"value".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kivrun::params {

// Splits a UTF-16 command line into its arguments, argument 0 (the program)
// included. Runs of characters 1-32 separate arguments; a double quote opens a
// stretch that runs to the next quote or the end, and the quotes are dropped;
// a pair of quotes before an argument is skipped like a separator. There is no
// escape, and backslashes are ordinary characters.
std::vector<std::u16string> SplitCommandLine(std::u16string_view commandLine);

// The parameter collector. It reads the arguments when it is constructed.
class TFsParam {
 public:
  // Values are cut to this many UTF-16 units before they are trimmed.
  static constexpr std::size_t kMaxValueLength = 260;

  explicit TFsParam(std::u16string commandLine);
  virtual ~TFsParam() = default;

  TFsParam(const TFsParam&) = delete;
  TFsParam& operator=(const TFsParam&) = delete;

  // Appends name=value to paramList for each usable argument after the program's.
  void ParseCommandLine();
  // The arguments as /name or /name:"value", joined by single spaces.
  std::u16string GetParamText() const;

  const std::vector<std::u16string>& Lines() const { return paramList; }

 private:
  std::u16string commandLine_;
  std::vector<std::u16string> paramList;
};

class TFsParamManager : public TFsParam {
 public:
  using TFsParam::TFsParam;
};

}  // namespace kivrun::params
