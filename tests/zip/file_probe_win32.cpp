#include <windows.h>

#include "tests/zip/file_probe.h"

namespace kivrun::testing {

os::LocalTime ModifiedLocalTime(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
  SYSTEMTIME utc{}, local{};
  ::FileTimeToSystemTime(&data.ftLastWriteTime, &utc);
  ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
  return {local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

std::uint32_t KeptAttributes() { return os::kAttrReadOnly | os::kAttrHidden | os::kAttrSystem | os::kAttrArchive; }

bool MakeLink(const std::filesystem::path& link, const std::filesystem::path& target, bool folder) {
  return ::CreateSymbolicLinkW(link.c_str(), target.c_str(), folder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) != 0;
}

}  // namespace kivrun::testing
