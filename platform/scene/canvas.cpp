/*
 * Paints into a canvas of premultiplied ARGB pixels, alpha in the top byte and blue in the lowest.
 * Each drawing call first intersects its shape with the clip and the canvas Bounds, then blends
 * into the rows with the source-over rule in Over; Scale weights a colour by a 0..255 coverage for
 * antialiased edges and masks. Premultiply and Unpremultiply convert to and from straight ARGB.
 */
#include "platform/scene/canvas.h"

#include <algorithm>
#include <cmath>

namespace kivrun::scene {
namespace {

// Source-over of premultiplied pixels.
Pixel Over(Pixel src, Pixel dst) {
  const std::uint32_t sa = AlphaOf(src);
  // An opaque source replaces the destination and a zero source leaves it; otherwise each channel
  // adds the destination weighted by 255 minus the source alpha.
  if (sa == 255) return src;
  if (src == 0) return dst;
  const std::uint32_t k = 255 - sa;
  const std::uint32_t a = sa + Div255(AlphaOf(dst) * k);
  const std::uint32_t r = RedOf(src) + Div255(RedOf(dst) * k);
  const std::uint32_t g = GreenOf(src) + Div255(GreenOf(dst) * k);
  const std::uint32_t b = BlueOf(src) + Div255(BlueOf(dst) * k);
  return (a << 24) | (r << 16) | (g << 8) | b;
}

// A premultiplied pixel scaled by a coverage of 0..255.
Pixel Scale(Pixel p, std::uint32_t coverage) {
  if (coverage >= 255) return p;
  return (Div255(AlphaOf(p) * coverage) << 24) | (Div255(RedOf(p) * coverage) << 16) |
         (Div255(GreenOf(p) * coverage) << 8) | Div255(BlueOf(p) * coverage);
}

}  // namespace

Pixel Premultiply(std::uint32_t argb) {
  // Example: 0x80FF0000 has alpha 128, so red becomes Div255(255*128), about 128.
  const std::uint32_t a = argb >> 24;
  return (a << 24) | (Div255(((argb >> 16) & 0xFF) * a) << 16) | (Div255(((argb >> 8) & 0xFF) * a) << 8) |
         Div255((argb & 0xFF) * a);
}

std::uint32_t Unpremultiply(Pixel p) {
  const std::uint32_t a = AlphaOf(p);
  if (a == 0) return 0;
  if (a == 255) return p;
  // Rounds by adding half the alpha: red 128 at alpha 128 gives (128*255+64)/128 = 255; the clamp
  // caps channels larger than their alpha.
  auto up = [a](std::uint32_t c) { return std::min<std::uint32_t>(255, (c * 255 + a / 2) / a); };
  return (a << 24) | (up(RedOf(p)) << 16) | (up(GreenOf(p)) << 8) | up(BlueOf(p));
}

void Canvas::Clear(Rect r) {
  r = Intersect(r, Bounds());
  for (int y = r.y; y < r.Bottom(); ++y) std::fill_n(Row(y) + r.x, r.w, Pixel{0});
}

void Canvas::FillRect(Rect r, Pixel color, Rect clip) {
  if (AlphaOf(color) == 0 && color == 0) return;  // an invisible fill paints nothing
  r = Intersect(Intersect(r, clip), Bounds());
  for (int y = r.y; y < r.Bottom(); ++y) {
    Pixel* row = Row(y);
    for (int x = r.x; x < r.Right(); ++x) row[x] = Over(color, row[x]);
  }
}

void Canvas::FillRoundRect(Rect r, float radius, Pixel color, Rect clip) {
  // A 10 by 4 rectangle with radius 5 gets radius 2; a non-positive radius falls back to a plain
  // fill.
  radius = std::clamp(radius, 0.0f, static_cast<float>(std::min(r.w, r.h)) / 2.0f);
  if (radius <= 0.0f) return FillRect(r, color, clip);
  if (color == 0) return;
  const Rect area = Intersect(Intersect(r, clip), Bounds());
  const float cx = static_cast<float>(r.x) + static_cast<float>(r.w) / 2.0f;
  const float cy = static_cast<float>(r.y) + static_cast<float>(r.h) / 2.0f;
  // hx and hy are the half sizes of the inner rectangle whose corners are the arc centres.
  const float hx = static_cast<float>(r.w) / 2.0f - radius;
  const float hy = static_cast<float>(r.h) / 2.0f - radius;
  for (int y = area.y; y < area.Bottom(); ++y) {
    Pixel* row = Row(y);
    const float qy = std::fabs(static_cast<float>(y) + 0.5f - cy) - hy;
    for (int x = area.x; x < area.Right(); ++x) {
      const float qx = std::fabs(static_cast<float>(x) + 0.5f - cx) - hx;
      // Signed distance from the pixel's centre to the outline; a pixel whose
      // centre lies half a pixel inside is fully covered, which keeps the
      // straight edges on pixel boundaries crisp.
      const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
      const float inside = std::min(std::max(qx, qy), 0.0f);
      // In a 10-wide rectangle at x 0 with radius 2, the first column has qx 1.5, distance -0.5,
      // coverage 1.
      const float coverage = std::clamp(0.5f - (outside + inside - radius), 0.0f, 1.0f);
      if (coverage <= 0.0f) continue;
      const auto c = static_cast<std::uint32_t>(std::lround(coverage * 255.0f));
      row[x] = Over(Scale(color, c), row[x]);
    }
  }
}

void Canvas::DrawBitmap(const Bitmap& source, Rect dst, Rect clip) {
  if (source.Width() <= 0 || source.Height() <= 0 || dst.Empty()) return;
  const Rect area = Intersect(Intersect(dst, clip), Bounds());
  for (int y = area.y; y < area.Bottom(); ++y) {
    // Nearest source pixel to the destination pixel's centre.
    const int sy = static_cast<int>((static_cast<long long>(y - dst.y) * 2 + 1) * source.Height() / (2LL * dst.h));
    Pixel* row = Row(y);
    for (int x = area.x; x < area.Right(); ++x) {
      const int sx = static_cast<int>((static_cast<long long>(x - dst.x) * 2 + 1) * source.Width() / (2LL * dst.w));
      row[x] = Over(source.At(sx, sy), row[x]);
    }
  }
}

void Canvas::DrawMask(const std::uint8_t* mask, int maskWidth, int maskHeight, int x, int y, Pixel color,
                      Rect clip) {
  const Rect area = Intersect(Intersect({x, y, maskWidth, maskHeight}, clip), Bounds());
  for (int py = area.y; py < area.Bottom(); ++py) {
    // The mask is row-major, maskWidth bytes per row, with its top-left at x, y; clipping to its
    // rectangle first keeps every index inside it.
    const std::uint8_t* m = mask + (py - y) * maskWidth;
    Pixel* row = Row(py);
    for (int px = area.x; px < area.Right(); ++px) {
      const std::uint8_t c = m[px - x];
      if (c != 0) row[px] = Over(Scale(color, c), row[px]);
    }
  }
}

}  // namespace kivrun::scene
