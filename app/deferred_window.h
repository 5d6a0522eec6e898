// The update window, made when the form first needs it. A start without an
// update never shows a window, and under Wine making one (the scene, its
// fonts and pictures, GDI's font set-up) costs as long as the rest of such a
// start together; so the window is made on the form's first use of a control,
// or when the program entry shows it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/controls.h"
#include "platform/scene/update_window.h"

namespace kivrun::app {

class DeferredWindow {
 public:
  using Factory = std::function<std::unique_ptr<scene::UpdateWindow>()>;
  explicit DeferredWindow(Factory make) : make_(std::move(make)) {}
  DeferredWindow(const DeferredWindow&) = delete;
  DeferredWindow& operator=(const DeferredWindow&) = delete;

  // On the main thread: the window, made now if it was not yet.
  scene::UpdateWindow& Get() {
    if (!window_) {
      window_ = make_();
      if (OnMade) OnMade(*window_);
    }
    return *window_;
  }
  // The window if it was made, else null.
  scene::UpdateWindow* IfMade() const { return window_.get(); }

  // Runs once, right after the window is made: its handlers are set here.
  std::function<void(scene::UpdateWindow&)> OnMade;

 private:
  class Label final : public TextControl {
   public:
    Label(DeferredWindow& owner, scene::TextControl scene::UpdateWindow::*which) : owner_(owner), which_(which) {}
    void SetText(const std::u16string& text) override { (owner_.Get().*which_).SetText(text); }
    std::u16string Text() const override { return (owner_.Get().*which_).Text(); }

   private:
    DeferredWindow& owner_;
    scene::TextControl scene::UpdateWindow::*which_;
  };
  class Progress final : public ProgressControl {
   public:
    explicit Progress(DeferredWindow& owner) : owner_(owner) {}
    void SetMin(float value) override { Bar().SetMin(value); }
    void SetMax(float value) override { Bar().SetMax(value); }
    void SetValue(float value) override { Bar().SetValue(value); }
    float Min() const override { return Bar().Min(); }
    float Max() const override { return Bar().Max(); }
    float Value() const override { return Bar().Value(); }

   private:
    scene::ProgressBarControl& Bar() const { return owner_.Get().ProgressBar1; }
    DeferredWindow& owner_;
  };
  class Button final : public ButtonControl {
   public:
    explicit Button(DeferredWindow& owner) : owner_(owner) {}
    void SetText(const std::u16string& text) override { Control().SetText(text); }
    std::u16string Text() const override { return Control().Text(); }
    void SetVisible(bool visible) override { Control().SetVisible(visible); }
    bool Visible() const override { return Control().Visible(); }

   private:
    scene::ButtonControl& Control() const { return owner_.Get().cancelButton; }
    DeferredWindow& owner_;
  };

  Factory make_;
  std::unique_ptr<scene::UpdateWindow> window_;
  Label versionHint_{*this, &scene::UpdateWindow::versionHint};
  Label hint_{*this, &scene::UpdateWindow::Hint};
  Progress progress_{*this};
  Button button_{*this};

 public:
  // The form's controls; each makes the window on its first use.
  FormControls controls{versionHint_, hint_, progress_, button_};
};

}  // namespace kivrun::app
