#include "app/program.h"

#include "platform/jobs/workers.h"
#include "platform/os/error.h"

namespace kivrun::app {
namespace {

class ProgramApplication final : public Application {
 public:
  ProgramApplication(Desktop& desktop, scene::UpdateWindow& window, jobs::Workers& workers)
      : desktop_(desktop), window_(window), workers_(workers) {}
  void CloseForm() override {
    closed_ = true;
    // Steps already queued must not reach the controls of a closed window.
    workers_.Stop();
    window_.Close();
  }
  void Terminate() override {
    closed_ = true;
    workers_.Stop();
    desktop_.Quit();
  }
  void Minimize() override { window_.Minimize(); }
  void ShowError(const std::u16string& message) override { desktop_.ShowError(message); }
  bool Closed() const { return closed_; }

 private:
  Desktop& desktop_;
  scene::UpdateWindow& window_;
  jobs::Workers& workers_;
  bool closed_ = false;
};

// Declared after everything the jobs reach and destroyed before it: whichever
// way the run ends, no job is left running when the form goes. Shutting down
// leaves the window alone: closing it would post a quit request, which would
// end the error box that may follow at once.
class ShutdownGuard {
 public:
  explicit ShutdownGuard(jobs::Workers& workers) : workers_(workers) {}
  ShutdownGuard(const ShutdownGuard&) = delete;
  ShutdownGuard& operator=(const ShutdownGuard&) = delete;
  ~ShutdownGuard() { workers_.Shutdown(); }

 private:
  jobs::Workers& workers_;
};

}  // namespace

int RunProgram(os::Platform& platform, Desktop& desktop, Network& network, const FormSettings& settings,
               jobs::Clock& clock) {
  try {
    jobs::Workers workers(clock);
    if (settings.marks) settings.marks("scheduler");
    bool onScreen = false;
    const auto window = desktop.OpenWindow(onScreen);
    if (settings.marks) settings.marks("form");
    ProgramApplication application(desktop, *window, workers);
    TForm2 form(platform, application, network, workers, *window, settings);
    const ShutdownGuard guard(workers);
    window->cancelButton.OnClick = [&form] { form.cancelButtonClick(nullptr); };
    window->CloseButton.OnClick = [&form] { form.CloseButtonClick(nullptr); };
    window->MinButton.OnClick = [&form] { form.MinButtonClick(nullptr); };
    window->OnClosedBySystem = [&application] { application.Terminate(); };

    // Without a screen no download can be shown or cancelled, and waiting for
    // one would hold back the product below: the scheduler takes no job at
    // all, so none is posted and the folder keeps no package.
    if (!onScreen) workers.Stop();

    form.FormCreate(nullptr);
    bool updateDue = false;
    try {
      form.FormShow(nullptr);
      updateDue = !application.Closed();
    } catch (const std::exception& e) {
      // As the framework does for an error while a form is shown: report it,
      // then open the window idle; its close button ends the program.
      application.ShowError(MessageOf(e));
    }
    if (!application.Closed() && onScreen) {
      window->Show();
      desktop.RunMessageLoop();
    } else if (updateDue) {
      // An update is due and no window can show it. Ending quietly would leave
      // the user with neither the update nor the product: the product starts
      // as it is, and the update is offered again at its next start.
      application.CloseForm();
      workers.Shutdown();
      platform.debug.Write(u"[Quarvo] no window to show the update in; the installed version starts");
      platform.process.Start(form.launchCmd);
    }
  } catch (const std::exception& e) {
    desktop.ShowError(MessageOf(e));
  }
  return 0;
}

}  // namespace kivrun::app
