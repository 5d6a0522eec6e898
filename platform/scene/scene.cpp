// Sections: loading (dressing controls with their styles, resolving
// pictures), control setters, pointer and looks, painting.
#include "platform/scene/scene.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/os/error.h"
#include "platform/os/text.h"
#include "platform/scene/layout.h"
#include "platform/scene/picture.h"

namespace kivrun::scene {
namespace {

[[noreturn]] void Fail(const std::string& what) { throw Error(os::Utf8ToUtf16("window definition: " + what)); }

Rect Fit(const Bitmap& picture, Rect box) {
  // Keeps the aspect ratio and centres the picture in the box; a picture that
  // is as large as its box is copied pixel for pixel.
  const double scale = std::min(static_cast<double>(box.w) / picture.Width(),
                                static_cast<double>(box.h) / picture.Height());
  const int w = static_cast<int>(std::lround(picture.Width() * scale));
  const int h = static_cast<int>(std::lround(picture.Height() * scale));
  return {box.x + (box.w - w) / 2, box.y + (box.h - h) / 2, w, h};
}

ButtonStates StatesOf(const Node& button) {
  return (button.isMouseOver ? kMouseOver : 0) | (button.isMouseDown ? kMouseDown : 0) |
         (button.isEnabled ? kEnabled : 0);
}

}  // namespace

// ------------------------------------------------------------------ loading

Scene::Scene(const AssetSource& assets, FontSource& fonts) : assets_(assets), fonts_(fonts) {
  const auto formFile = assets.Find(kFormFile);
  const auto sheetFile = assets.Find(kStyleSheetFile);
  if (formFile.empty() || sheetFile.empty()) Fail("form or style sheet missing");
  form_ = LoadForm(formFile);
  sheet_ = LoadStyleSheet(sheetFile);
  if (!form_.styleSheet.empty() && form_.styleSheet != sheet_.name) Fail("style sheet " + form_.styleSheet + " missing");
  Dress(*form_.root);
  ResolvePictures(*form_.root);
  // Every button starts in the looks its "IsEnabled" triggers give: normal.
  std::function<void(Node&)> startLooks = [&](Node& n) {
    if (n.kind == Kind::Button && !n.style.empty()) ApplyTriggers(n, kEnabled);
    for (auto& child : n.children) startLooks(*child);
  };
  startLooks(*form_.root);
  LayOut(*form_.root, {0, 0, form_.clientWidth, form_.clientHeight});
  std::function<void(Node&)> start = [&](Node& n) {
    if (n.kind == Kind::ProgressBar) UpdateIndicator(n);
    for (auto& child : n.children) start(*child);
  };
  start(*form_.root);
  dirty_ = {};
  InvalidateAll();
}

// A control with a style gets a copy of the style's tree as its first child,
// filling it; a button's caption goes into the copy's "text" part.
void Scene::Dress(Node& node) {
  for (std::size_t i = 0; i < node.children.size(); ++i) Dress(*node.children[i]);
  if (node.style.empty()) return;
  auto it = sheet_.styles.find(node.style);
  if (it == sheet_.styles.end()) Fail(node.name + ": style " + node.style + " missing");
  auto look = it->second->Clone();
  look->align = Align::Contents;
  look->padding = {};
  look->hitTest = false;
  look->parent = &node;
  node.children.insert(node.children.begin(), std::move(look));
  if (node.kind == Kind::Button) {
    if (Node* text = Part(node, "text")) text->text = node.text;
  }
}

const Bitmap* Scene::Picture(const std::string& file) {
  auto it = pictures_.find(file);
  if (it == pictures_.end()) {
    const auto bytes = assets_.Find(file);
    if (bytes.empty()) Fail("picture " + file + " missing");
    it = pictures_.emplace(file, std::make_unique<Bitmap>(DecodePng(bytes))).first;
  }
  return it->second.get();
}

const Bitmap* Scene::StorePicture(const std::string& name) {
  auto it = sheet_.bitmapFiles.find(name);
  if (it == sheet_.bitmapFiles.end()) Fail("picture " + name + " not in the style sheet");
  return Picture(it->second);
}

void Scene::ResolvePictures(Node& node) {
  if (!node.picture.empty()) node.bitmap = Picture(node.picture);
  if (!node.bitmapName.empty() && !node.bitmap) node.bitmap = StorePicture(node.bitmapName);
  // Every picture a look may switch to is decoded now, so a missing one is
  // found at start and a switch never decodes.
  for (Animation& a : node.animations) {
    if (a.property == Animation::Property::Bitmap) a.bitmap = StorePicture(a.bitmapName);
  }
  for (auto& child : node.children) ResolvePictures(*child);
}

Node& Scene::Object(std::string_view name) {
  Node* n = form_.root->Find(name);
  if (!n) Fail("object " + std::string(name) + " missing");
  return *n;
}

Node* Scene::Part(Node& control, std::string_view resource) {
  if (control.style.empty() || control.children.empty()) return nullptr;
  return control.children.front()->Find(resource);
}

// --------------------------------------------------------- control setters

void Scene::Invalidate(Rect r) {
  r = Intersect(r, {0, 0, Width(), Height()});
  if (r.Empty()) return;
  const bool wasClean = dirty_.Empty();
  dirty_ = Union(dirty_, r);
  if (wasClean && onDirty) onDirty();
}

Rect Scene::TakeDirty() {
  const Rect r = dirty_;
  dirty_ = {};
  return r;
}

void Scene::SetText(Node& text, std::u16string value) {
  if (text.text == value) return;
  text.text = std::move(value);
  text.textLaidOut = false;
  Invalidate(text.bounds);
}

void Scene::SetCaption(Node& button, std::u16string value) {
  if (button.text == value) return;
  button.text = value;
  if (Node* part = Part(button, "text")) SetText(*part, std::move(value));
}

void Scene::SetVisible(Node& node, bool visible) {
  if (node.visible == visible) return;
  node.visible = visible;
  if (!visible && (hover_ == &node || pressed_ == &node)) {
    // A hidden button loses the pointer; it comes back in its normal look.
    if (pressed_ == &node) pressed_ = nullptr;
    if (hover_ == &node) hover_ = nullptr;
    SetPointerState(&node, false, false);
  }
  Invalidate(node.bounds);
}

void Scene::SetProgressValue(Node& bar, float value) {
  if (bar.value == value) return;
  bar.value = value;
  if (bar.max > bar.min) UpdateIndicator(bar);
}

// The indicator is as wide as the filled fraction of the track, and shows
// only when wider than 2 pixels. It clips the fill picture inside it, so the
// fill is revealed from the left, never stretched.
void Scene::UpdateIndicator(Node& bar) {
  Node* track = Part(bar, "htrack");
  Node* indicator = Part(bar, "hindicator");
  if (!track || !indicator || !(bar.max > bar.min)) return;
  const float exact = (bar.value - bar.min) / (bar.max - bar.min) * static_cast<float>(track->bounds.w);
  const int width = std::clamp(static_cast<int>(std::lround(exact)), 0, track->bounds.w);
  const bool visible = exact > 2.0f;
  if (indicator->width == width && indicator->visible == visible) return;
  indicator->width = width;
  indicator->visible = visible;
  LayOut(*track, track->bounds);
  Invalidate(track->bounds);
}

// ------------------------------------------------------- pointer and looks

Node* Scene::HitTest(int x, int y) {
  std::function<Node*(Node&)> hit = [&](Node& n) -> Node* {
    if (!n.visible) return nullptr;
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) {
      if (Node* found = hit(**it)) return found;
    }
    return n.hitTest && n.bounds.Contains(x, y) ? &n : nullptr;
  };
  return hit(*form_.root);
}

void Scene::SetPointerState(Node* button, bool over, bool down) {
  if (!button) return;
  const ButtonStates changed =
      (button->isMouseOver != over ? kMouseOver : 0) | (button->isMouseDown != down ? kMouseDown : 0);
  if (!changed) return;
  button->isMouseOver = over;
  button->isMouseDown = down;
  ApplyTriggers(*button, changed);
}

// A trigger is tested when a property it names has changed; each look whose
// trigger then holds is applied at once: the looks of this window switch
// without a transition.
void Scene::ApplyTriggers(Node& button, ButtonStates changed) {
  if (button.children.empty() || button.style.empty()) return;
  const ButtonStates current = StatesOf(button);
  bool any = false;
  std::function<void(Node&)> visit = [&](Node& n) {
    for (const Animation& a : n.animations) {
      if (!a.trigger.Names(changed) || !a.trigger.Holds(current)) continue;
      if (a.property == Animation::Property::Bitmap) {
        n.bitmap = a.bitmap;
      } else {
        n.fill = a.fill;
      }
      any = true;
    }
    for (auto& child : n.children) visit(*child);
  };
  visit(*button.children.front());
  if (any) Invalidate(button.bounds);
}

void Scene::PointerMove(int x, int y) {
  Node* hit = HitTest(x, y);
  Node* button = hit && hit->kind == Kind::Button ? hit : nullptr;
  if (pressed_) {
    // While a button is held, only it follows the pointer: pressed while over
    // it, normal once the pointer leaves (release there is no click).
    SetPointerState(pressed_, button == pressed_, button == pressed_);
    return;
  }
  if (button == hover_) return;
  SetPointerState(hover_, false, false);
  hover_ = button;
  SetPointerState(hover_, true, false);
}

bool Scene::PointerDown(int x, int y) {
  PointerMove(x, y);
  if (!hover_) return false;
  pressed_ = hover_;
  SetPointerState(pressed_, true, true);
  return true;
}

Node* Scene::PointerUp(int x, int y) {
  if (!pressed_) {
    PointerMove(x, y);
    return nullptr;
  }
  Node* pressed = std::exchange(pressed_, nullptr);
  Node* hit = HitTest(x, y);
  const bool over = hit == pressed;
  SetPointerState(pressed, over, false);
  hover_ = over ? pressed : nullptr;
  PointerMove(x, y);
  return over ? pressed : nullptr;
}

void Scene::PointerLeave() {
  if (pressed_) {
    SetPointerState(pressed_, false, false);
    return;
  }
  SetPointerState(hover_, false, false);
  hover_ = nullptr;
}

void Scene::CancelPress() {
  if (!pressed_) return;
  SetPointerState(std::exchange(pressed_, nullptr), false, false);
  hover_ = nullptr;
}

// ----------------------------------------------------------------- painting

void Scene::EnsureLaidOut(Node& text) {
  if (text.textLaidOut) return;
  Font& font = fonts_.Get(text.family, text.fontSize);
  text.laidOut = LayoutText(text.text, font, text.bounds, text.horizontal, text.vertical, text.wordWrap);
  text.textLaidOut = true;
}

int Scene::MissingGlyphs(Node& text) {
  EnsureLaidOut(text);
  return text.laidOut.missing;
}

void Scene::Render(Canvas& canvas, Rect clip) {
  clip = Intersect(clip, Intersect(canvas.Bounds(), {0, 0, Width(), Height()}));
  if (clip.Empty()) return;
  canvas.Clear(clip);
  Draw(canvas, *form_.root, clip);
}

void Scene::Draw(Canvas& canvas, Node& node, Rect clip) {
  if (!node.visible) return;
  switch (node.kind) {
    case Kind::Image:
      if (node.bitmap && !Intersect(node.bounds, clip).Empty()) {
        canvas.DrawBitmap(*node.bitmap, Fit(*node.bitmap, node.bounds), clip);
      }
      break;
    case Kind::Text: {
      // A text never paints outside its own box.
      const Rect box = Intersect(clip, node.bounds);
      if (box.Empty()) break;
      EnsureLaidOut(node);
      Font& font = fonts_.Get(node.family, node.fontSize);
      const Pixel color = Premultiply(node.color);
      for (const PlacedGlyph& g : node.laidOut.glyphs) {
        const FontFace::GlyphBitmap& bm = font.Glyph(g.face, g.glyph);
        if (bm.width == 0) continue;
        canvas.DrawMask(bm.coverage.data(), bm.width, bm.height, g.x + bm.left, g.y + bm.top, color, box);
      }
      break;
    }
    case Kind::Rectangle:
      canvas.FillRoundRect(node.bounds, node.radius, Premultiply(node.fill), clip);
      break;
    default:
      break;  // layouts, buttons and the bar draw only through their children
  }
  const Rect inner = node.clipChildren ? Intersect(clip, node.bounds) : clip;
  if (inner.Empty()) return;
  for (auto& child : node.children) Draw(canvas, *child, inner);
}

}  // namespace kivrun::scene
