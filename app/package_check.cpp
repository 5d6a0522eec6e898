#include "app/package_check.h"

#include "platform/net/crypto.h"
#include "platform/os/error.h"

namespace kivrun::app {
namespace {

std::optional<std::array<std::uint8_t, 32>> ParseHex32(const std::u16string& text) {
  if (text.size() != 64) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < 64; ++i) {
    const char16_t c = text[i];
    unsigned v;
    if (c >= u'0' && c <= u'9') {
      v = static_cast<unsigned>(c - u'0');
    } else if (c >= u'a' && c <= u'f') {
      v = static_cast<unsigned>(c - u'a' + 10);
    } else if (c >= u'A' && c <= u'F') {
      v = static_cast<unsigned>(c - u'A' + 10);
    } else {
      return std::nullopt;
    }
    out[i / 2] = static_cast<std::uint8_t>((static_cast<unsigned>(out[i / 2]) << 4) | v);
  }
  return out;
}

bool SignatureHolds(Network& network, os::ReadableFile& package, const PackageEvidence& evidence) {
  const auto key = net::DecodeBase64(evidence.publicKey);
  if (!key || key->size() != 32) throw Error("The package public key of this build is malformed.");
  if (evidence.signature.empty()) return false;
  const auto signature = net::DecodeBase64(os::Utf16ToUtf8(evidence.signature));
  if (!signature || signature->size() != 64) return false;
  // Ed25519 signs the message whole: the package is mapped, not read, so that
  // its size costs address space rather than memory.
  return network.VerifyEd25519(std::span<const std::uint8_t, 32>(key->data(), 32), package.Map(), *signature);
}

}  // namespace

void VerifyPackage(Network& network, os::ReadableFile& package, const std::array<std::uint8_t, 32>& digest,
                   const PackageEvidence& evidence) {
  bool digestMatches = false;
  if (!evidence.sha256.empty()) {
    const auto expected = ParseHex32(evidence.sha256);
    if (!expected) throw Error("The package digest in the update service's reply is malformed.");
    if (*expected != digest) throw Error("The package does not match its published SHA-256 digest.");
    digestMatches = true;
  }
  if (!evidence.publicKey.empty()) {
    if (!SignatureHolds(network, package, evidence)) {
      throw Error("The package signature is missing or invalid.");
    }
    return;
  }
  if (digestMatches || evidence.allHopsHttps || evidence.allowUnverified) return;
  throw Error("The package cannot be verified: it has no digest or signature and did not come over https.");
}

}  // namespace kivrun::app
