/*
 * Keeps show, minimise and close state as plain flags and renders the scene into a bitmap of the
 * scene's size that persists between frames, so each Frame repaints only the dirty rectangle over
 * the earlier pixels.
 */
#include "platform/scene/headless/headless_window.h"

#include <fstream>

#include "platform/os/error.h"
#include "platform/os/text.h"
#include "platform/scene/picture.h"

namespace kivrun::scene {

HeadlessWindow::HeadlessWindow(const AssetSource& assets, FontSource& fonts)
    : UpdateWindow(assets, fonts), frame_(GetScene().Width(), GetScene().Height()) {}

void HeadlessWindow::Show() {
  shown_ = true;
  minimized_ = false;
}

void HeadlessWindow::Close() {
  if (closed_) return;
  closed_ = true;
  shown_ = false;
}

void HeadlessWindow::Minimize() { minimized_ = true; }

void HeadlessWindow::CloseBySystem() {
  if (closed_) return;
  Close();
  // Close runs first so the callback sees a closed window; copying it keeps it alive if it
  // reassigns OnClosedBySystem.
  if (auto callback = OnClosedBySystem) callback();
}

const Bitmap& HeadlessWindow::Frame() {
  const Rect dirty = GetScene().TakeDirty();
  if (!dirty.Empty()) {
    Canvas canvas = frame_.View();
    GetScene().Render(canvas, dirty);
    ++repaints_;
  }
  return frame_;
}

void HeadlessWindow::SavePng(const std::string& path) {
  const std::vector<std::uint8_t> png = EncodePng(Frame());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // One check after writing catches both a file that failed to open and a failed write.
  if (!out) throw Error(u"cannot write " + os::Utf8ToUtf16(path));
}

}  // namespace kivrun::scene
