// What the scene tests share: the program's own window definition in a
// headless window, and a few pixel helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>

#include "platform/scene/headless/headless_window.h"
#include "platform/scene/picture.h"
#include "ui/window_assets.h"

namespace kivrun::scene {

inline void PrintTo(const Rect& r, std::ostream* os) { *os << "{" << r.x << ", " << r.y << ", " << r.w << ", " << r.h << "}"; }

namespace testing {

// A picture of the program's definition, decoded.
inline const Bitmap& UiPicture(const std::string& file) {
  static std::map<std::string, Bitmap> cache;
  auto it = cache.find(file);
  if (it == cache.end()) it = cache.emplace(file, DecodePng(ui::WindowAssets().Find(file))).first;
  return it->second;
}

inline std::string Hex(Pixel p) {
  char s[16];
  std::snprintf(s, sizeof s, "#%08X", static_cast<unsigned>(p));
  return s;
}

// `picture` over the window background, as the frame shows it at `at`
// (only the background lies under the title buttons).
inline Bitmap OverBackground(const Bitmap& picture, Rect at) {
  Bitmap out(at.w, at.h);
  Canvas canvas = out.View();
  canvas.DrawBitmap(UiPicture("background.png"), {-at.x, -at.y, 554, 394}, canvas.Bounds());
  canvas.DrawBitmap(picture, {0, 0, at.w, at.h}, canvas.Bounds());
  return out;
}

class WindowTest : public ::testing::Test {
 protected:
  HeadlessWindow window{ui::WindowAssets()};

  Pixel At(int x, int y) { return window.Frame().At(x, y); }
  Rect Bounds(const char* name) { return window.GetScene().Object(name).bounds; }
};

}  // namespace testing
}  // namespace kivrun::scene
