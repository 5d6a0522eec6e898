// Renders the update window headless in a given state, as the end-to-end tests
// expect to see it on screen:
//   render_state <state file> <png>
// The state file is UTF-8, one setting a line: hint=T, caption=T, notes=T (with
// "|" for a line break), value=N, hidden. A file rather than arguments, so
// that the texts arrive intact whatever the locale that the render must share
// with the program on screen (it decides the fonts Wine substitutes).
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/os/text.h"
#include "platform/scene/headless/headless_window.h"
#include "ui/window_assets.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const auto path = [](const wchar_t* w) {
    return kivrun::os::Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(w)));
  };
  std::ifstream in(path(argv[1]), std::ios::binary);
  if (!in) return 1;
  kivrun::scene::HeadlessWindow window(kivrun::ui::WindowAssets());
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::u16string value = kivrun::os::Utf8ToUtf16(eq == std::string::npos ? "" : line.substr(eq + 1));
    if (key == "hint") {
      window.Hint.SetText(value);
    } else if (key == "caption") {
      window.cancelButton.SetText(value);
    } else if (key == "hidden") {
      window.cancelButton.SetVisible(false);
    } else if (key == "notes") {
      std::u16string notes;
      for (char16_t c : value) {
        if (c == u'|') {
          notes += u"\r\n";
        } else {
          notes.push_back(c);
        }
      }
      window.versionHint.SetText(notes);
    } else if (key == "value") {
      window.ProgressBar1.SetMin(0);
      window.ProgressBar1.SetMax(100);
      window.ProgressBar1.SetValue(std::strtof(line.substr(eq + 1).c_str(), nullptr));
    }
  }
  window.Frame();
  window.SavePng(path(argv[2]));
  return 0;
}
