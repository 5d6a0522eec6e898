/*
 * POSIX forms of the file probes: stat reads the modification time, which is split into local
 * calendar fields, and symlink, lstat and unlink make and remove links.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "tests/zip/file_probe.h"

namespace kivrun::testing {

os::LocalTime ModifiedLocalTime(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  std::tm tm{};
  ::localtime_r(&st.st_mtime, &tm);
  // std::tm counts years from 1900 and months from 0, hence the offsets.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::uint32_t KeptAttributes() { return os::kAttrReadOnly; }

// A POSIX symbolic link is the same for a file or a folder, so folder is unused.
bool MakeLink(const std::filesystem::path& link, const std::filesystem::path& target, bool /*folder*/) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

void RemoveLink(const std::filesystem::path& link) {
  struct stat st {};
  // lstat does not follow the link, so only a link itself is ever unlinked.
  if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(link.c_str());
}

}  // namespace kivrun::testing
