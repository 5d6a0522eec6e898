// The one error type of the core: a message that the user may see. Jobs turn it
// into status texts; start-up lets it reach the error box.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/os/text.h"

namespace kivrun {

class Error : public std::runtime_error {
 public:
  explicit Error(std::u16string message)
      : std::runtime_error(os::Utf16ToUtf8(message)), message_(std::move(message)) {}
  explicit Error(const char* ascii) : Error(os::AsciiToUtf16(ascii)) {}

  const std::u16string& Message() const noexcept { return message_; }

 private:
  std::u16string message_;
};

// The message of any exception, as the user would read it.
std::u16string MessageOf(const std::exception& e);

}  // namespace kivrun
