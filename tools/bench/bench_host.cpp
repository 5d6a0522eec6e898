// The host side of tools/bench/run: one measured operation per process, so
// each run's peak memory is its own. Prints one JSON object on stdout.
//
//   download <url> <file> <ca.der>   the package download as the form makes it:
//                                    work events, one step per piece, the body
//                                    hashed and written to a held file
//   unzip <zip> <folder>             UnZipFile
//   install <base folder>            InstallPackage; times the moves and the
//                                    clean-up (from the extracted step on)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "fileops/install_package.h"
#include "fileops/unzip_file.h"
#include "platform/net/crypto.h"
#include "platform/net/http_client.h"
#include "platform/net/openssl.h"
#include "platform/net/tls.h"
#include "platform/os/error.h"
#include "platform/os/text.h"

namespace {

using namespace kivrun;
using Clock = std::chrono::steady_clock;

// A field of /proc/self/status, in KiB.
long StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// What the form's download job does per piece: hand the count to the window's
// thread. Here the step is the store the window would read.
class Progress final : public net::WorkEvents {
 public:
  void WorkBegin(net::Transfer&, std::int64_t total) override { total_ = total; }
  void Work(net::Transfer&, std::int64_t count) override {
    position_.store(count, std::memory_order_release);
    ++steps;
  }
  void WorkEnd(net::Transfer&) override {}
  long steps = 0;

 private:
  std::atomic<std::int64_t> position_ = 0;
  std::int64_t total_ = 0;
};

class HashingFile final : public net::BodySink {
 public:
  HashingFile(os::ExclusiveFile& file, std::shared_ptr<const net::OpenSsl> library)
      : file_(file), hash_(std::move(library)) {}
  void Write(std::span<const std::uint8_t> bytes) override {
    hash_.Update(bytes);
    file_.Write(bytes);
  }
  std::string Hex() {
    std::string hex;
    char two[3];
    for (const std::uint8_t b : hash_.Final()) {
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    return hex;
  }

 private:
  os::ExclusiveFile& file_;
  net::Sha256 hash_;
};

int Download(const std::string& url, const std::string& path, const std::string& caDer) {
  std::ifstream ca(caDer, std::ios::binary);
  const std::vector<std::uint8_t> root((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());
  const auto library = net::OpenSsl::Load(u"");
  const auto tls = net::TlsContext::Create(library, net::TrustOnlyRoots(library, {root}));
  auto& files = os::SystemPlatform().files;
  const auto file = files.CreateExclusive(os::Utf8ToUtf16(path));
  HashingFile sink(*file, library);
  Progress progress;
  net::ClientSettings settings;
  settings.tls = tls.get();
  settings.requestTimeoutMs = 0;
  const long idle = StatusKib("VmRSS");
  const auto start = Clock::now();
  const net::GetResult result = net::HttpClient(settings, &progress).Get(os::Utf8ToUtf16(url), sink);
  const std::string digest = sink.Hex();
  const double seconds = Seconds(start);
  std::cout << "{\"seconds\": " << seconds << ", \"bytes\": " << result.received << ", \"steps\": " << progress.steps
            << ", \"idle_kib\": " << idle << ", \"peak_kib\": " << StatusKib("VmHWM") << ", \"sha256\": \"" << digest
            << "\"}\n";
  return 0;
}

int Unzip(const std::string& zip, const std::string& folder) {
  const auto start = Clock::now();
  const bool ok =
      fileops::UnZipFile(os::SystemPlatform().files, os::Utf8ToUtf16(zip), os::Utf8ToUtf16(folder), u"");
  std::cout << "{\"seconds\": " << Seconds(start) << ", \"ok\": " << (ok ? "true" : "false")
            << ", \"peak_kib\": " << StatusKib("VmHWM") << "}\n";
  return ok ? 0 : 1;
}

int Install(const std::string& base) {
  const auto start = Clock::now();
  Clock::time_point extracted = start;
  const auto outcome = fileops::InstallPackage(os::SystemPlatform().files, os::Utf8ToUtf16(base),
                                               [&](std::string_view step) {
                                                 if (step == "extracted") extracted = Clock::now();
                                               });
  const bool ok = outcome == fileops::InstallOutcome::Installed;
  std::cout << "{\"seconds\": " << Seconds(extracted) << ", \"whole\": " << Seconds(start)
            << ", \"ok\": " << (ok ? "true" : "false") << "}\n";
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "download" && argc == 5) return Download(argv[2], argv[3], argv[4]);
    if (mode == "unzip" && argc == 4) return Unzip(argv[2], argv[3]);
    if (mode == "install" && argc == 3) return Install(argv[2]);
  } catch (const Error& e) {
    std::cerr << os::Utf16ToUtf8(e.Message()) << "\n";
    return 1;
  }
  std::cerr << "usage: bench_host download <url> <file> <ca.der> | unzip <zip> <folder> | install <base>\n";
  return 2;
}
