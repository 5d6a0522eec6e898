// What the form needs of its application: the stand-in for the framework's
// application object and the form's own close.
#pragma once

#include <string>

namespace kivrun::app {

class Application {
 public:
  virtual ~Application() = default;
  // Closes the main form: its window goes at once and the message loop ends.
  virtual void CloseForm() = 0;
  // Asks the message loop to end.
  virtual void Terminate() = 0;
  // Minimises the main form to its task-bar button.
  virtual void Minimize() = 0;
  // The framework's standard error box, for an error that start-up did not catch.
  virtual void ShowError(const std::u16string& message) = 0;
};

}  // namespace kivrun::app
