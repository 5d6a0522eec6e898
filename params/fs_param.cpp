/*
 * Splits a command line into arguments, turns each argument after the program's into a name=value
 * line, and rebuilds those lines as normalised text. SplitCommandLine feeds ParseCommandLine,
 * which the constructor runs once, and GetParamText reads the stored lines.
 */
#include "params/fs_param.h"

namespace kivrun::params {
namespace {

bool IsSeparator(char16_t c) { return c >= 1 && c <= 32; }

std::u16string Trim(std::u16string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] <= 32) ++b;
  while (e > b && s[e - 1] <= 32) --e;
  return std::u16string(s.substr(b, e - b));
}

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  // A NUL ends the line, as it would end the system's string.
  auto at = [&](std::size_t k) -> char16_t { return k < n ? line[k] : u'\0'; };
  // Each pass of the outer loop yields one argument. The loop ends when the next argument comes
  // out empty, which also happens at the end of the line.
  for (;;) {
    for (;;) {
      while (at(i) != 0 && IsSeparator(at(i))) ++i;
      if (at(i) == u'"' && at(i + 1) == u'"') {
        i += 2;
      } else {
        break;
      }
    }
    std::u16string arg;
    // Characters up to 32 end an argument only outside quotes; inside a quoted stretch they are
    // kept, so `/x:"a b"` gives `/x:a b`.
    while (at(i) > 32) {
      if (at(i) == u'"') {
        ++i;
        while (at(i) != 0 && at(i) != u'"') arg.push_back(at(i++));
        if (at(i) != 0) ++i;
      } else {
        arg.push_back(at(i++));
      }
    }
    // Only a lone quote at the very end yields an empty argument, and it ends the list.
    if (arg.empty()) break;
    args.push_back(std::move(arg));
  }
  return args;
}

TFsParam::TFsParam(std::u16string commandLine) : commandLine_(std::move(commandLine)) { ParseCommandLine(); }

void TFsParam::ParseCommandLine() {
  const std::vector<std::u16string> args = SplitCommandLine(commandLine_);
  // Starts at 1 to skip the program's own argument.
  for (std::size_t k = 1; k < args.size(); ++k) {
    const std::u16string& arg = args[k];
    const std::size_t colon = arg.find(u':');
    std::u16string name, value;
    if (colon != std::u16string::npos) {
      name = arg.substr(0, colon);
      // Splits at the first colon only, so `/path:C:\a` gives the name `/path` and the value
      // `C:\a`.
      value = arg.substr(colon + 1, kMaxValueLength);
    } else {
      name = arg;
    }
    name = Trim(name);
    value = Trim(value);
    if (name.empty()) continue;
    // Only one leading dash or slash is removed, so `--v` becomes `-v`.
    if (name.front() == u'-' || name.front() == u'/') name.erase(0, 1);
    if (name.empty()) continue;
    paramList.push_back(name + u"=" + value);
  }
}

std::u16string TFsParam::GetParamText() const {
  std::u16string text;
  for (const std::u16string& line : paramList) {
    const std::size_t eq = line.find(u'=');
    const std::u16string_view name = std::u16string_view(line).substr(0, eq);
    const std::u16string_view value =
        eq == std::u16string::npos ? std::u16string_view() : std::u16string_view(line).substr(eq + 1);
    // For example, the lines `x=a b` and `q=` give `/x:"a b" /q`.
    if (!text.empty()) text.push_back(u' ');
    text += u"/";
    text += name;
    if (!value.empty()) {
      text += u":\"";
      text += value;
      text += u"\"";
    }
  }
  return text;
}

}  // namespace kivrun::params
