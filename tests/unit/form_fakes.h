// Fakes for driving TForm2 on the host: scripted network, plain controls.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/controls.h"
#include "app/network.h"

namespace kivrun::testing {

class FakeText : public app::TextControl {
 public:
  std::u16string text;
  std::vector<std::u16string> history;  // every change, in order
  void SetText(const std::u16string& t) override {
    if (t == text) return;
    text = t;
    history.push_back(t);
  }
  std::u16string Text() const override { return text; }
};

class FakeButton : public app::ButtonControl {
 public:
  std::u16string text = u"取消";
  bool visible = true;
  void SetText(const std::u16string& t) override { text = t; }
  std::u16string Text() const override { return text; }
  void SetVisible(bool v) override { visible = v; }
  bool Visible() const override { return visible; }
};

class FakeProgress : public app::ProgressControl {
 public:
  float min = 0, max = 100, value = 0;
  std::vector<float> values;  // every value set, in order
  void SetMin(float v) override { min = v; }
  void SetMax(float v) override { max = v; }
  void SetValue(float v) override {
    value = v;
    values.push_back(v);
  }
  float Min() const override { return min; }
  float Max() const override { return max; }
  float Value() const override { return value; }
};

struct FakeControls {
  FakeText versionHint;
  FakeText Hint;
  FakeProgress ProgressBar1;
  FakeButton cancelButton;
  app::FormControls controls{versionHint, Hint, ProgressBar1, cancelButton};
  FakeControls() { Hint.text = u"升级中，请稍后...0%"; }
};

// One scripted answer per GET, in order; the crypto is the real one.
class FakeNetwork : public app::Network {
 public:
  using Script = std::function<net::GetResult(const std::u16string& url, net::BodySink& sink, net::WorkEvents* events,
                                              net::HttpClient& client)>;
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
  std::unique_ptr<app::Sha256Hasher> NewSha256() override;
  bool VerifyEd25519(std::span<const std::uint8_t, 32> publicKey, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature) override;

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
