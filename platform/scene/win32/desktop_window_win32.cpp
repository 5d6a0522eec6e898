// The desktop window: a borderless popup with per-pixel alpha.
//
// Sections: GDI owners, the window (creation, painting, messages), the
// message loop.
//
// The scene renders straight into a premultiplied 32-bit DIB section, which
// UpdateLayeredWindow puts on screen: every pixel takes its colour and alpha
// from the scene, so the shadow margin is translucent and the window's shape
// is the background picture's alpha. A layered window updated this way gets
// no WM_PAINT; repainting is ours. Changes only mark a dirty rectangle, and
// the window repaints when the message queue runs empty (or, inside the
// system's modal loops, on a short timer, which Windows also delivers only
// once the queue is empty), so a burst of progress steps costs one paint.
#include "platform/scene/desktop_window.h"

#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/os.h"
#include "platform/os/win32/handle.h"
#include "platform/scene/win32/gdi_handles.h"
#include "platform/scene/picture.h"

namespace kivrun::scene {
namespace {

// ------------------------------------------------------------- GDI owners

using win32::GdiObject;
using win32::Icon;
using win32::MemoryDc;
using win32::Window;

constexpr UINT_PTR kRepaintTimer = 1;

BITMAPINFO TopDownInfo(int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down, like the canvas
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

// The task-bar icon from a picture. Icons take straight alpha.
Icon MakeIcon(const Bitmap& picture) {
  const BITMAPINFO info = TopDownInfo(picture.Width(), picture.Height());
  void* bits = nullptr;
  GdiObject color(::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!color) return Icon();
  auto* out = static_cast<std::uint32_t*>(bits);
  for (int y = 0; y < picture.Height(); ++y) {
    for (int x = 0; x < picture.Width(); ++x) *out++ = Unpremultiply(picture.At(x, y));
  }
  std::vector<std::uint8_t> maskBits(static_cast<std::size_t>((picture.Width() + 15) / 16 * 2 * picture.Height()));
  GdiObject mask(::CreateBitmap(picture.Width(), picture.Height(), 1, 1, maskBits.data()));
  ICONINFO icon{};
  icon.fIcon = TRUE;
  icon.hbmMask = static_cast<HBITMAP>(mask.get());
  icon.hbmColor = static_cast<HBITMAP>(color.get());
  return Icon(::CreateIconIndirect(&icon));
}

// ---------------------------------------------------------------- the window

class DesktopWindow;
// The thread's live windows, for the message loop's idle repaint.
std::vector<DesktopWindow*>& LiveWindows() {
  static std::vector<DesktopWindow*> windows;
  return windows;
}

class DesktopWindow final : public UpdateWindow {
 public:
  DesktopWindow(const AssetSource& assets, FontSource& fonts);
  ~DesktopWindow() override;

  void Show() override;
  void Close() override;
  void Minimize() override;
  bool Closed() const override { return closed_; }

  // Paints the dirty area and puts it on screen.
  void Repaint();

 private:
  static LRESULT CALLBACK Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void ScheduleRepaint();
  void StartMove();

  int width_;
  int height_;
  // The bitmap outlives the DC it is selected into: deleting the DC first
  // lets the bitmap go.
  GdiObject dib_;
  MemoryDc dc_;
  Pixel* bits_ = nullptr;
  Icon icon_;
  bool timerSet_ = false;
  bool tracking_ = false;  // WM_MOUSELEAVE requested
  bool pressing_ = false;  // a button holds the capture
  bool closed_ = false;
  // Last, so it goes first, before the icon it shows and the bitmap; set by
  // the first message of its creation and let go by its last, so it holds
  // only a live window. If the constructor throws once it exists, it is
  // destroyed detached: nothing of this half-made object is reached.
  Window hwnd_;
};

DesktopWindow::DesktopWindow(const AssetSource& assets, FontSource& fonts)
    : UpdateWindow(assets, fonts), width_(GetScene().Width()), height_(GetScene().Height()) {
  const Form& form = GetScene().GetForm();
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  const std::u16string className = os::AsciiToUtf16(form.className);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &DesktopWindow::Procedure;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = os::win32::W(className);
  // A second window of the class (tests) finds it registered already.
  if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    throw Error("cannot register the window class");
  }

  const BITMAPINFO info = TopDownInfo(width_, height_);
  void* bits = nullptr;
  dc_.reset(::CreateCompatibleDC(nullptr));
  dib_.reset(::CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!dc_ || !dib_) throw Error("cannot create the window's bitmap");
  bits_ = static_cast<Pixel*>(bits);
  ::SelectObject(dc_.get(), dib_.get());

  int x = CW_USEDEFAULT, y = CW_USEDEFAULT;
  if (form.centreOnDesktop) {
    RECT work{};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    x = work.left + (work.right - work.left - width_) / 2;
    y = work.top + (work.bottom - work.top - height_) / 2;
  }
  // WS_POPUP: no frame and no caption. WS_SYSMENU and WS_MINIMIZEBOX give the
  // task-bar button its Close command and let it minimise and restore the
  // window; WS_EX_APPWINDOW keeps the button even though the window has no
  // caption.
  // WM_NCCREATE puts the handle into hwnd_.
  const HWND created = ::CreateWindowExW(WS_EX_LAYERED | WS_EX_APPWINDOW, os::win32::W(className),
                                         os::win32::W(form.caption), WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX, x, y,
                                         width_, height_, nullptr, nullptr, instance, this);
  if (!created) throw Error(u"Cannot create the window. " + os::SystemMessage(::GetLastError()));

  if (!form.icon.empty()) {
    if (const auto png = assets.Find(form.icon); !png.empty()) {
      icon_ = MakeIcon(DecodePng(png));
      ::SendMessageW(hwnd_.get(), WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_.get()));
      ::SendMessageW(hwnd_.get(), WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_.get()));
    }
  }
  GetScene().onDirty = [this] { ScheduleRepaint(); };
  GetScene().InvalidateAll();
  // Last: the idle repaint reaches only a window that is complete.
  LiveWindows().push_back(this);
}

DesktopWindow::~DesktopWindow() {
  GetScene().onDirty = nullptr;
  auto& live = LiveWindows();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
  // hwnd_ then goes detached: going away with its owner, not closed by the
  // user, it leaves the message loop running.
}

void DesktopWindow::Show() {
  if (!hwnd_) return;
  Repaint();
  ::ShowWindow(hwnd_.get(), SW_SHOWNORMAL);
  ::SetForegroundWindow(hwnd_.get());
}

void DesktopWindow::Close() {
  if (closed_) return;
  closed_ = true;
  // Attached: the window's own messages close it and end the loop.
  if (hwnd_) ::DestroyWindow(hwnd_.get());
}

void DesktopWindow::Minimize() {
  if (hwnd_) ::ShowWindow(hwnd_.get(), SW_MINIMIZE);
}

void DesktopWindow::ScheduleRepaint() {
  if (!hwnd_ || timerSet_) return;
  timerSet_ = ::SetTimer(hwnd_.get(), kRepaintTimer, USER_TIMER_MINIMUM, nullptr) != 0;
}

void DesktopWindow::Repaint() {
  if (timerSet_) {
    ::KillTimer(hwnd_.get(), kRepaintTimer);
    timerSet_ = false;
  }
  const Rect dirty = GetScene().TakeDirty();
  if (dirty.Empty() || !hwnd_) return;
  Canvas canvas(bits_, width_, height_, width_);
  GetScene().Render(canvas, dirty);
  ::GdiFlush();
  SIZE size{width_, height_};
  POINT source{0, 0};
  RECT changed{dirty.x, dirty.y, dirty.Right(), dirty.Bottom()};
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};  // per-pixel alpha, full constant opacity
  UPDATELAYEREDWINDOWINFO update{};
  update.cbSize = sizeof update;
  update.psize = &size;
  update.hdcSrc = dc_.get();
  update.pptSrc = &source;
  update.pblend = &blend;
  update.dwFlags = ULW_ALPHA;
  update.prcDirty = &changed;  // the system copies only what changed
  // No destination point: the window stays where the user moved it.
  if (!::UpdateLayeredWindowIndirect(hwnd_.get(), &update)) {
    ::UpdateLayeredWindow(hwnd_.get(), nullptr, nullptr, &size, dc_.get(), &source, 0, &blend, ULW_ALPHA);
  }
}

// A press outside the buttons drags the window, the way a press on a
// caption bar does: the system runs its own move loop until the release.
void DesktopWindow::StartMove() {
  ::ReleaseCapture();
  const DWORD where = ::GetMessagePos();  // screen point, as WM_NCLBUTTONDOWN carries it
  ::SendMessageW(hwnd_.get(), WM_NCLBUTTONDOWN, HTCAPTION, static_cast<LPARAM>(where));
}

LRESULT CALLBACK DesktopWindow::Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DesktopWindow* self = nullptr;
  if (message == WM_NCCREATE) {
    // The first message: from here on the window object handles them all,
    // those of creation included.
    self = static_cast<DesktopWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->hwnd_.reset(hwnd);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  } else {
    self = reinterpret_cast<DesktopWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  }
  if (!self) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  return self->Handle(message, wParam, lParam);
}

LRESULT DesktopWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  const HWND hwnd = hwnd_.get();
  switch (message) {
    case WM_MOUSEMOVE:
      if (!tracking_) {
        TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, hwnd, 0};
        tracking_ = ::TrackMouseEvent(&track) != FALSE;
      }
      PointerMove(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      return 0;
    case WM_MOUSELEAVE:
      tracking_ = false;
      if (!pressing_) PointerLeave();
      return 0;
    case WM_LBUTTONDOWN:
      if (PointerPress(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam))) {
        pressing_ = true;
        ::SetCapture(hwnd);
      } else {
        StartMove();
      }
      return 0;
    case WM_LBUTTONUP:
      if (pressing_) {
        pressing_ = false;
        ::ReleaseCapture();
        // Last: the click's callback may close the window.
        PointerRelease(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
      }
      return 0;
    case WM_CAPTURECHANGED:
      if (pressing_) {
        pressing_ = false;
        PointerCancel();
      }
      return 0;
    case WM_SIZE:
      // Minimised, often by a click on its own button: no pointer is over
      // the window any more, though no message says so. A look left on a
      // button would come back with the window, while the pointer is
      // elsewhere.
      if (wParam == SIZE_MINIMIZED) {
        tracking_ = false;
        if (!pressing_) PointerLeave();
      }
      break;
    case WM_TIMER:
      if (wParam == kRepaintTimer) {
        Repaint();
        return 0;
      }
      break;
    case WM_CLOSE:
      // The system's close command (task bar, Alt+F4) closes the window as
      // the form's own close does; the owner is told afterwards.
      Close();
      if (auto callback = OnClosedBySystem) callback();
      return 0;
    case WM_DESTROY:
      closed_ = true;
      if (timerSet_) ::KillTimer(hwnd, kRepaintTimer);
      timerSet_ = false;
      ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      hwnd_.release();  // destroyed by the system
      return ::DefWindowProcW(hwnd, message, wParam, lParam);
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, message, wParam, lParam);
}

}  // namespace

std::unique_ptr<UpdateWindow> CreateDesktopWindow(const AssetSource& assets, FontSource& fonts) {
  return std::make_unique<DesktopWindow>(assets, fonts);
}

// ---------------------------------------------------------- the message loop

int RunMessageLoop() {
  MSG msg{};
  for (;;) {
    // The queue is empty: paint what the messages so far have changed.
    if (!::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      // A repaint cannot add windows, but copy anyway: a window is free to go.
      const std::vector<DesktopWindow*> windows = LiveWindows();
      for (DesktopWindow* w : windows) w->Repaint();
    }
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) return static_cast<int>(msg.wParam);
    if (got == -1) return -1;
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

}  // namespace kivrun::scene
