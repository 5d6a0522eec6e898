// The update window's controls behind the form's control interfaces.
#pragma once

#include "app/controls.h"
#include "platform/scene/update_window.h"

namespace kivrun::app {

// Every call passes straight through to the scene text control, which keeps the text. The adapter
// holds only a reference, so that control must outlive it.
class SceneText final : public TextControl {
 public:
  explicit SceneText(scene::TextControl& control) : control_(control) {}
  void SetText(const std::u16string& text) override { control_.SetText(text); }
  std::u16string Text() const override { return control_.Text(); }

 private:
  scene::TextControl& control_;
};

class SceneProgress final : public ProgressControl {
 public:
  // The scene progress bar holds the minimum, maximum and value. Each getter reads back from it
  // rather than from a copy.
  explicit SceneProgress(scene::ProgressBarControl& control) : control_(control) {}
  void SetMin(float value) override { control_.SetMin(value); }
  void SetMax(float value) override { control_.SetMax(value); }
  void SetValue(float value) override { control_.SetValue(value); }
  float Min() const override { return control_.Min(); }
  float Max() const override { return control_.Max(); }
  float Value() const override { return control_.Value(); }

 private:
  scene::ProgressBarControl& control_;
};

class SceneButton final : public ButtonControl {
 public:
  // Visibility and caption live in the scene button. Hiding it here hides the window's own button.
  explicit SceneButton(scene::ButtonControl& control) : control_(control) {}
  void SetText(const std::u16string& text) override { control_.SetText(text); }
  std::u16string Text() const override { return control_.Text(); }
  void SetVisible(bool visible) override { control_.SetVisible(visible); }
  bool Visible() const override { return control_.Visible(); }

 private:
  scene::ButtonControl& control_;
};

struct WindowControls {
  // Binds each adapter to the control of the same name in the window.
  explicit WindowControls(scene::UpdateWindow& window)
      : versionHint(window.versionHint),
        Hint(window.Hint),
        ProgressBar1(window.ProgressBar1),
        cancelButton(window.cancelButton) {}
  SceneText versionHint;
  SceneText Hint;
  SceneProgress ProgressBar1;
  SceneButton cancelButton;
  // This field is declared after the four adapters. Members are built in declaration order, so the
  // adapters are already constructed when FormControls receives them.
  FormControls controls{versionHint, Hint, ProgressBar1, cancelButton};
};

}  // namespace kivrun::app
