// The update window without a screen: the same scene, rendered into memory
// exactly as the desktop window renders into its layered bitmap, with the
// pointer simulated. For tests and snapshots.
#pragma once

#include <string>

#include "platform/scene/canvas.h"
#include "platform/scene/update_window.h"

namespace kivrun::scene {

class HeadlessWindow final : public UpdateWindow {
 public:
  explicit HeadlessWindow(const AssetSource& assets, FontSource& fonts = SystemFontSource());

  void Show() override;
  void Close() override;
  void Minimize() override;
  bool Closed() const override { return closed_; }
  bool Shown() const { return shown_; }
  bool Minimized() const { return minimized_; }

  // Repaints what changed since the last frame and returns the whole frame.
  const Bitmap& Frame();
  // What the next Frame() repaints; empty when nothing changed.
  Rect PendingRepaint() { return GetScene().Dirty(); }
  // Frames that repainted anything.
  int RepaintCount() const { return repaints_; }
  // The current frame as a PNG file (straight alpha).
  void SavePng(const std::string& path);

  // The pointer, in client pixels, as the desktop window passes on its
  // messages. Press returns false when the press would start a window move.
  void MovePointer(int x, int y) { PointerMove(x, y); }
  bool Press(int x, int y) { return PointerPress(x, y); }
  void Release(int x, int y) { PointerRelease(x, y); }
  void LeavePointer() { PointerLeave(); }
  // The system's close command, as from the task bar.
  void CloseBySystem();

 private:
  Bitmap frame_;
  int repaints_ = 0;
  bool shown_ = false;
  bool minimized_ = false;
  bool closed_ = false;
};

}  // namespace kivrun::scene
