#include <gtest/gtest.h>

#include <vector>

#include "scene_fixture.h"

namespace kivrun::scene::testing {
namespace {

// ---------------------------------------------------------------- the panel

TEST_F(WindowTest, Background_OpaquePanelInsideASoftShadow) {
  struct Case {
    int x, y;
    int alpha;
  } cases[] = {
      {27, 27, 255},   {526, 366, 255}, {276, 60, 255},  // the panel, corners included
      {26, 200, 37},   {527, 200, 37},  {276, 26, 37},   {276, 367, 37},  // next to it
      {0, 200, 1},     {553, 200, 1},   {276, 0, 1},     {276, 393, 1},   // the window's edge
      {0, 0, 1},       {553, 393, 1},                                     // its corners
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlphaOf(At(c.x, c.y)), c.alpha) << c.x << "," << c.y;
    // Where nothing else draws, the frame is the picture itself.
    EXPECT_EQ(Hex(At(c.x, c.y)), Hex(UiPicture("background.png").At(c.x, c.y))) << c.x << "," << c.y;
  }
  // The shadow thins out steadily towards the edge, in its own dark colour.
  for (int x = 26; x > 0; --x) {
    EXPECT_GE(AlphaOf(At(x - 1, 200)), 1);
    EXPECT_LE(AlphaOf(At(x - 1, 200)), AlphaOf(At(x, 200)));
  }
  const std::uint32_t shadow = Unpremultiply(At(26, 200));
  EXPECT_LE(RedOf(shadow), 8);
  EXPECT_LE(GreenOf(shadow), 1);
  EXPECT_LE(BlueOf(shadow), 3);
}

TEST_F(WindowTest, Images_LogoStaysSixteenPixelsCentredInItsBox) {
  // 16 x 22 box at (39, 37): the 16 x 16 logo sits 3 pixels down.
  EXPECT_EQ(Hex(At(39 + 8, 40)), Hex(OverBackground(UiPicture("logo.png"), {39, 40, 16, 16}).At(8, 0)));
  const Bitmap expected = OverBackground(UiPicture("logo.png"), {39, 40, 16, 16});
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) ASSERT_EQ(Hex(At(39 + x, 40 + y)), Hex(expected.At(x, y))) << x << "," << y;
  }
  // The box's two spare rows above and below show the panel.
  EXPECT_EQ(Hex(At(47, 38)), Hex(UiPicture("background.png").At(47, 38)));
  EXPECT_EQ(Hex(At(47, 57)), Hex(UiPicture("background.png").At(47, 57)));
}

// ---------------------------------------------------------- the progress bar

class ProgressTest : public WindowTest {
 protected:
  static constexpr int kTop = 297;
  // Columns of the bar that show the fill picture: the rest shows the panel.
  void ExpectFilledColumns(int filled) {
    const Bitmap& fill = UiPicture("progress_fill.png");
    const Bitmap& panel = UiPicture("background.png");
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 500; ++x) {
        const Pixel want = x < filled ? fill.At(x, y) : panel.At(27 + x, kTop + y);
        ASSERT_EQ(Hex(At(27 + x, kTop + y)), Hex(want)) << "column " << x << " row " << y << ", filled " << filled;
      }
    }
  }
};

TEST_F(ProgressTest, ValueRevealsTheGradientFromTheLeft) {
  struct Case {
    float value;
    int filled;
  } cases[] = {
      {0.0f, 0},      // an empty track: nothing but the panel
      {1.0f, 5},      // the first visible fill: the gradient's leftmost colours
      {0.4f, 0},      // 2 pixels: too narrow to draw
      {37.0f, 185},   // not stretched: the left part of the gradient
      {100.0f, 500},  // the whole gradient
      {250.0f, 500},  // past Max the fill stops at the track's end
      {-5.0f, 0},
  };
  for (const auto& c : cases) {
    window.ProgressBar1.SetValue(c.value);
    ExpectFilledColumns(c.filled);
  }
  // The ends of the gradient are the colours the bar is known by.
  window.ProgressBar1.SetValue(100.0f);
  EXPECT_EQ(Hex(At(27, kTop)), "#FF3DE7FF");
  EXPECT_EQ(Hex(At(526, kTop)), "#FF2F88FF");
}

TEST_F(ProgressTest, MinAndMaxAloneChangeNothingOnScreen) {
  window.ProgressBar1.SetValue(50.0f);
  window.Frame();
  const int repaints = window.RepaintCount();
  window.ProgressBar1.SetMin(0.0f);
  window.ProgressBar1.SetMax(200.0f);
  EXPECT_TRUE(window.PendingRepaint().Empty());
  ExpectFilledColumns(250);
  // The new range takes effect with the next value.
  window.ProgressBar1.SetValue(100.0f);
  ExpectFilledColumns(250);
  window.ProgressBar1.SetValue(120.0f);
  ExpectFilledColumns(300);
  // With Max not above Min the indicator stays as it was.
  window.ProgressBar1.SetMax(0.0f);
  window.ProgressBar1.SetValue(10.0f);
  EXPECT_TRUE(window.PendingRepaint().Empty());
  ExpectFilledColumns(300);
  EXPECT_EQ(window.ProgressBar1.Value(), 10.0f);
  EXPECT_EQ(window.RepaintCount(), repaints + 1);
}

TEST_F(ProgressTest, ResetAtZeroAndRepeatedValuesRepaintNothing) {
  window.Frame();
  const int repaints = window.RepaintCount();
  window.ProgressBar1.SetMin(0.0f);
  window.ProgressBar1.SetMax(100.0f);
  window.ProgressBar1.SetValue(0.0f);
  window.Hint.SetText(window.Hint.Text());
  window.cancelButton.SetText(u"取消");
  window.cancelButton.SetVisible(true);
  EXPECT_TRUE(window.PendingRepaint().Empty());
  window.Frame();
  EXPECT_EQ(window.RepaintCount(), repaints);
}

TEST_F(ProgressTest, AProgressStepRepaintsOnlyTheBarAndTheStatusLine) {
  window.Frame();
  window.ProgressBar1.SetValue(42.0f);
  EXPECT_EQ(window.PendingRepaint(), (Rect{27, 297, 500, 6}));
  window.Hint.SetText(u"升级中，请稍后...42%");
  EXPECT_EQ(window.PendingRepaint(), (Rect{27, 277, 500, 26}));
  // Many changes before the next frame cost one repaint.
  const int repaints = window.RepaintCount();
  for (int i = 43; i <= 99; ++i) window.ProgressBar1.SetValue(static_cast<float>(i));
  window.Frame();
  EXPECT_EQ(window.RepaintCount(), repaints + 1);
  ExpectFilledColumns(495);
}

// ------------------------------------------------------------------ buttons

constexpr int kButtonX = 235, kButtonY = 334;  // inside the capsule, left of the caption

TEST_F(WindowTest, ActionButton_FillFollowsThePointer) {
  int clicks = 0;
  window.cancelButton.OnClick = [&] { ++clicks; };
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* fill;
    int clicks;
  } steps[] = {
      {"starts normal", [] {}, "#FF106CE7", 0},
      {"hover", [&] { window.MovePointer(kButtonX, kButtonY); }, "#FF2E89FF", 0},
      {"press", [&] { EXPECT_TRUE(window.Press(kButtonX, kButtonY)); }, "#FF30ABF9", 0},
      {"release over it clicks", [&] { window.Release(kButtonX + 40, kButtonY); }, "#FF2E89FF", 1},
      {"leave", [&] { window.MovePointer(10, 10); }, "#FF106CE7", 1},
      {"press again", [&] { window.Press(kButtonX, kButtonY); }, "#FF30ABF9", 1},
      {"dragged off while held", [&] { window.MovePointer(100, 340); }, "#FF106CE7", 1},
      {"back on while held", [&] { window.MovePointer(kButtonX, kButtonY); }, "#FF30ABF9", 1},
      {"released elsewhere: no click", [&] { window.Release(100, 340); }, "#FF106CE7", 1},
      {"pointer leaves the window", [&] { window.MovePointer(kButtonX, kButtonY), window.LeavePointer(); },
       "#FF106CE7", 1},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(Hex(At(kButtonX, kButtonY)), s.fill) << s.what;
    EXPECT_EQ(clicks, s.clicks) << s.what;
  }
}

TEST_F(WindowTest, ActionButton_IsAnAntialiasedCapsule) {
  const Bitmap& panel = UiPicture("background.png");
  // Square corners of the 100 x 36 box lie outside the capsule.
  for (auto [x, y] : {std::pair{227, 316}, {326, 316}, {227, 351}, {326, 351}}) {
    EXPECT_EQ(Hex(At(x, y)), Hex(panel.At(x, y))) << x << "," << y;
  }
  // Straight top and bottom edges are crisp; the ends are half circles.
  EXPECT_EQ(Hex(At(276, 316)), "#FF106CE7");
  EXPECT_EQ(Hex(At(276, 351)), "#FF106CE7");
  EXPECT_EQ(Hex(At(228, 334)), "#FF106CE7");
  // On the rounded end, 45 degrees up: partly covered, between panel and fill.
  const Pixel edge = At(232, 321);
  EXPECT_NE(edge, 0xFF106CE7u);
  EXPECT_NE(edge, panel.At(232, 321));
  EXPECT_GT(BlueOf(edge), BlueOf(panel.At(232, 321)));
}

TEST_F(WindowTest, ActionButton_HiddenIsNotDrawnAndTakesNoClick) {
  int clicks = 0;
  window.cancelButton.OnClick = [&] { ++clicks; };
  window.MovePointer(kButtonX, kButtonY);
  window.Frame();
  window.cancelButton.SetVisible(false);
  EXPECT_EQ(window.PendingRepaint(), (Rect{227, 316, 100, 36}));
  EXPECT_EQ(Hex(At(kButtonX, kButtonY)), Hex(UiPicture("background.png").At(kButtonX, kButtonY)));
  EXPECT_FALSE(window.Press(kButtonX, kButtonY));  // the press now moves the window
  window.Release(kButtonX, kButtonY);
  EXPECT_EQ(clicks, 0);
  window.cancelButton.SetVisible(true);
  EXPECT_EQ(Hex(At(kButtonX, kButtonY)), "#FF106CE7");  // back in its normal look
}

TEST_F(WindowTest, TitleButtons_ShowThePictureOfTheirState) {
  struct Case {
    ButtonControl* button;
    Rect box;
    const char* prefix;
  } cases[] = {{&window.CloseButton, {495, 27, 32, 32}, "close"}, {&window.MinButton, {460, 27, 32, 32}, "min"}};
  for (const auto& c : cases) {
    int clicks = 0;
    c.button->OnClick = [&] { ++clicks; };
    const int cx = c.box.x + 16, cy = c.box.y + 16;
    auto expect = [&](const char* state) {
      const Bitmap want = OverBackground(UiPicture(std::string(c.prefix) + "_" + state + ".png"), c.box);
      for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
          ASSERT_EQ(Hex(At(c.box.x + x, c.box.y + y)), Hex(want.At(x, y))) << c.prefix << " " << state;
        }
      }
    };
    expect("normal");
    window.MovePointer(cx, cy);
    expect("hover");
    EXPECT_TRUE(window.Press(cx, cy));
    expect("down");
    window.Release(cx, cy);
    expect("hover");
    EXPECT_EQ(clicks, 1) << c.prefix;
    window.MovePointer(300, 200);
    expect("normal");
  }
  // The red of the close button's looks.
  window.MovePointer(495 + 2, 27 + 2);
  EXPECT_EQ(Hex(At(497, 29)), "#FFD23E3F");
  window.Press(497, 29);
  EXPECT_EQ(Hex(At(497, 29)), "#FFB63437");
}

TEST_F(WindowTest, PressOutsideTheButtonsMovesTheWindow) {
  // Shadow margin, panel, title, logo, release notes, status line, bar.
  for (auto [x, y] : {std::pair{3, 3}, {300, 380}, {30, 30}, {70, 45}, {45, 45}, {150, 150}, {60, 282}, {300, 299}}) {
    EXPECT_FALSE(window.Press(x, y)) << x << "," << y;
    window.Release(x, y);
  }
  for (auto [x, y] : {std::pair{496, 28}, {526, 58}, {461, 28}, {230, 334}}) {
    EXPECT_TRUE(window.Press(x, y)) << x << "," << y;
    window.Release(x, y);
  }
  // Between the two title buttons lies a 3-pixel gap that belongs to the panel.
  EXPECT_FALSE(window.Press(493, 40));
}

// -------------------------------------------------------------------- texts

// Each text, filled far past its box, changes pixels only inside that box.
TEST_F(WindowTest, Texts_DrawOnlyInsideTheirBoxes) {
  const std::u16string longText =
      u"本次更新修复了若干问题并提升了稳定性，Quarvo now starts faster and uses less memory on every machine. "
      u"新增功能：下载加速、断点续传、界面优化。本次更新修复了若干问题并提升了稳定性，本次更新修复了若干问题并提升了稳定性，"
      u"本次更新修复了若干问题并提升了稳定性，本次更新修复了若干问题并提升了稳定性，本次更新修复了若干问题并提升了稳定性，"
      u"本次更新修复了若干问题并提升了稳定性，本次更新修复了若干问题并提升了稳定性，本次更新修复了若干问题并提升了稳定性。";
  Scene& scene = window.GetScene();
  struct Case {
    const char* name;
    Node* text;
    std::function<void(const std::u16string&)> set;
    Rect box;
    bool white;
  } cases[] = {
      {"Text1", &scene.Object("Text1"), [&](const std::u16string& t) { scene.SetText(scene.Object("Text1"), t); },
       {60, 37, 150, 22}, false},
      {"versionHint", &scene.Object("versionHint"), [&](const std::u16string& t) { window.versionHint.SetText(t); },
       {86, 102, 382, 132}, true},
      {"Hint", &scene.Object("Hint"), [&](const std::u16string& t) { window.Hint.SetText(t); }, {37, 277, 490, 12}, true},
      {"cancelButton", Scene::Part(scene.Object("cancelButton"), "text"),
       [&](const std::u16string& t) { window.cancelButton.SetText(t); }, {232, 318, 90, 32}, true},
  };
  for (const auto& c : cases) {
    c.set(u"");
    const Bitmap before = window.Frame();
    c.set(longText);
    const Bitmap& after = window.Frame();
    int changed = 0;
    for (int y = 0; y < 394; ++y) {
      for (int x = 0; x < 554; ++x) {
        if (after.At(x, y) == before.At(x, y)) continue;
        ++changed;
        ASSERT_TRUE(c.box.Contains(x, y)) << c.name << " drew at " << x << "," << y;
        // White text only lightens what lies under it.
        if (c.white) {
          ASSERT_GE(GreenOf(after.At(x, y)), GreenOf(before.At(x, y))) << c.name << " at " << x << "," << y;
        }
      }
    }
    EXPECT_GT(changed, 50) << c.name;
    EXPECT_EQ(scene.MissingGlyphs(*c.text), 0) << c.name;
  }
}

TEST_F(WindowTest, Texts_ReleaseNotesWrapIntoLinesAndShowEveryChineseGlyph) {
  window.versionHint.SetText(u"1. 修复了下载进度显示的问题\n2. 优化了安装速度，提升了稳定性，Quarvo 的启动更快了，"
                             u"界面更加流畅，内存占用更低。\n3. 其他改进");
  Node& notes = window.GetScene().Object("versionHint");
  EXPECT_EQ(window.GetScene().MissingGlyphs(notes), 0);
  const Bitmap& frame = window.Frame();
  const Bitmap& panel = UiPicture("notes_panel.png");
  // Rows of the box with ink: the text runs in at least four separate lines.
  int bands = 0;
  bool inBand = false;
  for (int y = 102; y < 234; ++y) {
    bool ink = false;
    for (int x = 86; x < 468; ++x) ink = ink || frame.At(x, y) != panel.At(x - 76, y - 92);
    if (ink && !inBand) ++bands;
    inBand = ink;
  }
  EXPECT_GE(bands, 4);
}

TEST_F(WindowTest, Texts_CaptionIsCentredInTheCapsule) {
  const Bitmap& frame = window.Frame();
  int left = 554, right = -1, top = 394, bottom = -1;
  for (int y = 316; y < 352; ++y) {
    for (int x = 227; x < 327; ++x) {
      const Pixel p = frame.At(x, y);
      if (RedOf(p) > 0x80) {  // the white caption on the blue fill
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
  }
  ASSERT_GE(right, left);
  // Two 16-pixel characters, centred to within a pixel or two of the fill.
  EXPECT_NEAR((left + right + 1) / 2.0, 277.0, 2.0);
  EXPECT_NEAR((top + bottom + 1) / 2.0, 334.0, 3.0);
  EXPECT_NEAR(right - left + 1, 32, 4);
}

}  // namespace
}  // namespace kivrun::scene::testing
