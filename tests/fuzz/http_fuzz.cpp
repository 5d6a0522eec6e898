// HTTP response parsing through the real client: the input is everything
// the server sends, served from memory. A redirect's next hop reads on from
// where the previous one stopped, so one input can script several hops.
//
// Reads are cut into pieces of changing sizes (1 byte up to the whole rest),
// so that every line, header and chunk boundary also falls across a refill.
// Inputs whose length is a multiple of 5 disconnect from inside the first
// Work event past 100 bytes, the way the download's cancel does.
//
// Beyond the sanitizers: the body the sink receives is exactly what the work
// events and the result report, never more than the cap, and never more than
// a declared length.
#include <algorithm>

#include "platform/net/http_client.h"
#include "platform/os/error.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace kivrun::net;

constexpr std::uint64_t kCap = 1u << 20;  // the version reply's cap

class Script {
 public:
  explicit Script(std::string_view bytes) : rest_(bytes) {}

  std::size_t Next(std::span<std::uint8_t> buffer) {
    static constexpr std::size_t kPieces[] = {1, 3, 64, 7, 4096, 2, 65536, 17};
    const std::size_t n = std::min({buffer.size(), rest_.size(), kPieces[turn_++ % std::size(kPieces)]});
    std::copy_n(rest_.begin(), n, buffer.begin());
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
  std::size_t turn_ = 0;
};

class MemoryConnection final : public Connection {
 public:
  explicit MemoryConnection(Script& script) : script_(script) {}
  std::size_t Receive(std::span<std::uint8_t> buffer, std::uint32_t) override {
    FUZZ_CHECK(!buffer.empty());  // an empty read would look like the peer closing
    return script_.Next(buffer);
  }
  void SendAll(std::span<const std::uint8_t> bytes, std::uint32_t) override { FUZZ_CHECK(!bytes.empty()); }

 private:
  Script& script_;
};

class MemoryConnector final : public Connector {
 public:
  explicit MemoryConnector(Script& script) : script_(script) {}
  std::unique_ptr<Connection> Open(const Url& url) override {
    FUZZ_CHECK(!url.host.empty() && !url.target.empty());
    return std::make_unique<MemoryConnection>(script_);
  }

 private:
  Script& script_;
};

class Observer final : public WorkEvents, public BodySink {
 public:
  explicit Observer(bool cancel) : cancel_(cancel) {}

  void WorkBegin(Transfer&, std::int64_t total) override {
    FUZZ_CHECK(!inBody_ && total >= 0);
    inBody_ = true;
    total_ = total;
    last_ = 0;
  }
  void Work(Transfer& sender, std::int64_t count) override {
    FUZZ_CHECK(inBody_ && count > last_ && count - last_ <= 32768);
    FUZZ_CHECK(static_cast<std::uint64_t>(count) <= kCap);
    if (total_ > 0) FUZZ_CHECK(count <= total_);
    last_ = count;
    if (cancel_ && count > 100) sender.Disconnect();
  }
  void WorkEnd(Transfer&) override {
    FUZZ_CHECK(inBody_);
    inBody_ = false;
  }
  void Write(std::span<const std::uint8_t> bytes) override {
    FUZZ_CHECK(!bytes.empty());
    body += bytes.size();
  }

  std::int64_t body = 0;  // bytes the final response's body passed to the sink
  std::int64_t last_ = 0;
  bool inBody_ = false;

 private:
  bool cancel_;
  std::int64_t total_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script script(kivrun::fuzz::Bytes(data, size));
  MemoryConnector connector(script);
  Observer observer(size % 5 == 0);
  ClientSettings settings;
  settings.maxBodyBytes = kCap;
  settings.redirectMaximum = 4;
  settings.connector = &connector;
  HttpClient client(settings, &observer);
  try {
    const GetResult result = client.Get(u"http://update.quarvo.com/api/version?oem=1", observer);
    FUZZ_CHECK(result.status >= 100 && result.status <= 599);
    FUZZ_CHECK(result.received == observer.body);
    if (!result.disconnected && result.declaredLength >= 0) FUZZ_CHECK(result.received == result.declaredLength);
  } catch (const kivrun::Error& e) {
    FUZZ_CHECK(!e.Message().empty());
  }
  FUZZ_CHECK(!observer.inBody_);
  return 0;
}
