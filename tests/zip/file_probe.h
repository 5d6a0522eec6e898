// What a test reads back from a file that the os layer only ever writes.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/os/os.h"

namespace kivrun::testing {

// The file's last-write time in the local time zone.
os::LocalTime ModifiedLocalTime(const std::filesystem::path& path);

// The attribute bits this platform's file system keeps (read-only alone on
// POSIX; read-only, hidden, system and archive on Windows).
std::uint32_t KeptAttributes();

// Makes `link` a symbolic link to `target` (a folder link when `folder`) that
// the file system reports as a reparse point. False where the system cannot
// make one (Wine has no link to a file that it reports as a link).
bool MakeLink(const std::filesystem::path& link, const std::filesystem::path& target, bool folder);
// Removes `link` if it is a symbolic link, never what it points to.
void RemoveLink(const std::filesystem::path& link);

}  // namespace kivrun::testing
