// The scene as data: a tree of objects (layouts, images, texts, rectangles,
// buttons, a progress bar), the style sheet whose styles dress the controls,
// and the form that holds them. Read from the JSON files the program carries
// (the form and its style sheet); see the loader for their format.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scene/canvas.h"
#include "platform/scene/geometry.h"
#include "platform/scene/text_layout.h"

namespace kivrun::scene {

enum class Kind { Background, Layout, Image, Text, Rectangle, Button, ProgressBar };

// How an object takes its place in its parent (see layout.h).
enum class Align { None, Contents, Top, Bottom, Left, Right, Client, Center };

// The states of a button that a look's trigger tests, as bits, so that a
// change can name every state it touched at once.
using ButtonStates = unsigned;
inline constexpr ButtonStates kMouseOver = 1, kMouseDown = 2, kEnabled = 4;

// A trigger such as "IsMouseDown=false;IsMouseOver=false;IsEnabled=true",
// resolved when the definition is loaded.
struct Trigger {
  ButtonStates named = 0;   // the states its conditions name
  ButtonStates isTrue = 0;  // of those, the ones that must be true; the rest must be false
  // A condition on a property buttons do not have, or one state asked to be
  // both true and false: the trigger never holds.
  bool never = false;

  bool Names(ButtonStates changed) const { return (named & changed) != 0; }
  bool Holds(ButtonStates current) const { return !never && (current & named) == isTrue; }
};

// Parses a trigger's text. Throws Error on a part without "=" or a value other
// than true/false.
Trigger ParseTrigger(std::string_view text);

// A look that applies itself when its trigger holds: it sets one property of
// the object it belongs to, "bitmap" to a picture of the style sheet, or
// "Fill.Color" to a colour.
struct Animation {
  enum class Property { Bitmap, FillColor };
  std::string name;
  Trigger trigger;
  Property property = Property::Bitmap;
  std::string bitmapName;          // Bitmap: the picture's name in the style sheet's store
  const Bitmap* bitmap = nullptr;  // Bitmap: that picture, once the scene has loaded it
  std::uint32_t fill = 0;          // FillColor: straight ARGB
};

// Everything an object is, apart from its place in the tree.
struct NodeProperties {
  std::string name;  // the form's object name, or a style part's resource name
  Kind kind = Kind::Layout;
  Align align = Align::None;
  Padding padding;
  int width = 0;
  int height = 0;
  // Where the designer left the object in its parent. Only the order of
  // objects stacked against the same edge follows from it, as in the form
  // designer: the object nearer the edge is placed first.
  int designX = 0;
  int designY = 0;
  bool hitTest = false;
  bool visible = true;
  bool clipChildren = false;

  // Text (Kind::Text).
  std::u16string text;
  std::uint32_t color = 0xFF000000;  // straight ARGB
  std::u16string family = u"Tahoma";
  float fontSize = 11.0f;
  TextAlign horizontal = TextAlign::Leading;
  TextAlign vertical = TextAlign::Center;
  bool wordWrap = false;

  // Image (Kind::Image): a picture file of the program, or a named picture of
  // the style sheet's store.
  std::string picture;
  std::string bitmapName;
  const Bitmap* bitmap = nullptr;

  // Rectangle (Kind::Rectangle).
  std::uint32_t fill = 0;  // straight ARGB
  float radius = 0.0f;

  // Controls (Kind::Button, Kind::ProgressBar).
  std::string style;
  float min = 0.0f;
  float max = 100.0f;
  float value = 0.0f;

  std::vector<Animation> animations;

  // Worked out by the scene.
  Rect bounds;
  bool isMouseOver = false;
  bool isMouseDown = false;
  bool isEnabled = true;
  bool textLaidOut = false;
  TextBlock laidOut;
};

struct Node : NodeProperties {
  std::vector<std::unique_ptr<Node>> children;
  Node* parent = nullptr;

  Node* Add(std::unique_ptr<Node> child);
  // A deep copy of the subtree, parented nowhere.
  std::unique_ptr<Node> Clone() const;
  // The first node of this subtree (itself included) with that name.
  Node* Find(std::string_view objectName);
};

struct StyleSheet {
  std::string name;
  // The store of named pictures ("close.button.normal.img") and the files
  // that hold them.
  std::map<std::string, std::string, std::less<>> bitmapFiles;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> styles;
};

struct Form {
  std::string className;
  std::string name;
  std::u16string caption;
  std::string icon;  // picture file of the window's task-bar icon
  int clientWidth = 0;
  int clientHeight = 0;
  bool centreOnDesktop = false;
  bool transparency = false;
  std::string styleSheet;
  std::unique_ptr<Node> root;
};

// Both throw Error with the offending object's name when the file is not
// valid JSON or breaks the format.
Form LoadForm(std::span<const std::uint8_t> json);
StyleSheet LoadStyleSheet(std::span<const std::uint8_t> json);

}  // namespace kivrun::scene
