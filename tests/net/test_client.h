// What the client tests observe: every work event in order, the body that
// reached the sink, and the message of a failed GET.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/net/http_client.h"
#include "platform/os/error.h"

namespace kivrun::net::test {

class Recorder final : public WorkEvents, public BodySink {
 public:
  void WorkBegin(Transfer&, std::int64_t total) override { events.push_back("begin " + std::to_string(total)); }
  void Work(Transfer& sender, std::int64_t count) override {
    events.push_back("work " + std::to_string(count));
    counts.push_back(count);
    if (onWork) onWork(sender, count);
  }
  void WorkEnd(Transfer&) override { events.push_back("end"); }
  void Start(const GetResult& head) override {
    starts.push_back(head);
    startedAtBody.push_back(body.size());
  }
  void Write(std::span<const std::uint8_t> bytes) override { body.append(bytes.begin(), bytes.end()); }

  std::vector<std::string> events;
  std::vector<std::int64_t> counts;
  std::string body;
  std::vector<GetResult> starts;           // each final response's head, as Start saw it
  std::vector<std::size_t> startedAtBody;  // the body's size when each Start came
  std::function<void(Transfer&, std::int64_t)> onWork;
};

// Runs a GET that must fail and returns its message ("" if it did not fail).
inline std::string FailureOf(HttpClient& client, const std::u16string& url, Recorder& recorder) {
  try {
    client.Get(url, recorder);
  } catch (const Error& e) {
    return os::Utf16ToUtf8(e.Message());
  }
  return {};
}

}  // namespace kivrun::net::test
