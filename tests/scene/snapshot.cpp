// Writes PNG snapshots of the headless window, for a person to look at:
//   scene_snapshot <folder>
// window.png: the start of an update; progress.png: 63 % with the pointer on
// the action button; pressed.png: the close button held down.
#include <cstdio>
#include <string>

#include "demo_content.h"
#include "platform/os/error.h"
#include "platform/scene/headless/headless_window.h"
#include "ui/window_assets.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: scene_snapshot <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  try {
    kivrun::scene::HeadlessWindow window(kivrun::ui::WindowAssets());
    kivrun::scene::demo::ShowSample(window);
    window.SavePng(folder + "/window.png");
    window.ProgressBar1.SetValue(63.0f);
    window.Hint.SetText(u"升级中，请稍后...63%");
    window.MovePointer(277, 334);
    window.SavePng(folder + "/progress.png");
    window.MovePointer(511, 43);
    window.Press(511, 43);
    window.SavePng(folder + "/pressed.png");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scene_snapshot: %s\n", e.what());
    return 1;
  }
  return 0;
}
