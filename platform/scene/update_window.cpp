/*
 * Binds each control of the update window to the form object of the same name and passes its
 * changes to the scene. The text and progress-value setters return early on an unchanged value,
 * then let the scene apply the change and run OnChange. When the scene reports a released pointer
 * as a click, PointerRelease runs the matching button's OnClick.
 */
#include "platform/scene/update_window.h"

namespace kivrun::scene {

void TextControl::SetText(std::u16string text) {
  // Returning here keeps OnChange from running when the text did not actually change.
  if (text == node_->text) return;
  scene_->SetText(*node_, std::move(text));
  if (auto callback = OnChange) callback();
}
const std::u16string& TextControl::Text() const { return node_->text; }

// Min and max are only stored and nothing is repainted; the bar shows them from the next SetValue
// on.
void ProgressBarControl::SetMin(float value) { node_->min = value; }
void ProgressBarControl::SetMax(float value) { node_->max = value; }
void ProgressBarControl::SetValue(float value) {
  if (value == node_->value) return;
  scene_->SetProgressValue(*node_, value);
  if (auto callback = OnChange) callback();
}
float ProgressBarControl::Min() const { return node_->min; }
float ProgressBarControl::Max() const { return node_->max; }
float ProgressBarControl::Value() const { return node_->value; }

void ButtonControl::SetText(std::u16string caption) { scene_->SetCaption(*node_, std::move(caption)); }
const std::u16string& ButtonControl::Text() const { return node_->text; }
void ButtonControl::SetVisible(bool visible) { scene_->SetVisible(*node_, visible); }
bool ButtonControl::Visible() const { return node_->visible; }

UpdateWindow::UpdateWindow(const AssetSource& assets, FontSource& fonts)
    : scene_(std::make_unique<Scene>(assets, fonts)) {
  auto bind = [this](auto& control, const char* name) {
    control.scene_ = scene_.get();
    control.node_ = &scene_->Object(name);
  };
  bind(versionHint, "versionHint");
  bind(Hint, "Hint");
  bind(ProgressBar1, "ProgressBar1");
  bind(cancelButton, "cancelButton");
  bind(CloseButton, "CloseButton");
  bind(MinButton, "MinButton");
}

UpdateWindow::~UpdateWindow() = default;

void UpdateWindow::PointerRelease(int x, int y) {
  Node* clicked = scene_->PointerUp(x, y);
  if (!clicked) return;
  // A click on any node other than these three buttons runs nothing.
  for (ButtonControl* button : {&cancelButton, &CloseButton, &MinButton}) {
    if (button->node_ == clicked) {
      // A copy: the callback may replace itself while it runs.
      if (auto callback = button->OnClick) callback();
      return;
    }
  }
}

}  // namespace kivrun::scene
