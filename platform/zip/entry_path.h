// Where an archive entry may land below the destination folder. An entry's
// name is untrusted: it may name a drive, an absolute path, a climb out of the
// destination through "..", a device, or an alternate data stream.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivrun::zip {

// The entry's path relative to the destination folder, with backslashes and
// without leading or trailing separators ("" is the destination itself). A
// drive letter ("C:") and leading slashes or backslashes are dropped, so the
// entry lands below the destination; "." and ".." segments are resolved, and a
// path that would then lie outside the destination gives nullopt.
std::optional<std::u16string> RelativeDestination(std::u16string_view entryName);

// True when every segment of a relative path is a name that Windows creates
// as spelled: no control characters, none of < > : " | ? * (a colon would open
// an alternate data stream), no trailing dot or space (the system strips them,
// so "a." and "a" would be one file), and no device name such as CON or LPT1
// (opening one reaches the device, not a file).
bool IsPlainWindowsPath(std::u16string_view relative);

}  // namespace kivrun::zip
