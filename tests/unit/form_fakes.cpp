#include "form_fakes.h"

#include <algorithm>

#include "platform/net/crypto.h"
#include "platform/net/openssl.h"
#include "platform/os/error.h"
#include "platform/os/os.h"

namespace kivrun::testing {
namespace {

// Windows loads the libraries by full path: the build puts them beside the test.
std::shared_ptr<const net::OpenSsl> Library() {
  return net::OpenSsl::Load(os::FolderOf(os::SystemPlatform().process.ModuleFileName()));
}

class RealSha256 final : public app::Sha256Hasher {
 public:
  RealSha256() : hash_(Library()) {}
  void Update(std::span<const std::uint8_t> bytes) override { hash_.Update(bytes); }
  std::array<std::uint8_t, 32> Final() override { return hash_.Final(); }

 private:
  net::Sha256 hash_;
};

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void RequireLibraries(bool ready) {
  if (!ready) throw Error("Could not load SSL library.");
}

}  // namespace

void FakeNetwork::UseLibraries(std::vector<std::unique_ptr<os::ReadableFile>> held) {
  libraries = std::move(held);
  librariesReady = true;
}

net::GetResult FakeNetwork::Get(const std::u16string& url, net::ClientSettings s, net::BodySink& sink,
                                net::WorkEvents* events) {
  urls.push_back(url);
  settings.push_back(s);
  RequireLibraries(librariesReady);
  if (scripts.empty()) throw Error("Socket Error # 10061\r\nConnection refused.");
  Script script = scripts.front();
  scripts.erase(scripts.begin());
  // An idle client stands in as the events' sender; Disconnect on it is harmless.
  net::HttpClient client(s, events);
  return script(url, sink, events, client);
}

std::unique_ptr<app::Sha256Hasher> FakeNetwork::NewSha256() {
  RequireLibraries(librariesReady);
  return std::make_unique<RealSha256>();
}

bool FakeNetwork::VerifyEd25519(std::span<const std::uint8_t, 32> publicKey, std::span<const std::uint8_t> message,
                                std::span<const std::uint8_t> signature) {
  RequireLibraries(librariesReady);
  return net::VerifyEd25519(*Library(), publicKey, message, signature);
}

FakeNetwork::Script FakeNetwork::Reply(std::string body) {
  return [body](const std::u16string&, net::BodySink& sink, net::WorkEvents*, net::HttpClient&) {
    sink.Write(Bytes(body));
    net::GetResult r;
    r.status = 200;
    r.allHopsHttps = true;
    r.received = static_cast<std::int64_t>(body.size());
    return r;
  };
}

FakeNetwork::Script FakeNetwork::Body(std::vector<std::string> pieces, std::int64_t declared, bool https) {
  return [pieces, declared, https](const std::u16string&, net::BodySink& sink, net::WorkEvents* events,
                                   net::HttpClient& client) {
    net::GetResult r;
    r.status = 200;
    r.allHopsHttps = https;
    r.declaredLength = declared;
    if (events) events->WorkBegin(client, declared);
    for (const std::string& piece : pieces) {
      sink.Write(Bytes(piece));
      r.received += static_cast<std::int64_t>(piece.size());
      if (events) events->Work(client, r.received);
    }
    if (events) events->WorkEnd(client);
    return r;
  };
}

FakeNetwork::Script FakeNetwork::Fails(const char* message) {
  return [message](const std::u16string&, net::BodySink&, net::WorkEvents*, net::HttpClient&) -> net::GetResult {
    throw Error(message);
  };
}

FakeNetwork::Script FakeNetwork::Serve(Answer answer) {
  return [answer](const std::u16string&, net::BodySink& sink, net::WorkEvents* events, net::HttpClient& client) {
    net::GetResult r;
    r.status = answer.status;
    r.etag = answer.etag;
    r.offset = answer.offset;
    r.declaredLength = answer.declared;
    sink.Start(r);
    if (events) events->WorkBegin(client, std::max<std::int64_t>(answer.declared, 0));
    for (const std::string& piece : answer.pieces) {
      sink.Write(Bytes(piece));
      r.received += static_cast<std::int64_t>(piece.size());
      if (events) events->Work(client, r.received);
    }
    if (events) events->WorkEnd(client);
    if (answer.failure) throw Error(answer.failure);
    return r;
  };
}

FakeNetwork::Script FakeNetwork::Status(int status, const char* statusLine) {
  return [status, statusLine](const std::u16string&, net::BodySink&, net::WorkEvents*,
                              net::HttpClient&) -> net::GetResult {
    throw net::HttpStatusError(status, os::AsciiToUtf16(statusLine));
  };
}

}  // namespace kivrun::testing
