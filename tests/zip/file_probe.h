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

}  // namespace kivrun::testing
