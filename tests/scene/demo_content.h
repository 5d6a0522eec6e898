// The window as a user first sees it during an update: sample release notes,
// the status line at 0 % and the blue Cancel capsule. Shared by the demo and
// the snapshot programs.
#pragma once

#include "platform/scene/update_window.h"

namespace kivrun::scene::demo {

inline constexpr char16_t kSampleNotes[] =
    u"Quarvo 3.2 更新内容：\n"
    u"1. 全新的下载引擎，升级速度提升 40%，支持断点续传。\n"
    u"2. 修复了部分电脑上启动时窗口闪烁的问题。\n"
    u"3. 优化内存占用，长时间运行更加稳定流畅。\n"
    u"4. Improved compatibility with Windows 8 and high-DPI screens.\n"
    u"感谢您对 Quarvo 的支持！";

inline void ShowSample(UpdateWindow& window) {
  window.versionHint.SetText(kSampleNotes);
  window.ProgressBar1.SetMin(0.0f);
  window.ProgressBar1.SetMax(100.0f);
  window.ProgressBar1.SetValue(0.0f);
  window.Hint.SetText(u"升级中，请稍后...0%");
  window.cancelButton.SetText(u"取消");
}

}  // namespace kivrun::scene::demo
