// The update service's reply as the form reads it: UTF-8 bytes decoded to
// UTF-16, parsed, then the members the form asks for. An input holding a NUL
// byte is split there: the text after it is one more dotted path to read,
// so paths are fuzzed alongside documents.
//
// Beyond the sanitizers: reading a path twice gives the same answer, and a
// missing member gives the default back, whichever default is asked for.
#include "platform/json/json_reader.h"
#include "platform/os/text.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

void ReadPath(const kivrun::json::JsonReader& reader, std::u16string_view path) {
  const std::int64_t a = reader.IntByPath(path, -1);
  const std::int64_t b = reader.IntByPath(path, 7);
  FUZZ_CHECK(a == b || (a == -1 && b == 7));
  const std::u16string text = reader.TextByPath(path, u"\x1");
  FUZZ_CHECK(text == reader.TextByPath(path, u"\x1"));
  // A member's text never equals this default, so it alone says "missing";
  // a missing member has no integer either.
  if (text == u"\x1") FUZZ_CHECK(a == -1 && b == 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = kivrun::fuzz::Bytes(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view document = input.substr(0, nul);

  kivrun::json::JsonReader reader;
  if (!reader.TryParse(kivrun::os::Utf8ToUtf16(document))) {
    FUZZ_CHECK(reader.TextByPath(u"Code", u"none") == u"none");
    return 0;
  }
  for (const char16_t* path : {u"Code", u"Data.LatestVersion", u"Data.DownloadUrl", u"Data.UpdateContent",
                               u"Data.Sha256", u"Data.Signature", u"", u".", u"Data..x"})
    ReadPath(reader, path);
  if (nul != std::string_view::npos) ReadPath(reader, kivrun::os::Utf8ToUtf16(input.substr(nul + 1)));
  return 0;
}
