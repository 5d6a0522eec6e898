// Owners for the window and the GDI objects it and the font source create.
#pragma once

#include <windows.h>

#include "platform/os/win32/handle.h"

namespace kivrun::scene::win32 {

struct DcTraits {
  using pointer = HDC;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::DeleteDC(h); }
};
struct GdiObjectTraits {
  using pointer = HGDIOBJ;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::DeleteObject(h); }
};
struct FontTraits {
  using pointer = HFONT;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::DeleteObject(h); }
};
struct IconTraits {
  using pointer = HICON;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::DestroyIcon(h); }
};

// A window whose procedure finds its object through GWLP_USERDATA. The owner
// detaches it before destroying it, so that the messages of its destruction
// reach no object: the owner may be half destroyed already, or never finished
// its construction.
struct WindowTraits {
  using pointer = HWND;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept {
    ::SetWindowLongPtrW(h, GWLP_USERDATA, 0);
    ::DestroyWindow(h);
  }
};

using Window = os::win32::unique_handle<WindowTraits>;
using MemoryDc = os::win32::unique_handle<DcTraits>;
using GdiObject = os::win32::unique_handle<GdiObjectTraits>;
using Font = os::win32::unique_handle<FontTraits>;
using Icon = os::win32::unique_handle<IconTraits>;

}  // namespace kivrun::scene::win32
