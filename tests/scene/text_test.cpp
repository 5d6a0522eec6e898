#include <gtest/gtest.h>

#include <set>

#include "platform/os/text.h"
#include "platform/scene/font.h"
#include "platform/scene/text_layout.h"

namespace kivrun::scene {
namespace {

TEST(FontSize, SceneSizeToPointsAndPixels) {
  struct Case {
    float scene;
    int points;
    int pixels;
  } cases[] = {
      {13.0f, 10, 13},  // title
      {11.0f, 8, 11},   // status line and release notes
      {15.0f, 12, 16},  // action-button caption
      {9.0f, 8, 11},    // below 11 counts as 11
      {12.5f, 10, 13},  // rounded to the nearest whole size first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PointSizeFor(c.scene), c.points) << c.scene;
    EXPECT_EQ(EmPixelsFor(c.points), c.pixels) << c.scene;
  }
}

TEST(CodePoints, DecodesSurrogatesAndReplacesLoneOnes) {
  EXPECT_EQ(CodePoints(u"a\U00020000b"), U"a\U00020000b");
  EXPECT_EQ(CodePoints(std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)}), U"a\uFFFDb\uFFFD");
}

// Every character 10 pixels wide: the break rules on their own.
std::vector<std::u32string> Break(std::u32string_view text, int width, bool wrap = true) {
  const std::vector<int> advances(text.size(), 10);
  std::vector<std::u32string> out;
  for (const Line& l : BreakLines(text, advances, width, wrap)) out.emplace_back(text.substr(l.begin, l.end - l.begin));
  return out;
}

TEST(BreakLines, LatinAtSpacesChineseBetweenCharacters) {
  struct Case {
    std::u32string text;
    int width;
    std::vector<std::u32string> lines;
  } cases[] = {
      {U"aa bb cc", 50, {U"aa bb", U"cc"}},
      {U"aa bb cc", 45, {U"aa", U"bb", U"cc"}},
      {U"aa    bb", 30, {U"aa", U"bb"}},                      // the spaces hang at the line's end
      {U"abcdefgh", 30, {U"abc", U"def", U"gh"}},             // a word wider than the line
      {U"升级中请稍后", 40, {U"升级中请", U"稍后"}},
      {U"下载失败，完成", 40, {U"下载失", U"败，完成"}},      // "，" never starts a line
      {U"下载失败，Error:", 60, {U"下载失败，", U"Error:"}},
      {U"更新（重要）", 30, {U"更新", U"（重", U"要）"}},     // "（" never ends one
      {U"中文abc中文", 40, {U"中文", U"abc中", U"文"}},       // the Latin word stays whole
      {U"a\nb\r\nc\rd", 100, {U"a", U"b", U"c", U"d"}},
      {U"line\n", 100, {U"line", U""}},
      {U"", 100, {U""}},
      {U"aa bb cc", 20, {U"aa", U"bb", U"cc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Break(c.text, c.width), c.lines) << os::Utf16ToUtf8(std::u16string(c.text.begin(), c.text.end()));
  // Without wrap only line feeds break.
  EXPECT_EQ(Break(U"aa bb cc\ndd", 20, false), (std::vector<std::u32string>{U"aa bb cc", U"dd"}));
}

TEST(SystemFonts, TheWindowFamiliesCoverChineseAndLatin) {
  const std::u32string sample = CodePoints(u"Quarvo版本升级中，请稍后...0%取消关闭重试更新任务已取消下载完成正在安装解压失败秒后自动启动");
  for (const char16_t* family : {u"微软雅黑", u"Tahoma"}) {
    Font font(SystemFontSource().Faces(family), 11);
    for (char32_t c : sample) EXPECT_NE(font.Map(c).glyph, 0) << os::Utf16ToUtf8(family) << " lacks U+" << std::hex << static_cast<unsigned>(c);
    EXPECT_GT(font.LineHeight(), 11);
    EXPECT_LT(font.LineHeight(), 22);
  }
}

TEST(LayoutText, GlyphsStayInsideTheBoxAndAlign) {
  Font font(SystemFontSource().Faces(u"微软雅黑"), 11);
  const Rect box{10, 20, 120, 200};
  const std::u16string text = u"本次更新修复了若干问题并提升了稳定性，下载更快。Faster start-up and lower memory use.";
  const TextBlock block = LayoutText(text, font, box, TextAlign::Leading, TextAlign::Leading, true);
  std::set<int> baselines;
  for (const PlacedGlyph& g : block.glyphs) {
    baselines.insert(g.y);
    const auto& bitmap = font.Glyph(g.face, g.glyph);
    EXPECT_GE(g.x, box.x);
    EXPECT_LE(g.x + bitmap.left + bitmap.width, box.Right() + 1);  // ink may not pass the right edge
  }
  EXPECT_GE(baselines.size(), 4u);
  EXPECT_EQ(*baselines.begin(), box.y + font.Ascent());
  EXPECT_EQ(block.missing, 0);

  // One line centred both ways: as much room on either side.
  const TextBlock centred = LayoutText(u"取消", font, {0, 0, 100, 40}, TextAlign::Center, TextAlign::Center, false);
  ASSERT_EQ(centred.glyphs.size(), 2u);
  const int width = font.Map(U'取').advance + font.Map(U'消').advance;
  EXPECT_EQ(centred.glyphs[0].x, (100 - width) / 2);
  EXPECT_EQ(centred.glyphs[0].y, (40 - font.LineHeight()) / 2 + font.Ascent());
}

TEST(LayoutText, OverflowingCentredTextShowsItsFirstLine) {
  Font font(SystemFontSource().Faces(u"微软雅黑"), 11);
  const Rect box{0, 100, 60, 12};  // the status line's height
  const TextBlock one = LayoutText(u"下载失败", font, box, TextAlign::Leading, TextAlign::Center, true);
  const TextBlock many = LayoutText(u"下载失败，Error: 连接超时，请检查网络后重试", font, box, TextAlign::Leading,
                                    TextAlign::Center, true);
  ASSERT_FALSE(one.glyphs.empty());
  ASSERT_FALSE(many.glyphs.empty());
  // The first glyph of the long message stands where the short one does;
  // the lines after it fall below the box, where they are clipped.
  EXPECT_EQ(many.glyphs.front().x, one.glyphs.front().x);
  EXPECT_EQ(many.glyphs.front().y, one.glyphs.front().y);
  EXPECT_EQ(many.glyphs.front().glyph, one.glyphs.front().glyph);
}

TEST(LayoutText, HostileLengthIsCut) {
  Font font(SystemFontSource().Faces(u"Tahoma"), 11);
  const std::u16string huge(200000, u'x');
  const TextBlock block = LayoutText(huge, font, {0, 0, 100000, 20}, TextAlign::Leading, TextAlign::Leading, false);
  EXPECT_LE(block.glyphs.size(), kMaxLaidOutChars);
}

}  // namespace
}  // namespace kivrun::scene
