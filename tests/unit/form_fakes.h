// Fakes for driving TForm2 on the host: scripted network, plain controls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/network.h"
#include "platform/scene/headless/headless_window.h"
#include "ui/window_assets.h"

namespace kivrun::testing {

// The program's own window without a screen, with the history a test reads.
struct FormWindow {
  scene::HeadlessWindow window{ui::WindowAssets()};
  scene::TextControl& versionHint = window.versionHint;
  scene::TextControl& Hint = window.Hint;
  scene::ProgressBarControl& ProgressBar1 = window.ProgressBar1;
  scene::ButtonControl& cancelButton = window.cancelButton;
  std::vector<std::u16string> hints;  // every change of the status line, in order
  std::vector<float> progress;        // every change of the bar's value, in order

  FormWindow() {
    Hint.OnChange = [this] { hints.push_back(Hint.Text()); };
    ProgressBar1.OnChange = [this] { progress.push_back(ProgressBar1.Value()); };
  }
  FormWindow(const FormWindow&) = delete;
  FormWindow& operator=(const FormWindow&) = delete;
};

// The events' sender as a script hands it out: it records a cancel.
class FakeTransfer final : public net::Transfer {
 public:
  void Disconnect() override { disconnected = true; }
  bool disconnected = false;
};

// One scripted answer per GET, in order; the library is the real one.
class FakeNetwork : public app::Network {
 public:
  using Script = std::function<net::GetResult(const std::u16string& url, net::BodySink& sink, net::WorkEvents* events,
                                              net::Transfer& transfer)>;
  std::vector<Script> scripts;
  std::vector<std::u16string> urls;
  std::vector<net::ClientSettings> settings;
  // As the real network: until start-up hands over the TLS libraries, every
  // GET and every check fails as a library that cannot be loaded does.
  bool librariesReady = false;
  std::vector<std::unique_ptr<os::ReadableFile>> libraries;

  void UseLibraries(std::vector<std::unique_ptr<os::ReadableFile>> held) override;
  net::GetResult Get(const std::u16string& url, net::ClientSettings s, net::BodySink& sink,
                     net::WorkEvents* events) override;
  std::shared_ptr<const net::OpenSsl> Library() const override;
  // Whether a work event cancelled the latest GET.
  bool disconnected = false;

  // A reply whose body is text, delivered whole.
  static Script Reply(std::string body);
  // A body delivered in pieces with a declared total (0: undeclared).
  static Script Body(std::vector<std::string> pieces, std::int64_t declared, bool https = false);
  static Script Fails(const char* message);
  // One final response as the client hands it on: its head to the sink's
  // Start, its pieces with their work events, then the failure, if any.
  struct Answer {
    int status = 200;
    std::string etag;
    std::int64_t offset = 0;     // as the client reports it for a 206
    std::int64_t declared = -1;  // the body's Content-Length; -1: none
    std::vector<std::string> pieces;
    const char* failure = nullptr;  // thrown after the pieces
  };
  static Script Serve(Answer answer);
  // The final status is outside 200-299.
  static Script Status(int status, const char* statusLine);
};

}  // namespace kivrun::testing
