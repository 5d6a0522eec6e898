// Integer geometry of the scene. The window never scales: every place and size
// is a whole 96-DPI pixel, so rectangles are plain ints.
#pragma once

#include <algorithm>

namespace kivrun::scene {

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;

  int Right() const { return x + w; }
  int Bottom() const { return y + h; }
  bool Empty() const { return w <= 0 || h <= 0; }
  bool Contains(int px, int py) const { return px >= x && py >= y && px < Right() && py < Bottom(); }
  friend bool operator==(const Rect&, const Rect&) = default;
};

inline Rect Intersect(const Rect& a, const Rect& b) {
  const int l = std::max(a.x, b.x), t = std::max(a.y, b.y);
  const int r = std::min(a.Right(), b.Right()), btm = std::min(a.Bottom(), b.Bottom());
  if (r <= l || btm <= t) return {};
  return {l, t, r - l, btm - t};
}

// The smallest rectangle holding both; an empty one adds nothing.
inline Rect Union(const Rect& a, const Rect& b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  const int l = std::min(a.x, b.x), t = std::min(a.y, b.y);
  return {l, t, std::max(a.Right(), b.Right()) - l, std::max(a.Bottom(), b.Bottom()) - t};
}

// Free space around an object, in the order the form gives it: left, top,
// right, bottom.
struct Padding {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

inline Rect Inset(const Rect& r, const Padding& p) {
  return {r.x + p.left, r.y + p.top, std::max(0, r.w - p.left - p.right), std::max(0, r.h - p.top - p.bottom)};
}

}  // namespace kivrun::scene
