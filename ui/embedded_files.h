// The files of ui/ compiled into the program (see embed.cmake).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kivrun::ui {

struct EmbeddedFile {
  const char* name;
  std::span<const std::uint8_t> bytes;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace kivrun::ui
