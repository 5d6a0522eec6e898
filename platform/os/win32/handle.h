// One owner for every kernel handle: move-only, closed exactly once.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

namespace kivrun::os::win32 {

// Holds one value of Traits::pointer; Traits supplies the sentinel meaning none and the call that
// closes a real value, and close is only called on a value that differs from the sentinel.
template <typename Traits>
class unique_handle {
 public:
  using pointer = typename Traits::pointer;

  unique_handle() noexcept = default;
  explicit unique_handle(pointer value) noexcept : value_(value) {}
  unique_handle(const unique_handle&) = delete;
  unique_handle& operator=(const unique_handle&) = delete;
  unique_handle(unique_handle&& other) noexcept : value_(other.release()) {}
  unique_handle& operator=(unique_handle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~unique_handle() noexcept { reset(); }

  // True only when the value differs from this traits' own sentinel, so the traits chosen must
  // match what the creating API returns on failure.
  explicit operator bool() const noexcept { return value_ != Traits::invalid(); }
  pointer get() const noexcept { return value_; }
  pointer release() noexcept { return std::exchange(value_, Traits::invalid()); }
  // Closes the held value first, then takes the new one; release, by contrast, hands the value out
  // without closing it.
  void reset(pointer value = Traits::invalid()) noexcept {
    if (value_ != Traits::invalid()) Traits::close(value_);
    value_ = value;
  }

 private:
  pointer value_ = Traits::invalid();
};

struct HandleTraits {  // CreateFile and friends: INVALID_HANDLE_VALUE means none
  using pointer = HANDLE;
  static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(pointer h) noexcept { ::CloseHandle(h); }
};
struct NullHandleTraits {  // processes, threads, events: nullptr means none
  using pointer = HANDLE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::CloseHandle(h); }
};
// FindFirstFileW signals failure with INVALID_HANDLE_VALUE, and its handles are closed by
// FindClose rather than CloseHandle.
struct FindTraits {
  using pointer = HANDLE;
  static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(pointer h) noexcept { ::FindClose(h); }
};
// LoadLibrary returns null on failure; FreeLibrary drops the reference the load took.
struct ModuleTraits {
  using pointer = HMODULE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::FreeLibrary(h); }
};

using FileHandle = unique_handle<HandleTraits>;
using KernelHandle = unique_handle<NullHandleTraits>;
using FindHandle = unique_handle<FindTraits>;
using ModuleHandle = unique_handle<ModuleTraits>;

// UTF-16 views: on Windows wchar_t and char16_t share their representation.
inline const wchar_t* W(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }
inline std::u16string U(const wchar_t* s) { return std::u16string(reinterpret_cast<const char16_t*>(s)); }
// Copies exactly n units, so the source need not be null-terminated.
inline std::u16string U(const wchar_t* s, std::size_t n) {
  return std::u16string(reinterpret_cast<const char16_t*>(s), n);
}

}  // namespace kivrun::os::win32
