// The program's run from the scheduler's creation to its end, on the main
// thread: the window, the form, start-up, and the message loop when an update
// is due. The Windows entry hands in the desktop; tests hand in their own.
#pragma once

#include <memory>
#include <string>

#include "app/form2.h"
#include "app/network.h"
#include "platform/jobs/clock.h"
#include "platform/os/os.h"
#include "platform/scene/update_window.h"

namespace kivrun::app {

// What the run needs of the desktop besides the operating system's pieces.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // The update window, created hidden; where no desktop is at hand, a
  // headless one, with onScreen false.
  virtual std::unique_ptr<scene::UpdateWindow> OpenWindow(bool& onScreen) = 0;
  // Dispatches messages until the loop is asked to end.
  virtual void RunMessageLoop() = 0;
  // Asks the message loop to end.
  virtual void Quit() = 0;
  // The standard error box.
  virtual void ShowError(const std::u16string& message) = 0;
};

// Runs the updater. Every error that reaches it, the scheduler's creation
// included, ends in the error box. On every way out, normal or by an
// exception, the scheduler has stopped and waited for its jobs before the
// form, the controls and the window go. Returns the process's exit code.
int RunProgram(os::Platform& platform, Desktop& desktop, Network& network, const FormSettings& settings,
               jobs::Clock& clock = jobs::SteadyClock());

}  // namespace kivrun::app
