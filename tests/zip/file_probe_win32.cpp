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

}  // namespace kivrun::testing
