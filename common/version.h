// The installed product's version resource, and how two version texts compare.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os/os.h"

namespace kivrun::common {

// The twelve standard strings of an executable's version resource; a string the
// resource lacks stays empty.
struct TEXEVersionData {
  std::u16string CompanyName;
  std::u16string FileDescription;
  std::u16string FileVersion;
  std::u16string InternalName;
  std::u16string LegalCopyright;
  std::u16string LegalTrademarks;
  std::u16string OriginalFileName;
  std::u16string ProductName;
  std::u16string ProductVersion;
  std::u16string Comments;
  std::u16string PrivateBuild;
  std::u16string SpecialBuild;
};

// Fills data from the version resource of the file at path, in the first
// translation it lists. Throws Error with the system's last error code and
// message when the file has no readable version resource or no translation.
void ReadEXEVersionData(os::VersionInfo& api, const std::u16string& path, TEXEVersionData& data);

// Positive when newest is newer than installed, negative when older, 0 when
// equal or when either is empty. Only the first four dotted parts count; a
// part that is not an integer counts as -1, a part that is missing as 0.
std::int32_t CompareVersion(const std::u16string& newest, const std::u16string& installed);

}  // namespace kivrun::common
