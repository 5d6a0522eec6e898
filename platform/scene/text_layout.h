// Text placed in a box: lines broken the way Chinese and Latin text break,
// then aligned. The result is a list of glyphs at whole-pixel pen positions,
// so each glyph's bitmap is rasterised once and reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scene/font.h"
#include "platform/scene/geometry.h"

namespace kivrun::scene {

enum class TextAlign { Leading, Center, Trailing };

// Longest text that is laid out; the rest is dropped. Release notes come from
// the update service, and no box of the window shows a fraction of this.
inline constexpr std::size_t kMaxLaidOutChars = 8192;

// UTF-16 to code points; an unpaired surrogate becomes U+FFFD.
std::u32string CodePoints(std::u16string_view text);

struct Line {
  std::size_t begin = 0;  // code-point indices; end excludes the line's
  std::size_t end = 0;    // trailing spaces and its line break
  int width = 0;          // pixels, trailing spaces excluded
};

// Breaks text into lines: at line feeds (LF, CR, CR LF) always, and where a
// line would grow wider than maxWidth when wrap is on: after a run of spaces,
// or between two characters when either is CJK (not before closing or after
// opening punctuation). A word wider than a line is broken between characters.
std::vector<Line> BreakLines(std::u32string_view text, std::span<const int> advances, int maxWidth, bool wrap);

struct PlacedGlyph {
  const FontFace* face = nullptr;
  int glyph = 0;
  int x = 0;  // pen position on the baseline, window pixels
  int y = 0;
};

struct TextBlock {
  std::vector<PlacedGlyph> glyphs;
  int missing = 0;  // characters no face of the chain has (drawn as boxes)
};

// Vertical centring centres the whole block, except that a block taller than
// the box keeps its first line centred as if it stood alone.
TextBlock LayoutText(std::u16string_view text, Font& font, Rect box, TextAlign horizontal, TextAlign vertical,
                     bool wrap);

}  // namespace kivrun::scene
