// Reads the form and the style sheet from their JSON files.
//
// An object is a JSON object with these members (all but "kind" optional):
//   name | resource   the object's name; style parts are found by "resource"
//   kind             background, layout, image, text, rectangle, button, progressBar
//   align            none, contents, top, bottom, left, right, client, center
//   padding          [left, top, right, bottom]
//   size, position   [width, height], [x, y] (position: designer's place in the parent)
//   hitTest, visible, clipChildren
//   text, color ("#AARRGGBB"), font {family, size}, textAlign, verticalTextAlign
//                    (leading, center, trailing), wordWrap
//   picture          a picture file of the program; bitmap: a picture of the style sheet's store
//   fill, radius     a rectangle's colour and corner radius
//   style, min, max, value   controls
//   animations       [{name, trigger, property, value}]
//   children         [objects], drawn in this order after their parent
// Unknown members are errors, so a misspelt setting cannot silently fall back
// to a default.
#include <nlohmann/json.hpp>

#include <array>
#include <set>

#include "platform/os/ascii.h"
#include "platform/os/error.h"
#include "platform/os/text.h"
#include "platform/scene/scene_model.h"

namespace kivrun::scene {
namespace {

using nlohmann::json;

// --- values ----------------------------------------------------------------------

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  // Every load error reads "window definition: " followed by the place and the problem, for
  // example "root[0]/ok.kind: unknown value ...", and is thrown as an Error holding UTF-16 text.
  throw Error(os::Utf8ToUtf16("window definition: " + where + ": " + what));
}

json Parse(std::span<const std::uint8_t> bytes, const char* what) {
  // Called with a null callback and exceptions off, the parser returns a discarded value on
  // malformed input instead of throwing. That case and a well-formed document whose top level is
  // not an object both end in one Error naming `what`.
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) Fail(what, "not a JSON object");
  return doc;
}

std::string Text(const json& v, const std::string& where) {
  if (!v.is_string()) Fail(where, "text expected");
  return v.get<std::string>();
}

int Int(const json& v, const std::string& where) {
  // The range is checked on the wide value before narrowing, so get<int> never truncates. A number
  // written as 3.0 is parsed as a float, so it fails here even though its value is whole.
  if (!v.is_number_integer() || v.get<long long>() < -100000 || v.get<long long>() > 100000) {
    Fail(where, "whole number expected");
  }
  return v.get<int>();
}

float Number(const json& v, const std::string& where) {
  if (!v.is_number()) Fail(where, "number expected");
  // Any JSON number is accepted, whole or not, and is converted to float.
  return v.get<float>();
}

bool Bool(const json& v, const std::string& where) {
  if (!v.is_boolean()) Fail(where, "true or false expected");
  return v.get<bool>();
}

std::vector<int> Ints(const json& v, std::size_t count, const std::string& where) {
  // The array length must match exactly. Each element goes through Int with the same location, so
  // padding [1,2,3] fails with "4 numbers expected".
  if (!v.is_array() || v.size() != count) Fail(where, std::to_string(count) + " numbers expected");
  std::vector<int> out;
  for (const auto& e : v) out.push_back(Int(e, where));
  return out;
}

std::uint32_t Colour(const json& v, const std::string& where) {
  const std::string s = Text(v, where);
  std::array<std::uint8_t, 4> argb{};
  // The string must be exactly nine characters: '#' and then eight more, which ParseHexBytes turns
  // into the four bytes.
  if (s.size() != 9 || s[0] != '#' || !os::ParseHexBytes(std::string_view(s).substr(1), argb)) {
    Fail(where, "colour #AARRGGBB expected");
  }
  // The packing puts argb[0] in bits 24 to 31 and argb[3] in the low byte.
  return static_cast<std::uint32_t>(argb[0]) << 24 | static_cast<std::uint32_t>(argb[1]) << 16 |
         static_cast<std::uint32_t>(argb[2]) << 8 | argb[3];
}

template <typename E>
E Choice(const json& v, std::initializer_list<std::pair<const char*, E>> choices, const std::string& where) {
  const std::string s = Text(v, where);
  for (const auto& [name, value] : choices) {
    if (s == name) return value;
  }
  Fail(where, "unknown value \"" + s + "\"");
}

TextAlign TextAlignOf(const json& v, const std::string& where) {
  // Horizontal and vertical text alignment share this one set of names.
  return Choice<TextAlign>(
      v, {{"leading", TextAlign::Leading}, {"center", TextAlign::Center}, {"trailing", TextAlign::Trailing}}, where);
}

// --- an object's members, by what they set -----------------------------------------

// align, padding, size, position, hitTest, visible, clipChildren.
bool ReadPlace(Node& node, const std::string& key, const json& v, const std::string& at) {
  // Each member reader returns false for a key it does not own, so ReadNode can offer the key to
  // the next group. Returning true means the key was consumed; bad values throw instead.
  if (key == "align") {
    node.align = Choice<Align>(v,
                               {{"none", Align::None},
                                {"contents", Align::Contents},
                                {"top", Align::Top},
                                {"bottom", Align::Bottom},
                                {"left", Align::Left},
                                {"right", Align::Right},
                                {"client", Align::Client},
                                {"center", Align::Center}},
                               at);
  } else if (key == "padding") {
    const auto p = Ints(v, 4, at);
    node.padding = {p[0], p[1], p[2], p[3]};
  } else if (key == "size") {
    const auto s = Ints(v, 2, at);
    // A size of zero is allowed; only negative sizes are rejected.
    if (s[0] < 0 || s[1] < 0) Fail(at, "negative size");
    node.width = s[0];
    node.height = s[1];
  } else if (key == "position") {
    const auto p = Ints(v, 2, at);
    // Unlike size, a position may be negative.
    node.designX = p[0];
    node.designY = p[1];
  } else if (key == "hitTest") {
    node.hitTest = Bool(v, at);
  } else if (key == "visible") {
    node.visible = Bool(v, at);
  } else if (key == "clipChildren") {
    node.clipChildren = Bool(v, at);
  } else {
    return false;
  }
  return true;
}

void ReadFont(Node& node, const json& v, const std::string& at) {
  if (!v.is_object()) Fail(at, "object expected");
  // Only "family" and "size" are allowed. A missing one leaves the node's default font setting
  // unchanged.
  for (const auto& [fk, fv] : v.items()) {
    if (fk == "family") {
      node.family = os::Utf8ToUtf16(Text(fv, at + ".family"));
    } else if (fk == "size") {
      node.fontSize = Number(fv, at + ".size");
      // The font size must lie in (0, 200]: 0 fails and 200 passes.
      if (node.fontSize <= 0.0f || node.fontSize > 200.0f) Fail(at, "font size out of range");
    } else {
      Fail(at, "unknown member \"" + fk + "\"");
    }
  }
}

// text, color, font, textAlign, verticalTextAlign, wordWrap.
bool ReadText(Node& node, const std::string& key, const json& v, const std::string& at) {
  if (key == "text") {
    node.text = os::Utf8ToUtf16(Text(v, at));
  } else if (key == "color") {
    node.color = Colour(v, at);
  } else if (key == "font") {
    ReadFont(node, v, at);
  } else if (key == "textAlign") {
    node.horizontal = TextAlignOf(v, at);
  } else if (key == "verticalTextAlign") {
    node.vertical = TextAlignOf(v, at);
  } else if (key == "wordWrap") {
    node.wordWrap = Bool(v, at);
  } else {
    return false;
  }
  return true;
}

// picture, bitmap, fill, radius, and the controls' style, min, max, value.
bool ReadLook(Node& node, const std::string& key, const json& v, const std::string& at) {
  if (key == "picture") {
    node.picture = Text(v, at);
  } else if (key == "bitmap") {
    node.bitmapName = Text(v, at);
  } else if (key == "fill") {
    node.fill = Colour(v, at);
  } else if (key == "radius") {
    node.radius = Number(v, at);
  } else if (key == "style") {
    node.style = Text(v, at);
  } else if (key == "min") {
    node.min = Number(v, at);
  } else if (key == "max") {
    node.max = Number(v, at);
  } else if (key == "value") {
    node.value = Number(v, at);
  } else {
    return false;
  }
  return true;
}

// {name, trigger, property, value}: the property and its value, and the
// trigger, are resolved here, so that a pointer event only compares bits.
Animation ReadAnimation(const json& a, const std::string& at) {
  Animation anim;
  std::string trigger, property, value;
  // Members may come in any order, so the raw strings are collected first and resolved only after
  // the loop.
  for (const auto& [ak, av] : a.items()) {
    if (ak == "name") {
      anim.name = Text(av, at);
    } else if (ak == "trigger") {
      trigger = Text(av, at + ".trigger");
    } else if (ak == "property") {
      property = Text(av, at + ".property");
    } else if (ak == "value") {
      value = Text(av, at + ".value");
    } else {
      Fail(at, "unknown member \"" + ak + "\"");
    }
  }
  // Errors after this point name the animation, for example "root/ok.animations/hover".
  const std::string where = at + "/" + anim.name;
  if (property == "bitmap") {
    anim.property = Animation::Property::Bitmap;
    // Only the name is stored here. Scene::ResolvePictures later looks it up in the style sheet's
    // picture store and decodes it.
    anim.bitmapName = value;
  } else if (property == "Fill.Color") {
    anim.property = Animation::Property::FillColor;
    // Wrapping the string in a json value lets Colour apply the same "#AARRGGBB" check used for
    // the fill member.
    anim.fill = Colour(json(value), where);
  } else {
    Fail(where, "unknown property \"" + property + "\"");
  }
  try {
    // ParseTrigger's own Error is caught and replaced by one that names the animation and quotes
    // the trigger text.
    anim.trigger = ParseTrigger(trigger);
  } catch (const Error&) {
    Fail(where, "bad trigger \"" + trigger + "\"");
  }
  return anim;
}

// --- objects -------------------------------------------------------------------------

std::unique_ptr<Node> ReadNode(const json& j, const std::string& path) {
  if (!j.is_object()) Fail(path, "object expected");
  auto node = std::make_unique<Node>();
  std::string where = path;
  if (j.contains("name")) node->name = Text(j["name"], path + ".name");
  // When both "name" and "resource" are present, "resource" wins because it is read second. The
  // two share one field, which Find searches.
  if (j.contains("resource")) node->name = Text(j["resource"], path + ".resource");
  if (!node->name.empty()) where = path + "/" + node->name;
  // "kind" is read before the other members so that the hitTest default below can depend on it.
  if (!j.contains("kind")) Fail(where, "kind missing");
  node->kind = Choice<Kind>(j["kind"],
                            {{"background", Kind::Background},
                             {"layout", Kind::Layout},
                             {"image", Kind::Image},
                             {"text", Kind::Text},
                             {"rectangle", Kind::Rectangle},
                             {"button", Kind::Button},
                             {"progressBar", Kind::ProgressBar}},
                            where + ".kind");
  // This default is set before the member loop, so an explicit "hitTest" member in the JSON
  // overrides it.
  node->hitTest = node->kind == Kind::Button;  // of the form's objects, only buttons take clicks
  // Keys come in the json object's own order. That order does not matter here, because "kind" was
  // already read and each other key is independent.
  for (const auto& [key, v] : j.items()) {
    const std::string at = where + "." + key;
    // The || chain stops at the first reader that claims the key. "name", "resource" and "kind"
    // are listed so that they are skipped rather than reported as unknown.
    if (key == "name" || key == "resource" || key == "kind" || ReadPlace(*node, key, v, at) ||
        ReadText(*node, key, v, at) || ReadLook(*node, key, v, at)) {
      continue;
    } else if (key == "animations") {
      if (!v.is_array()) Fail(at, "array expected");
      for (const auto& a : v) node->animations.push_back(ReadAnimation(a, at));
    } else if (key == "children") {
      if (!v.is_array()) Fail(at, "array expected");
      // A child's path adds its index to the parent's location, e.g. "root/panel[2]". Add takes
      // ownership of the child and sets its parent.
      for (std::size_t i = 0; i < v.size(); ++i) node->Add(ReadNode(v[i], where + "[" + std::to_string(i) + "]"));
    } else {
      Fail(where, "unknown member \"" + key + "\"");
    }
  }
  return node;
}

}  // namespace

// A trigger is a list of "Property=true|false" conditions separated by ';', turned into bit masks
// over the button states.
Trigger ParseTrigger(std::string_view text) {
  Trigger out;
  while (!text.empty()) {
    const std::size_t semi = text.find(';');
    const std::string_view part = text.substr(0, semi);
    // After the last part, text becomes empty and the loop ends. When there is no ';', the whole
    // remaining text is taken as one part.
    text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
    // Empty parts are skipped, so "IsMouseOver=true;;" parses like "IsMouseOver=true".
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    // eq == 0 means the part begins with '=' and so names no property.
    if (eq == std::string_view::npos || eq == 0) throw Error("trigger condition without a property");
    const std::string_view value = part.substr(eq + 1);
    if (value != "true" && value != "false") throw Error("trigger value is not true or false");
    const std::string_view property = part.substr(0, eq);
    const ButtonStates state = property == "IsMouseOver"   ? kMouseOver
                               : property == "IsMouseDown" ? kMouseDown
                               : property == "IsEnabled"   ? kEnabled
                                                           : 0;
    const ButtonStates isTrue = value == "true" ? state : 0;
    // An unknown property, or a repeated property with the opposite value, marks the trigger as
    // never holding instead of failing. Example: "IsMouseOver=true;IsMouseOver=false". The first
    // part sets named and isTrue to kMouseOver. The second has isTrue 0, which differs from the
    // stored kMouseOver bit, so never becomes true.
    if (state == 0 || ((out.named & state) != 0 && (out.isTrue & state) != isTrue)) out.never = true;
    out.named |= state;
    out.isTrue |= isTrue;
  }
  return out;
}

// The returned pointer stays valid for as long as this node owns the child.
Node* Node::Add(std::unique_ptr<Node> child) {
  child->parent = this;
  children.push_back(std::move(child));
  return children.back().get();
}

std::unique_ptr<Node> Node::Clone() const {
  auto copy = std::make_unique<Node>();
  // Only the NodeProperties base is copied. The children are rebuilt below by recursion, and Add
  // re-parents each one to the copy.
  static_cast<NodeProperties&>(*copy) = *this;
  for (const auto& child : children) copy->Add(child->Clone());
  return copy;
}

// The search is depth-first in document order, testing the node itself first, and returns the
// first match.
Node* Node::Find(std::string_view objectName) {
  if (name == objectName) return this;
  for (auto& child : children) {
    if (Node* found = child->Find(objectName)) return found;
  }
  return nullptr;
}

Form LoadForm(std::span<const std::uint8_t> bytes) {
  const json doc = Parse(bytes, "form");
  Form form;
  // All top-level keys are checked before anything is read, so a misspelt section fails before any
  // content errors.
  static const std::set<std::string> kTop = {"form", "scene", "root"};
  for (const auto& [key, v] : doc.items()) {
    if (!kTop.count(key)) Fail("form", "unknown member \"" + key + "\"");
  }
  if (!doc.contains("form") || !doc["form"].is_object()) Fail("form", "\"form\" missing");
  for (const auto& [key, v] : doc["form"].items()) {
    const std::string at = "form." + key;
    if (key == "class") {
      form.className = Text(v, at);
    } else if (key == "name") {
      form.name = Text(v, at);
    } else if (key == "caption") {
      form.caption = os::Utf8ToUtf16(Text(v, at));
    } else if (key == "icon") {
      form.icon = Text(v, at);
    } else if (key == "clientSize") {
      const auto s = Ints(v, 2, at);
      // Both client dimensions must be between 1 and 4096.
      if (s[0] <= 0 || s[1] <= 0 || s[0] > 4096 || s[1] > 4096) Fail(at, "size out of range");
      form.clientWidth = s[0];
      form.clientHeight = s[1];
    } else if (key == "position") {
      // Choice<bool> maps "desktopCenter" to true and "designed" to false.
      form.centreOnDesktop = Choice<bool>(v, {{"desktopCenter", true}, {"designed", false}}, at);
    } else if (key == "border") {
      // Only "none" is accepted, and the result is discarded; any other value throws.
      Choice<bool>(v, {{"none", true}}, at);  // the only border this scene can draw
    } else {
      Fail("form", "unknown member \"" + key + "\"");
    }
  }
  // Accepted client sizes are positive, so a clientWidth of 0 here means "clientSize" was never
  // given.
  if (form.className.empty() || form.clientWidth == 0) Fail("form", "class or client size missing");
  if (doc.contains("scene")) {
    for (const auto& [key, v] : doc["scene"].items()) {
      if (key == "transparency") {
        form.transparency = Bool(v, "scene.transparency");
      } else if (key == "styleSheet") {
        form.styleSheet = Text(v, "scene.styleSheet");
      } else {
        Fail("scene", "unknown member \"" + key + "\"");
      }
    }
  }
  if (!doc.contains("root")) Fail("form", "\"root\" missing");
  // The whole object tree is read recursively from "root". Style parts are added later by
  // Scene::Dress.
  form.root = ReadNode(doc["root"], "root");
  return form;
}

StyleSheet LoadStyleSheet(std::span<const std::uint8_t> bytes) {
  const json doc = Parse(bytes, "style sheet");
  StyleSheet sheet;
  for (const auto& [key, v] : doc.items()) {
    if (key == "name") {
      sheet.name = Text(v, "style sheet.name");
    } else if (key == "bitmaps") {
      // Groups of named pictures; the group names only order the store.
      if (!v.is_object()) Fail("bitmaps", "object expected");
      // All groups feed the one bitmapFiles map, so a picture name must be unique across every
      // group, not just within its own.
      for (const auto& [group, items] : v.items()) {
        if (!items.is_object()) Fail("bitmaps." + group, "object expected");
        for (const auto& [name, file] : items.items()) {
          if (!sheet.bitmapFiles.emplace(name, Text(file, "bitmaps." + group + "." + name)).second) {
            Fail("bitmaps." + group, "picture \"" + name + "\" named twice");
          }
        }
      }
    } else if (key == "styles") {
      if (!v.is_object()) Fail("styles", "object expected");
      // Each style is read as a full object tree. Scene::Dress then clones a copy under every
      // control that names the style.
      for (const auto& [name, style] : v.items()) sheet.styles.emplace(name, ReadNode(style, "styles." + name));
    } else {
      Fail("style sheet", "unknown member \"" + key + "\"");
    }
  }
  return sheet;
}

}  // namespace kivrun::scene
