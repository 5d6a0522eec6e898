// addroot: trust a CA the way an administrator adds a company CA, or the way a
// user adds one to their own store, or distrust it the way an administrator does.
//
// Usage
//   addroot.exe [<store>] <cert>            add to the store (replacing a copy)
//   addroot.exe --remove [<store>] <cert>   take it out of the store again
//   addroot.exe --check [<store>] <cert>    exit 0 if that very store holds it, 1 if not
// <store> is the machine's ROOT store unless one of these names another:
//   --user         the current user's ROOT store
//   --disallowed   the machine's Disallowed store
// <cert> is a certificate file, DER or PEM. Other exit codes: 2 for usage, 3 for a
// certificate that cannot be read, 4 for a store that refuses the change.
#include <windows.h>
// wincrypt.h needs windows.h first
#include <wincrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os/win32/handle.h"

namespace {

using kivrun::os::win32::FileHandle;
using kivrun::os::win32::unique_handle;

struct StoreTraits {
  using pointer = HCERTSTORE;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { CertCloseStore(h, 0); }
};
struct CertTraits {
  using pointer = PCCERT_CONTEXT;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer c) noexcept { CertFreeCertificateContext(c); }
};
using Store = unique_handle<StoreTraits>;
using Cert = unique_handle<CertTraits>;

constexpr DWORD kMaxCertBytes = 64 * 1024;  // far above any real CA certificate

void Say(const std::wstring& text) {
  const std::wstring line = text + L"\n";
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), bytes.data(), n, nullptr, nullptr);
  DWORD done = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
}

std::wstring ErrorText(const wchar_t* what) {
  return std::wstring(what) + L" (error 0x" + [] {
    wchar_t buf[16];
    swprintf(buf, 16, L"%08lX", GetLastError());
    return std::wstring(buf);
  }() + L")";
}

// Reads the certificate and returns its DER bytes; a PEM file is decoded first.
bool ReadCertificate(const wchar_t* path, std::vector<BYTE>& der) {
  const FileHandle file(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return false;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 || size.QuadPart > kMaxCertBytes) return false;
  std::vector<BYTE> bytes(static_cast<std::size_t>(size.QuadPart));
  DWORD got = 0;
  if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) || got != bytes.size()) {
    return false;
  }
  static const char kPem[] = "-----BEGIN CERTIFICATE-----";
  if (bytes.size() > sizeof kPem && std::memcmp(bytes.data(), kPem, sizeof kPem - 1) == 0) {
    DWORD n = 0;
    const char* text = reinterpret_cast<const char*>(bytes.data());
    const DWORD len = static_cast<DWORD>(bytes.size());
    if (!CryptStringToBinaryA(text, len, CRYPT_STRING_BASE64HEADER, nullptr, &n, nullptr, nullptr)) return false;
    der.resize(n);
    if (!CryptStringToBinaryA(text, len, CRYPT_STRING_BASE64HEADER, der.data(), &n, nullptr, nullptr)) return false;
    der.resize(n);
  } else {
    der = std::move(bytes);
  }
  // Only a well-formed certificate goes on: a store would refuse anything else, but
  // with an error that does not say the file was at fault.
  const Cert parsed(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
  return static_cast<bool>(parsed);
}

struct Target {
  DWORD location;
  const wchar_t* name;
  const wchar_t* title;  // for messages
};
constexpr Target kMachineRoot{CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT", L"the machine's ROOT store"};
constexpr Target kUserRoot{CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT", L"the current user's ROOT store"};
constexpr Target kDisallowed{CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Disallowed", L"the machine's Disallowed store"};

// The system store, through which an administrator's tools add.
Store OpenSystem(const Target& target) {
  return Store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, target.location, target.name));
}

// The registry store that an add through the system store writes to, and
// nothing else: a current user's system store also shows the machine's
// certificates, and Wine's also holds a second, cached copy of each, which a
// delete through it removes while the certificate stays.
Store OpenRegistry(const Target& target) {
  return Store(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, target.location, target.name));
}

std::wstring Subject(PCCERT_CONTEXT cert) {
  wchar_t name[256] = L"?";
  CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
  return name;
}

int Add(const Target& target, const std::vector<BYTE>& der) {
  const Store store = OpenSystem(target);
  if (!store) {
    Say(ErrorText((std::wstring(L"addroot: cannot open ") + target.title).c_str()));
    return 4;
  }
  PCCERT_CONTEXT added = nullptr;
  if (!CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                        CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
    Say(ErrorText((std::wstring(L"addroot: the certificate was refused by ") + target.title).c_str()));
    return 4;
  }
  const Cert owned(added);
  Say(L"addroot: added " + Subject(owned.get()) + L" to " + target.title);
  return 0;
}

int Remove(const Target& target, const std::vector<BYTE>& der) {
  const Cert wanted(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
  const Store store = OpenRegistry(target);
  if (!wanted || !store) {
    Say(ErrorText(L"addroot: cannot open the store or read the certificate"));
    return 4;
  }
  int removed = 0;
  // CertDeleteCertificateFromStore frees the context it is given, found or not.
  while (PCCERT_CONTEXT found =
             CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted.get(), nullptr)) {
    if (!CertDeleteCertificateFromStore(found)) {
      Say(ErrorText((std::wstring(L"addroot: the removal was refused by ") + target.title).c_str()));
      return 4;
    }
    ++removed;
  }
  Say(L"addroot: removed " + std::to_wstring(removed) + L" " + Subject(wanted.get()));
  return 0;
}

int Check(const Target& target, const std::vector<BYTE>& der) {
  const Store store = OpenRegistry(target);
  if (!store) {
    Say(ErrorText((std::wstring(L"addroot: cannot open ") + target.title).c_str()));
    return 4;
  }
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store.get(), nullptr); c != nullptr;
       c = CertEnumCertificatesInStore(store.get(), c)) {
    if (c->cbCertEncoded == der.size() && std::memcmp(c->pbCertEncoded, der.data(), der.size()) == 0) {
      Say(L"addroot: " + Subject(c) + L" is in " + target.title);
      CertFreeCertificateContext(c);  // the enumeration stopped early and holds it
      return 0;
    }
  }
  Say(std::wstring(L"addroot: not in ") + target.title);
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring mode;
  const Target* target = &kMachineRoot;
  int i = 1;
  for (; i < argc - 1; ++i) {
    const std::wstring option = argv[i];
    if ((option == L"--remove" || option == L"--check") && mode.empty() && target == &kMachineRoot) {
      mode = option;
    } else if ((option == L"--user" || option == L"--disallowed") && target == &kMachineRoot) {
      target = option == L"--user" ? &kUserRoot : &kDisallowed;
    } else {
      break;
    }
  }
  if (i != argc - 1 || argv[i][0] == L'-') {
    Say(L"usage: addroot [--remove | --check] [--user | --disallowed] <certificate.der|.pem>");
    return 2;
  }
  std::vector<BYTE> der;
  const wchar_t* path = argv[argc - 1];
  if (!ReadCertificate(path, der)) {
    Say(std::wstring(L"addroot: cannot read a certificate from ") + path);
    return 3;
  }
  if (mode == L"--remove") return Remove(*target, der);
  if (mode == L"--check") return Check(*target, der);
  return Add(*target, der);
}
