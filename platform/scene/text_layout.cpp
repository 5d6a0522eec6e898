#include "platform/scene/text_layout.h"

#include <algorithm>

namespace kivrun::scene {
namespace {

bool IsSpace(char32_t c) { return c == U' ' || c == U'\t' || c == 0x3000; }
bool IsLineFeed(char32_t c) { return c == U'\n' || c == U'\r'; }

bool IsCjk(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) ||   // Hangul jamo
         (c >= 0x2E80 && c <= 0x303F) ||   // radicals, CJK symbols and punctuation
         (c >= 0x3040 && c <= 0x9FFF) ||   // kana, bopomofo, ideographs
         (c >= 0xA000 && c <= 0xA4CF) ||   // Yi
         (c >= 0xAC00 && c <= 0xD7AF) ||   // Hangul syllables
         (c >= 0xF900 && c <= 0xFAFF) ||   // compatibility ideographs
         (c >= 0xFE30 && c <= 0xFE4F) ||   // compatibility forms
         (c >= 0xFF00 && c <= 0xFFEF) ||   // full-width forms
         (c >= 0x20000 && c <= 0x3FFFF);  // supplementary ideographs
}

// Characters a line may not start with: closing punctuation, so "，" or "%"
// stays with the text before it.
bool IsClosing(char32_t c) {
  static constexpr std::u32string_view kClosing =
      U"!),.:;?]}%\u3001\u3002\uFF0C\uFF0E\uFF1A\uFF1B\uFF1F\uFF01\uFF09\uFF3D\uFF5D\u300D\u300F\u3011\u3009"
      U"\u300B\u3015\u3017\u3019\u301B\u301E\u201D\u2019\u2026\u2025\u30FC\u3005\u309D\u309E\u30FB\uFF05";
  return kClosing.find(c) != std::u32string_view::npos;
}

// Characters a line may not end with: opening punctuation.
bool IsOpening(char32_t c) {
  static constexpr std::u32string_view kOpening =
      U"([{\uFF08\uFF3B\uFF5B\u300C\u300E\u3010\u3008\u300A\u3014\u3016\u3018\u301A\u201C\u2018";
  return kOpening.find(c) != std::u32string_view::npos;
}

bool CanBreakBetween(char32_t before, char32_t after) {
  if (IsSpace(after)) return false;  // spaces stay at the end of the line they follow
  if (IsSpace(before)) return true;
  return (IsCjk(before) || IsCjk(after)) && !IsClosing(after) && !IsOpening(before);
}

int FloorHalf(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

std::u32string CodePoints(std::u16string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((char32_t{c} - 0xD800) << 10) + (char32_t{text[i + 1]} - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<Line> BreakLines(std::u32string_view text, std::span<const int> advances, int maxWidth, bool wrap) {
  std::vector<Line> lines;
  const std::size_t n = text.size();
  std::size_t start = 0;
  for (;;) {
    std::size_t end = n, next = n + 1;
    std::size_t lastBreak = 0;  // 0: none yet (a break is never at a line's start)
    int width = 0;
    for (std::size_t i = start; i < n; ++i) {
      const char32_t c = text[i];
      if (IsLineFeed(c)) {
        end = i;
        next = i + ((c == U'\r' && i + 1 < n && text[i + 1] == U'\n') ? 2 : 1);
        break;
      }
      if (i > start && CanBreakBetween(text[i - 1], c)) lastBreak = i;
      if (wrap && i > start && !IsSpace(c) && width + advances[i] > maxWidth) {
        end = next = lastBreak > start ? lastBreak : i;
        break;
      }
      width += advances[i];
    }
    std::size_t trimmed = end;
    while (trimmed > start && IsSpace(text[trimmed - 1])) --trimmed;
    int lineWidth = 0;
    for (std::size_t i = start; i < trimmed; ++i) lineWidth += advances[i];
    lines.push_back({start, trimmed, lineWidth});
    if (next > n) break;
    start = next;
  }
  return lines;
}

TextBlock LayoutText(std::u16string_view text, Font& font, Rect box, TextAlign horizontal, TextAlign vertical,
                     bool wrap) {
  TextBlock block;
  std::u32string cps = CodePoints(text);
  if (cps.size() > kMaxLaidOutChars) cps.resize(kMaxLaidOutChars);
  std::vector<int> advances(cps.size());
  std::vector<Font::Mapped> mapped(cps.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    // Control characters (other than line feeds, which break lines) take no
    // room and draw nothing.
    if (cps[i] < 0x20 || cps[i] == 0x7F) continue;
    mapped[i] = font.Map(cps[i]);
    advances[i] = mapped[i].advance;
    if (mapped[i].glyph == 0) ++block.missing;
  }
  const std::vector<Line> lines = BreakLines(cps, advances, box.w, wrap);
  const int lineHeight = font.LineHeight();
  const int blockHeight = static_cast<int>(lines.size()) * lineHeight;
  int top = box.y;
  if (vertical == TextAlign::Center) {
    top = box.y + FloorHalf(box.h - blockHeight);
    // Wrapped text taller than its box keeps its first line where a single
    // line would stand: the start of a long status message is what the user
    // needs to read, and the box clips the rest.
    if (blockHeight > box.h) top = std::max(top, box.y + FloorHalf(box.h - lineHeight));
  }
  if (vertical == TextAlign::Trailing) top = box.Bottom() - blockHeight;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const int lineTop = top + static_cast<int>(k) * lineHeight;
    if (lineTop >= box.Bottom()) break;
    if (lineTop + lineHeight <= box.y) continue;  // wholly above the box: clipped away
    const Line& line = lines[k];
    int pen = box.x;
    if (horizontal == TextAlign::Center) pen = box.x + FloorHalf(box.w - line.width);
    if (horizontal == TextAlign::Trailing) pen = box.Right() - line.width;
    for (std::size_t i = line.begin; i < line.end; ++i) {
      if (mapped[i].face && !IsSpace(cps[i])) {
        block.glyphs.push_back({mapped[i].face, mapped[i].glyph, pen, lineTop + font.Ascent()});
      }
      pen += advances[i];
    }
  }
  return block;
}

}  // namespace kivrun::scene
