// The command-line split and the pass-through text: the input, one byte per
// UTF-16 unit, is the whole command line the updater was started with.
//
// Beyond the sanitizers: every argument the split returns is non-empty, every
// collected line is a name and "=", and the pass-through text holds one
// /name per line.
#include <algorithm>

#include "params/fs_param.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivrun::params;
  const std::u16string commandLine = kivrun::fuzz::Widen(kivrun::fuzz::Bytes(data, size));

  const std::vector<std::u16string> args = SplitCommandLine(commandLine);
  for (const std::u16string& arg : args) FUZZ_CHECK(!arg.empty());

  TFsParamManager manager(commandLine);
  // A name may itself hold '=' (the text then splits at the first one), so
  // only "a name, then =" is certain.
  for (const std::u16string& line : manager.Lines()) FUZZ_CHECK(line.find(u'=', 1) != std::u16string::npos);
  FUZZ_CHECK(manager.Lines().size() + 1 <= std::max<std::size_t>(args.size(), 1));

  const std::u16string text = manager.GetParamText();
  std::size_t slashes = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == u'/' && (i == 0 || text[i - 1] == u' ')) ++slashes;
  FUZZ_CHECK(manager.Lines().empty() == text.empty());
  FUZZ_CHECK(slashes >= manager.Lines().size());
  return 0;
}
