// Pictures: PNG bytes to premultiplied pixels and back (the latter for
// snapshots of the scene).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/scene/canvas.h"

namespace kivrun::scene {

// Pictures larger than this on either side are refused before decoding: the
// window's largest is 554 pixels wide.
inline constexpr int kMaxPictureSide = 4096;

// Throws Error when the bytes are not a PNG picture within the size limit.
Bitmap DecodePng(std::span<const std::uint8_t> png);
// A PNG file (straight alpha) of the bitmap.
std::vector<std::uint8_t> EncodePng(const Bitmap& bitmap);

}  // namespace kivrun::scene
