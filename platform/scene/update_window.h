// The update window as the program sees it: the controls the form reaches
// (versionHint, Hint, ProgressBar1, cancelButton, CloseButton, MinButton),
// their click callbacks, and the window's show, minimise and close.
//
// Two windows implement it: the desktop window (win32/desktop_window.h), a
// layered window on the screen, and the headless window
// (headless/headless_window.h), which renders into memory for tests.
//
// Everything here belongs to the thread that created the window. A setter
// given the value the control already has does nothing; any other change
// marks only its own rectangle for repainting, and the window repaints once
// for a whole batch of changes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/scene/assets.h"
#include "platform/scene/font.h"
#include "platform/scene/scene.h"

namespace kivrun::scene {

class TextControl {
 public:
  void SetText(std::u16string text);
  const std::u16string& Text() const;
  // Runs after each change of the text; a test keeps the history with it.
  std::function<void()> OnChange;

 private:
  friend class UpdateWindow;
  Scene* scene_ = nullptr;
  Node* node_ = nullptr;
};

class ProgressBarControl {
 public:
  // Min and Max alone change nothing on screen; the bar follows Value, and
  // only while Max > Min.
  void SetMin(float value);
  void SetMax(float value);
  void SetValue(float value);
  float Min() const;
  float Max() const;
  float Value() const;
  // Runs after each change of the value.
  std::function<void()> OnChange;

 private:
  friend class UpdateWindow;
  Scene* scene_ = nullptr;
  Node* node_ = nullptr;
};

class ButtonControl {
 public:
  // The caption; the title-bar buttons have one that their style never shows.
  void SetText(std::u16string caption);
  const std::u16string& Text() const;
  void SetVisible(bool visible);
  bool Visible() const;
  // Runs on a click: pressed and released over the button. May close the
  // window; it must not destroy the window object itself.
  std::function<void()> OnClick;

 private:
  friend class UpdateWindow;
  Scene* scene_ = nullptr;
  Node* node_ = nullptr;
};

class UpdateWindow {
 public:
  virtual ~UpdateWindow();
  UpdateWindow(const UpdateWindow&) = delete;
  UpdateWindow& operator=(const UpdateWindow&) = delete;

  TextControl versionHint;  // release notes
  TextControl Hint;         // status line
  ProgressBarControl ProgressBar1;
  ButtonControl cancelButton;  // the action button
  ButtonControl CloseButton;
  ButtonControl MinButton;
  // Runs after the system closed the window (the task bar's Close, Alt+F4):
  // the window is already closed as Close() closes it.
  std::function<void()> OnClosedBySystem;

  // Shows the window, painted, at its place (centred on the desktop's work
  // area the first time).
  virtual void Show() = 0;
  // Destroys the window at once and ends the message loop. Later calls, and
  // control changes after it, do nothing on screen.
  virtual void Close() = 0;
  // To the task-bar button, which restores it.
  virtual void Minimize() = 0;
  virtual bool Closed() const = 0;

  Scene& GetScene() { return *scene_; }

 protected:
  UpdateWindow(const AssetSource& assets, FontSource& fonts);

  // What a window does with its pointer messages, in client pixels. Press
  // is true when a button took it; false means the press starts a window move.
  void PointerMove(int x, int y) { scene_->PointerMove(x, y); }
  bool PointerPress(int x, int y) { return scene_->PointerDown(x, y); }
  // Runs the click's callback, if the release made one. Call it last in a
  // message handler: the callback may close the window.
  void PointerRelease(int x, int y);
  void PointerLeave() { scene_->PointerLeave(); }
  void PointerCancel() { scene_->CancelPress(); }

 private:
  std::unique_ptr<Scene> scene_;
};

}  // namespace kivrun::scene
