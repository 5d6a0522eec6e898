// Pixels of the scene and the few ways it paints them.
//
// A pixel is premultiplied 32-bit BGRA: the layout UpdateLayeredWindow takes
// from a 32-bit DIB, so the window's frame is painted straight into the DIB
// with no conversion. Read as a little-endian uint32_t it is 0xAARRGGBB.
// Everything is blended source-over; every paint is clipped to a rectangle so
// a redraw touches only its dirty area.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/scene/geometry.h"

namespace kivrun::scene {

using Pixel = std::uint32_t;

inline constexpr std::uint8_t AlphaOf(Pixel p) { return static_cast<std::uint8_t>(p >> 24); }
inline constexpr std::uint8_t RedOf(Pixel p) { return static_cast<std::uint8_t>(p >> 16); }
inline constexpr std::uint8_t GreenOf(Pixel p) { return static_cast<std::uint8_t>(p >> 8); }
inline constexpr std::uint8_t BlueOf(Pixel p) { return static_cast<std::uint8_t>(p); }

// x / 255 rounded to nearest, exact for every x in [0, 255 * 255].
inline constexpr std::uint32_t Div255(std::uint32_t x) { return (x + 128 + ((x + 128) >> 8)) >> 8; }

// A straight colour as the form writes it (#AARRGGBB) made premultiplied.
Pixel Premultiply(std::uint32_t argb);
// Back to straight colour, for writing PNG files.
std::uint32_t Unpremultiply(Pixel p);

class Bitmap;

// A view of pixels owned elsewhere (a Bitmap, or a DIB section's memory).
class Canvas {
 public:
  Canvas(Pixel* pixels, int width, int height, int stride) noexcept
      : pixels_(pixels), width_(width), height_(height), stride_(stride) {}

  int Width() const { return width_; }
  int Height() const { return height_; }
  Rect Bounds() const { return {0, 0, width_, height_}; }
  Pixel At(int x, int y) const { return pixels_[y * stride_ + x]; }
  Pixel* Row(int y) { return pixels_ + y * stride_; }

  // Makes the rectangle fully transparent.
  void Clear(Rect r);
  void FillRect(Rect r, Pixel color, Rect clip);
  // A rectangle with corners of the given radius, anti-aliased by the
  // coverage of each pixel's centre band; radius 0 gives FillRect.
  void FillRoundRect(Rect r, float radius, Pixel color, Rect clip);
  // Copies `source` scaled to `dst` by nearest pixel (no smoothing), blended
  // by its alpha.
  void DrawBitmap(const Bitmap& source, Rect dst, Rect clip);
  // Blends `color` through an 8-bit coverage mask whose top-left is at (x, y).
  void DrawMask(const std::uint8_t* mask, int maskWidth, int maskHeight, int x, int y, Pixel color, Rect clip);

 private:
  Pixel* pixels_;
  int width_;
  int height_;
  int stride_;  // in pixels
};

// Pixels that own their memory: decoded pictures and headless frames.
class Bitmap {
 public:
  Bitmap() = default;
  Bitmap(int width, int height)
      : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {}

  int Width() const { return width_; }
  int Height() const { return height_; }
  Pixel At(int x, int y) const { return pixels_[static_cast<std::size_t>(y * width_ + x)]; }
  const Pixel* Data() const { return pixels_.data(); }
  Canvas View() { return Canvas(pixels_.data(), width_, height_, width_); }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<Pixel> pixels_;
};

}  // namespace kivrun::scene
