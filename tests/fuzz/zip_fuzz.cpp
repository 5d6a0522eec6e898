// Extraction of an untrusted package through UnZipFile on the real file
// system: each input is written as archive.zip into a fresh temporary folder
// and extracted into a folder four levels below it; the temporary folder is
// removed afterwards.
//
// Beyond the sanitizers: nothing may appear anywhere in the temporary folder
// but the archive and what lies below the destination, and what the
// extraction makes is plain files and folders, never a link. (An entry that
// climbed out of the destination by up to four levels would land inside the
// temporary folder and be seen; entry names are resolved before anything is
// created, so a longer climb is no different from a short one.)
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "fileops/unzip_file.h"
#include "platform/os/text.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

namespace fs = std::filesystem;

// The new folder, made with mkdtemp so that concurrent runs never share one.
fs::path MakeTempFolder() {
  std::string pattern = (fs::temp_directory_path() / "kivrun-zip-fuzz-XXXXXX").string();
  FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
  return pattern;
}

bool Below(const fs::path& path, const fs::path& folder) {
  const fs::path relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = MakeTempFolder();
  const fs::path archive = root / "archive.zip";
  const fs::path dest = root / "a" / "b" / "c" / "out";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }

  const bool extracted =
      kivrun::fileops::UnZipFile(kivrun::os::SystemPlatform().files, kivrun::os::Utf8ToUtf16(archive.string()),
                                 kivrun::os::Utf8ToUtf16(dest.string()), u"");

  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    const fs::path& path = entry.path();
    FUZZ_CHECK(!entry.is_symlink());
    FUZZ_CHECK(entry.is_regular_file() || entry.is_directory());
    const bool isDestOrParent = path == dest || Below(dest, path);
    if (path != archive && !isDestOrParent && !Below(path, dest)) {
      std::fprintf(stderr, "written outside the destination: %s\n", path.c_str());
      std::abort();
    }
  }
  if (extracted) FUZZ_CHECK(fs::is_directory(dest));

  std::error_code ignored;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ignored);
  FUZZ_CHECK(fs::remove_all(root, ignored) != static_cast<std::uintmax_t>(-1));
  return 0;
}
