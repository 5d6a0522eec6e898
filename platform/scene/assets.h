// Where the scene's files come from: the form, its style sheet and the
// pictures, by file name. The program carries them inside its executable;
// tests may hand in others.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kivrun::scene {

// The names the scene asks for first; pictures are named by these files.
inline constexpr char kFormFile[] = "form.json";
inline constexpr char kStyleSheetFile[] = "styles.json";

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The file's bytes, valid for the life of the source; empty when there is
  // no such file.
  virtual std::span<const std::uint8_t> Find(std::string_view name) const = 0;
};

}  // namespace kivrun::scene
