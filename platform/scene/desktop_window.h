// The update window on the Windows desktop, and the message loop that drives
// it. Windows builds only.
//
//   auto window = kivrun::scene::CreateDesktopWindow(assets);   // hidden
//   window->cancelButton.OnClick = [&] { ... };                 // and the others
//   window->Show();
//   kivrun::scene::RunMessageLoop();                            // until it closes
#pragma once

#include <memory>

#include "platform/scene/update_window.h"

namespace kivrun::scene {

// A borderless layered window of the form's class, caption and client size,
// centred on the work area, owning its task-bar button. Created hidden.
// Throws Error when the window cannot be created.
std::unique_ptr<UpdateWindow> CreateDesktopWindow(const AssetSource& assets, FontSource& fonts = SystemFontSource());

// Dispatches the thread's messages until WM_QUIT (posted when a desktop
// window closes) and returns its exit code. Whenever the queue runs empty,
// windows whose scene changed repaint, once for the whole batch.
int RunMessageLoop();

}  // namespace kivrun::scene
