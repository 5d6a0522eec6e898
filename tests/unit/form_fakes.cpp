/*
 * Implements the scripted fake network for form tests. Each Get records its URL and settings,
 * fails as the real network does until libraries are handed over, then takes the next queued
 * script and runs it against the caller's sink and work events. Static factories build the
 * scripts: whole replies, bodies in pieces with progress events, thrown errors, full answers whose
 * head goes to the sink's Start, and HTTP status errors. A per-call FakeTransfer captures whether
 * a work event disconnected.
 */
#include "form_fakes.h"

#include <algorithm>

#include "platform/net/openssl.h"
#include "platform/os/error.h"
#include "platform/os/os.h"

namespace kivrun::testing {
namespace {

// Windows loads the libraries by full path: the build puts them beside the test.
std::shared_ptr<const net::OpenSsl> TestLibrary() {
  return net::OpenSsl::Load(os::FolderOf(os::SystemPlatform().process.ModuleFileName()));
}

// The span points into the string's own storage, so it is valid only while that string lives; the
// scripts below capture their strings by value.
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
  // Recorded before the library check, so even a call that fails appears in urls and settings.
  urls.push_back(url);
  settings.push_back(s);
  RequireLibraries(librariesReady);
  // An empty queue behaves as a refused connection.
  if (scripts.empty()) throw Error("Socket Error # 10061\r\nConnection refused.");
  // Scripts run first in, first out; the copy keeps the script alive after it leaves the queue.
  Script script = scripts.front();
  scripts.erase(scripts.begin());
  FakeTransfer transfer;
  // The destructor copies the transfer's flag into the network on return and on a throw alike;
  // record is declared after transfer, so it is destroyed first while the reference is still
  // valid.
  struct Record {
    FakeTransfer& transfer;
    bool& disconnected;
    ~Record() { disconnected = transfer.disconnected; }
  } record{transfer, disconnected};
  return script(url, sink, events, transfer);
}

std::shared_ptr<const net::OpenSsl> FakeNetwork::Library() const {
  RequireLibraries(librariesReady);
  return TestLibrary();
}

FakeNetwork::Script FakeNetwork::Reply(std::string body) {
  return [body](const std::u16string&, net::BodySink& sink, net::WorkEvents*, net::Transfer&) {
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
                                   net::Transfer& client) {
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
  return [message](const std::u16string&, net::BodySink&, net::WorkEvents*, net::Transfer&) -> net::GetResult {
    throw Error(message);
  };
}

FakeNetwork::Script FakeNetwork::Serve(Answer answer) {
  return [answer](const std::u16string&, net::BodySink& sink, net::WorkEvents* events, net::Transfer& client) {
    net::GetResult r;
    r.status = answer.status;
    r.etag = answer.etag;
    r.offset = answer.offset;
    r.declaredLength = answer.declared;
    sink.Start(r);
    // A declared length of -1 (no Content-Length) is reported to WorkBegin as 0.
    if (events) events->WorkBegin(client, std::max<std::int64_t>(answer.declared, 0));
    for (const std::string& piece : answer.pieces) {
      sink.Write(Bytes(piece));
      r.received += static_cast<std::int64_t>(piece.size());
      if (events) events->Work(client, r.received);
    }
    if (events) events->WorkEnd(client);
    // The failure comes only after every piece and WorkEnd, so the sink already holds the partial
    // body.
    if (answer.failure) throw Error(answer.failure);
    return r;
  };
}

FakeNetwork::Script FakeNetwork::Status(int status, const char* statusLine) {
  return
      [status, statusLine](const std::u16string&, net::BodySink&, net::WorkEvents*, net::Transfer&) -> net::GetResult {
        throw net::HttpStatusError(status, os::AsciiToUtf16(statusLine));
      };
}

}  // namespace kivrun::testing
