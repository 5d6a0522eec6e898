/*
 * Serves the compiled-in ui files as a scene::AssetSource by scanning kEmbeddedFiles for each
 * name; WindowAssets returns one shared static instance.
 */
#include "ui/window_assets.h"

#include <string_view>

#include "ui/embedded_files.h"

namespace kivrun::ui {
namespace {

class EmbeddedAssets final : public scene::AssetSource {
 public:
  std::span<const std::uint8_t> Find(std::string_view name) const override {
    for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
      if (name == kEmbeddedFiles[i].name) return kEmbeddedFiles[i].bytes;
    }
    // An unknown name yields an empty span rather than an error.
    return {};
  }
};

}  // namespace

const scene::AssetSource& WindowAssets() {
  static const EmbeddedAssets assets;
  return assets;
}

}  // namespace kivrun::ui
