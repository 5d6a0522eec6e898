// Owners for the GDI objects the window and the font source create.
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

using MemoryDc = os::win32::unique_handle<DcTraits>;
using GdiObject = os::win32::unique_handle<GdiObjectTraits>;
using Font = os::win32::unique_handle<FontTraits>;
using Icon = os::win32::unique_handle<IconTraits>;

}  // namespace kivrun::scene::win32
