/*
 * Tests how the scene lays out its objects and how it checks form definitions. The WindowTest
 * fixture loads the real form and checks the place of every named object and of the style parts
 * that fill a control. MemoryAssets and FormOf build small forms in memory for testing edge
 * stacking and refused definitions in isolation. The last test parses trigger strings and matches
 * them against ButtonStates bit sets.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/os/error.h"
#include "platform/scene/scene.h"
#include "scene_fixture.h"

namespace kivrun::scene::testing {
namespace {

TEST_F(WindowTest, Layout_PlacesEveryObjectOfTheForm) {
  struct Case {
    const char* name;
    // Rects read x, y, width, height. CloseButton at 495 with width 32 ends at 527, the title
    // bar's right edge.
    Rect place;
  } cases[] = {
      {"vgbckgrndRoot1", {0, 0, 554, 394}}, {"backgroundimg", {0, 0, 554, 394}},
      {"main", {27, 27, 500, 340}},         {"tittle", {27, 27, 500, 32}},
      {"Text1", {60, 37, 150, 22}},         {"CloseButton", {495, 27, 32, 32}},
      {"MinButton", {460, 27, 32, 32}},     {"textbackground", {76, 92, 402, 152}},
      {"versionHint", {86, 102, 382, 132}}, {"bottom", {27, 277, 500, 75}},
      {"ProgressBar1", {27, 297, 500, 6}},  {"Hint", {37, 277, 490, 12}},
      {"Layout1", {27, 316, 500, 36}},      {"cancelButton", {227, 316, 100, 36}},
  };
  for (const auto& c : cases) EXPECT_EQ(Bounds(c.name), c.place) << c.name;

  // The logo has no name: it is the title bar's image.
  Node& title = window.GetScene().Object("tittle");
  // The loop keeps the last Image child, so a second image in the title bar would take its place.
  const Node* logo = nullptr;
  for (auto& child : title.children) {
    if (child->kind == Kind::Image) logo = child.get();
  }
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->bounds, (Rect{39, 37, 16, 22}));
}

TEST_F(WindowTest, Layout_StyleFillsItsControl) {
  Scene& scene = window.GetScene();
  EXPECT_EQ(Scene::Part(scene.Object("cancelButton"), "background")->bounds, (Rect{227, 316, 100, 36}));
  // The caption's box: the style's text inset by 5, 2, 5, 2.
  EXPECT_EQ(Scene::Part(scene.Object("cancelButton"), "text")->bounds, (Rect{232, 318, 90, 32}));
  // The horizontal track spans the bar's full 500 by 6 box.
  EXPECT_EQ(Scene::Part(scene.Object("ProgressBar1"), "htrack")->bounds, (Rect{27, 297, 500, 6}));
  EXPECT_EQ(Scene::Part(scene.Object("CloseButton"), "background")->bounds, (Rect{495, 27, 32, 32}));
}

// A form in memory, for the layout rules on their own.
class MemoryAssets : public AssetSource {
 public:
  // std::less<> allows lookup by string_view, so Find needs no temporary std::string.
  std::map<std::string, std::string, std::less<>> files;
  std::span<const std::uint8_t> Find(std::string_view name) const override {
    auto it = files.find(name);
    // An unknown name yields an empty span. The "missing.png" case below relies on the scene
    // reporting that name.
    if (it == files.end()) return {};
    return {reinterpret_cast<const std::uint8_t*>(it->second.data()), it->second.size()};
  }
};

// Splices the child objects verbatim into a 200 by 100 root layout, so they must be valid JSON
// array elements or nothing. A one-line styles.json is supplied alongside.
MemoryAssets FormOf(const std::string& children) {
  MemoryAssets a;
  a.files["form.json"] = R"({"form": {"class": "T", "clientSize": [200, 100]},
      "root": {"name": "root", "kind": "layout", "size": [200, 100], "children": [)" + children + "]}}";
  a.files["styles.json"] = R"({"name": "s"})";
  return a;
}

TEST(LayoutRules, EdgeStacksFollowDesignedPlacesNotFormOrder) {
  // In the form, b comes first; the designer left a nearer the top and c
  // nearer the right edge, so a is stacked first at the top and c at the right.
  MemoryAssets a = FormOf(R"(
      {"name": "b", "kind": "layout", "align": "top", "size": [0, 10], "position": [0, 30]},
      {"name": "a", "kind": "layout", "align": "top", "padding": [0, 5, 0, 2], "size": [0, 20], "position": [0, 0]},
      {"name": "d", "kind": "layout", "align": "right", "size": [30, 0], "position": [100, 0]},
      {"name": "c", "kind": "layout", "align": "right", "padding": [0, 0, 4, 0], "size": [40, 0], "position": [160, 0]},
      {"name": "e", "kind": "layout", "align": "client", "padding": [1, 1, 1, 1]},
      {"name": "f", "kind": "layout", "align": "bottom", "size": [0, 8], "padding": [3, 0, 0, 0]})");
  // The constructor parses the assets and lays everything out, so bounds are ready at once.
  Scene scene(a, SystemFontSource());
  // Padding reads left, top, right, bottom. a's top padding of 5 gives y 5, and its bottom padding
  // of 2 starts b at 27. b ends at 37.
  EXPECT_EQ(scene.Object("a").bounds, (Rect{0, 5, 200, 20}));
  EXPECT_EQ(scene.Object("b").bounds, (Rect{0, 27, 200, 10}));
  // f sits at the bottom, 100 - 8 = 92, and its left padding of 3 leaves width 197.
  EXPECT_EQ(scene.Object("f").bounds, (Rect{3, 92, 197, 8}));
  // c, designed nearer the right, goes first: 200 - 4 - 40 = 156. d then sits at 156 - 30 = 126.
  // Both fill the 37 to 92 band, a height of 55.
  EXPECT_EQ(scene.Object("c").bounds, (Rect{156, 37, 40, 55}));
  EXPECT_EQ(scene.Object("d").bounds, (Rect{126, 37, 30, 55}));
  // The client area left over is x 0 to 126 and y 37 to 92, inset by 1 on every side.
  EXPECT_EQ(scene.Object("e").bounds, (Rect{1, 38, 124, 53}));
}

// Each case holds one broken child. The Error text must contain the given substring, such as the
// member's dotted path or the unknown name.
TEST(LayoutRules, BrokenDefinitionsAreRefusedWithTheirPlace) {
  struct Case {
    const char* children;
    const char* mentions;
  } cases[] = {
      {R"({"name": "x", "kind": "layout", "alignment": "top"})", "unknown member"},
      {R"({"name": "x", "kind": "slider"})", "slider"},
      {R"({"name": "x", "kind": "text", "color": "#FFF"})", "x.color"},
      {R"({"name": "x", "kind": "layout", "padding": [1, 2, 3]})", "x.padding"},
      {R"({"name": "x", "kind": "button", "style": "nowhere"})", "nowhere"},
      {R"({"name": "x", "kind": "image", "picture": "missing.png"})", "missing.png"},
      {R"({"name": "x", "kind": "layout", "animations": [{"name": "a", "trigger": "IsMouseOver", "property": "bitmap"}]})",
       "bad trigger"},
      {R"({"name": "x", "kind": "layout", "children": [{"name": "y"}]})", "kind missing"},
  };
  for (const auto& c : cases) {
    MemoryAssets a = FormOf(c.children);
    try {
      Scene scene(a, SystemFontSource());
      ADD_FAILURE() << "accepted: " << c.children;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
    }
  }
  // Truncated JSON fails at parse time, before any layout rule is applied.
  MemoryAssets notJson = FormOf("");
  notJson.files["form.json"] = "{\"form\": ";
  EXPECT_THROW(Scene(notJson, SystemFontSource()), Error);
}

// A trigger holds when every state it names has its value; one that names a
// property buttons lack, or one state both ways, never holds.
TEST(Triggers, HoldOnlyWhenEveryNamedStateHasItsValue) {
  struct Case {
    const char* text;
    ButtonStates current;
    bool holds;
  } cases[] = {
      {"IsMouseDown=false;IsMouseOver=false;IsEnabled=true", kEnabled, true},
      {"IsMouseDown=false;IsMouseOver=false;IsEnabled=true", kEnabled | kMouseOver, false},
      {"IsMouseDown=false;IsMouseOver=false;IsEnabled=true", 0, false},
      {"IsMouseOver=true;;IsEnabled=true", kEnabled | kMouseOver | kMouseDown, true},
      {"IsMouseOver=true;IsMouseOver=true", kMouseOver, true},
      {"IsMouseOver=true;IsMouseOver=false", kMouseOver, false},
      {"IsMouseOver=false;IsMouseOver=true", 0, false},
      {"IsMouseOver=true;IsFocused=true", kMouseOver, false},
  };
  // An empty segment is skipped. A state the trigger does not name, such as kMouseDown in the
  // fourth case, does not matter. IsFocused parses but never holds.
  for (const auto& c : cases) EXPECT_EQ(ParseTrigger(c.text).Holds(c.current), c.holds) << c.text << " " << c.current;

  const Trigger hover = ParseTrigger("IsMouseOver=true;IsEnabled=true");
  EXPECT_TRUE(hover.Names(kMouseOver));
  // Names is true when the mask shares any bit with the trigger's named states: here kEnabled
  // matches.
  EXPECT_TRUE(hover.Names(kEnabled | kMouseDown));
  EXPECT_FALSE(hover.Names(kMouseDown));
  EXPECT_FALSE(ParseTrigger("").Names(kMouseOver | kMouseDown | kEnabled));
  // A name needs "=" and a value, and the value must be exactly lowercase true or false.
  for (const char* bad : {"IsMouseOver", "=true", "IsMouseOver=yes", "IsEnabled=true;IsMouseOver=True"}) {
    EXPECT_THROW(ParseTrigger(bad), Error) << bad;
  }
}

}  // namespace
}  // namespace kivrun::scene::testing
