// The window's controls as the form uses them. The window implements them on
// the main thread; tests hand in the headless window or simple fakes.
#pragma once

#include <string>

namespace kivrun::app {

class TextControl {
 public:
  virtual ~TextControl() = default;
  // Setting the text it already shows changes nothing.
  virtual void SetText(const std::u16string& text) = 0;
  virtual std::u16string Text() const = 0;
};

class ProgressControl {
 public:
  virtual ~ProgressControl() = default;
  virtual void SetMin(float value) = 0;
  virtual void SetMax(float value) = 0;
  virtual void SetValue(float value) = 0;
  virtual float Min() const = 0;
  virtual float Max() const = 0;
  virtual float Value() const = 0;
};

class ButtonControl : public TextControl {
 public:
  virtual void SetVisible(bool visible) = 0;
  virtual bool Visible() const = 0;
};

// The controls that start-up, the jobs' steps and the handlers change.
struct FormControls {
  TextControl& versionHint;
  TextControl& Hint;
  ProgressControl& ProgressBar1;
  ButtonControl& cancelButton;
};

}  // namespace kivrun::app
