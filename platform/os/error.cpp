/*
 * Gives any exception a user-facing message: Error's own, a fixed out-of-memory text, or what()
 * decoded.
 */
#include "platform/os/error.h"

namespace kivrun {

std::u16string MessageOf(const std::exception& e) {
  if (const auto* own = dynamic_cast<const Error*>(&e)) return own->Message();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return u"Out of memory";
  return os::Utf8ToUtf16(e.what());
}

}  // namespace kivrun
