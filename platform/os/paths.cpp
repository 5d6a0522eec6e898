#include "platform/os/os.h"

namespace kivrun::os {
namespace {

std::size_t LastSeparator(std::u16string_view path) {
  // ':' ends a drive prefix ("C:b.exe"), as it does for the system's own split.
  return path.find_last_of(u"\\/:");
}

}  // namespace

std::u16string FolderOf(std::u16string_view path) {
  const std::size_t at = LastSeparator(path);
  return at == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(0, at + 1));
}

std::u16string FileNameOf(std::u16string_view path) {
  const std::size_t at = LastSeparator(path);
  return std::u16string(at == std::u16string_view::npos ? path : path.substr(at + 1));
}

}  // namespace kivrun::os
