// The system's proxy settings, read per address the way WinHTTP's own programs
// read them, through winhttp.dll:
//
//   1. the user's Internet Options (WinHttpGetIEProxyConfigForCurrentUser):
//      automatic detection, then the automatic configuration script, each
//      answered for the address by WinHttpGetProxyForUrl; when neither
//      answers, the fixed proxy with its bypass list;
//   2. when the user's options name no proxy at all (none set, or automatic
//      configuration that found nothing and no fixed proxy), the machine's
//      WinHTTP setting (WinHttpGetDefaultProxyConfiguration);
//   3. otherwise a direct connection.
// An answer of automatic configuration ("DIRECT" included) and a bypass entry
// that matches are the user's word: the machine's setting is not asked then.
#include <windows.h>
#include <winhttp.h>

#include "platform/net/proxy.h"
#include "platform/net/win32/winhttp_api.h"
#include "platform/os/win32/handle.h"

namespace kivrun::net {
namespace {

using os::win32::U;
using os::win32::W;

// Automatic detection and the script's download: how long each step may take.
constexpr int kAutomaticTimeoutMs = 10000;

struct RegKeyTraits {
  using pointer = HKEY;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::RegCloseKey(h); }
};
using RegKey = os::win32::unique_handle<RegKeyTraits>;

// A string that WinHTTP allocated for its caller, copied and freed.
std::u16string Take(LPWSTR s) {
  if (!s) return {};
  std::u16string copy = U(s);
  ::GlobalFree(s);
  return copy;
}

// The session that automatic configuration runs in: one for the process,
// never closed, so that Windows may keep the script it fetched for it.
HINTERNET AutomaticSession() {
  static const HINTERNET session = [] {
    const WinHttpApi& api = WinHttp();
    const HINTERNET s = api.WinHttpOpen(L"Mozilla/3.0 (compatible; Indy Library)", WINHTTP_ACCESS_TYPE_NO_PROXY,
                                        WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (s)
      api.WinHttpSetTimeouts(s, kAutomaticTimeoutMs, kAutomaticTimeoutMs, kAutomaticTimeoutMs, kAutomaticTimeoutMs);
    return s;
  }();
  return session;
}

// The answer of automatic detection (scriptUrl empty) or of the script at
// scriptUrl for url; nothing when there is none (no script found, a script
// that cannot be fetched or run).
std::optional<ProxyRoute> Automatic(const Url& url, const std::u16string& scriptUrl) {
  const HINTERNET session = AutomaticSession();
  if (!session) return std::nullopt;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (scriptUrl.empty()) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = W(scriptUrl);
  }
  const std::u16string address = os::Utf8ToUtf16(url.AbsoluteForm());
  WINHTTP_PROXY_INFO info{};
  if (!WinHttp().WinHttpGetProxyForUrl(session, W(address), &options, &info)) return std::nullopt;
  const std::u16string proxies = Take(info.lpszProxy);
  const std::u16string bypass = Take(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return ProxyRoute{};
  return SelectProxies(proxies, bypass, url);
}

// Windows keeps the machine's setting in this one value (netsh winhttp writes
// it) and reads it as direct where the value is absent, in either registry
// view. Wine's reading takes the Unix environment's http_proxy instead, and no
// environment variable may choose a proxy.
bool MachineSettingStored() {
  for (const REGSAM view : {REGSAM{KEY_WOW64_64KEY}, REGSAM{KEY_WOW64_32KEY}}) {
    HKEY opened = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                        L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections", 0,
                        KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS)
      continue;
    const RegKey key(opened);
    if (::RegQueryValueExW(key.get(), L"WinHttpSettings", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
      return true;
  }
  return false;
}

ProxyRoute MachineSetting(const Url& url) {
  if (!MachineSettingStored()) return {};
  WINHTTP_PROXY_INFO info{};
  if (!WinHttp().WinHttpGetDefaultProxyConfiguration(&info)) return {};
  const std::u16string proxies = Take(info.lpszProxy);
  const std::u16string bypass = Take(info.lpszProxyBypass);
  if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY) return {};
  return SelectProxies(proxies, bypass, url);
}

class SystemProxyResolver final : public ProxyResolver {
 public:
  // Read anew for every hop: a change of the settings counts from the next request on.
  ProxyRoute Resolve(const Url& url) override {
    const WinHttpApi& api = WinHttp();
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    if (api.WinHttpGetIEProxyConfigForCurrentUser(&user)) {
      const bool autoDetect = user.fAutoDetect != FALSE;
      const std::u16string scriptUrl = Take(user.lpszAutoConfigUrl);
      const std::u16string proxies = Take(user.lpszProxy);
      const std::u16string bypass = Take(user.lpszProxyBypass);
      if (autoDetect) {
        if (auto route = Automatic(url, {})) return *route;
      }
      if (!scriptUrl.empty()) {
        if (auto route = Automatic(url, scriptUrl)) return *route;
      }
      if (!proxies.empty()) return SelectProxies(proxies, bypass, url);
    }
    return MachineSetting(url);
  }
};

}  // namespace

ProxyResolver* SystemProxy() {
  static SystemProxyResolver resolver;
  return &resolver;
}

}  // namespace kivrun::net
