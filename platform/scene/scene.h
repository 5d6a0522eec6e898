// The live scene: the form's object tree dressed by its style sheet, laid
// out, drawn into a canvas, and driven by the pointer.
//
// Every change (a text, a caption, a visibility, a progress value, a look
// that follows the pointer) marks the rectangle it affects dirty; the window
// that shows the scene takes the dirty rectangle when it is ready to paint and
// redraws only that. A change to the value something already has marks
// nothing.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/scene/assets.h"
#include "platform/scene/canvas.h"
#include "platform/scene/font.h"
#include "platform/scene/scene_model.h"

namespace kivrun::scene {

class Scene {
 public:
  // Loads the form and its style sheet from `assets` and lays them out.
  // Throws Error when a file is missing or malformed, or names a style or a
  // picture that is not there.
  Scene(const AssetSource& assets, FontSource& fonts);
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  const Form& GetForm() const { return form_; }
  int Width() const { return form_.clientWidth; }
  int Height() const { return form_.clientHeight; }
  // A named object of the form (style parts are not searched); throws Error
  // when there is none.
  Node& Object(std::string_view name);
  // A part of a control's style by its resource name, or nullptr.
  static Node* Part(Node& control, std::string_view resource);

  // Paints the scene inside `clip`, which is cleared first (where the scene
  // draws nothing the window is transparent).
  void Render(Canvas& canvas, Rect clip);

  // What needs painting since the last TakeDirty.
  Rect Dirty() const { return dirty_; }
  Rect TakeDirty();
  void InvalidateAll() { Invalidate({0, 0, Width(), Height()}); }
  // Called when the dirty area stops being empty, so a window can schedule
  // one paint for a whole batch of changes.
  std::function<void()> onDirty;

  // The controls' setters.
  void SetText(Node& text, std::u16string value);
  // A button's caption goes into its style's "text" part.
  void SetCaption(Node& button, std::u16string value);
  void SetVisible(Node& node, bool visible);
  // The indicator is recomputed only when the value changes and max > min.
  void SetProgressValue(Node& bar, float value);

  // The pointer, in client pixels. PointerDown is true when a button took
  // the press; otherwise the press belongs to the window (it starts a move).
  // PointerUp gives the button clicked: pressed and released over it.
  void PointerMove(int x, int y);
  bool PointerDown(int x, int y);
  Node* PointerUp(int x, int y);
  void PointerLeave();
  // The press ended elsewhere (the window lost the mouse capture).
  void CancelPress();
  // The visible object that takes clicks at (x, y), topmost first.
  Node* HitTest(int x, int y);

  // Characters of a text that no face of its font has: drawn as boxes.
  int MissingGlyphs(Node& text);

 private:
  void Dress(Node& node);
  void ResolvePictures(Node& node);
  const Bitmap* Picture(const std::string& file);
  const Bitmap* StorePicture(const std::string& name);
  void UpdateIndicator(Node& bar);
  void SetPointerState(Node* button, bool over, bool down);
  void ApplyTriggers(Node& button, ButtonStates changed);
  void Invalidate(Rect r);
  void EnsureLaidOut(Node& text);
  void Draw(Canvas& canvas, Node& node, Rect clip);

  const AssetSource& assets_;
  FontLibrary fonts_;
  Form form_;
  StyleSheet sheet_;
  std::map<std::string, std::unique_ptr<Bitmap>, std::less<>> pictures_;
  Rect dirty_;
  Node* hover_ = nullptr;
  Node* pressed_ = nullptr;
};

}  // namespace kivrun::scene
