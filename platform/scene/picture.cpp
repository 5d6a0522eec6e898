/*
 * DecodePng turns PNG bytes into a premultiplied Bitmap through stb_image, forcing four channels
 * whatever the file holds; EncodePng unpremultiplies each pixel into RGBA bytes and has
 * stb_image_write stream the PNG into a vector.
 */
#include "platform/scene/picture.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <limits>
#include <memory>

#include "platform/os/error.h"

namespace kivrun::scene {

Bitmap DecodePng(std::span<const std::uint8_t> png) {
  // stb takes the length as int.
  if (png.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw Error("picture too large");
  const int length = static_cast<int>(png.size());
  int w = 0, h = 0, channels = 0;
  // The header alone says how big the picture is: check that before any
  // pixel memory is allocated.
  if (!stbi_info_from_memory(png.data(), length, &w, &h, &channels)) throw Error("picture is not a PNG file");
  if (w <= 0 || h <= 0 || w > kMaxPictureSide || h > kMaxPictureSide) throw Error("picture size out of range");
  // The deleter frees stb's buffer on every way out, including a throw from the Bitmap allocation.
  std::unique_ptr<stbi_uc, void (*)(void*)> rgba(stbi_load_from_memory(png.data(), length, &w, &h, &channels, 4),
                                                 stbi_image_free);
  if (!rgba) throw Error("picture is not a PNG file");
  Bitmap bitmap(w, h);
  Canvas view = bitmap.View();
  const stbi_uc* p = rgba.get();
  for (int y = 0; y < h; ++y) {
    Pixel* row = view.Row(y);
    for (int x = 0; x < w; ++x, p += 4) {
      // stb gives R, G, B, A bytes; they are packed as straight 0xAARRGGBB and then premultiplied.
      row[x] = Premultiply((std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) |
                           p[2]);
    }
  }
  return bitmap;
}

std::vector<std::uint8_t> EncodePng(const Bitmap& bitmap) {
  std::vector<std::uint8_t> rgba;
  // The size is computed in size_t so large bitmaps cannot overflow int.
  rgba.reserve(static_cast<std::size_t>(bitmap.Width()) * static_cast<std::size_t>(bitmap.Height()) * 4);
  for (int y = 0; y < bitmap.Height(); ++y) {
    for (int x = 0; x < bitmap.Width(); ++x) {
      const std::uint32_t c = Unpremultiply(bitmap.At(x, y));
      rgba.insert(rgba.end(), {RedOf(c), GreenOf(c), BlueOf(c), AlphaOf(c)});
    }
  }
  std::vector<std::uint8_t> png;
  // A captureless lambda converts to the function pointer stb expects; the context is the output
  // vector.
  auto sink = [](void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
  };
  if (!stbi_write_png_to_func(sink, &png, bitmap.Width(), bitmap.Height(), 4, rgba.data(), bitmap.Width() * 4)) {
    throw Error("cannot encode PNG");
  }
  return png;
}

}  // namespace kivrun::scene
