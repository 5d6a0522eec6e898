/*
 * Builds the one-line-per-value release statement, checks an offer's Ed25519 signature over it,
 * and decides whether a downloaded package may be installed. CheckSignedRelease parses the reply's
 * digest, size and signature, rebuilds the statement from them and the program's own product and
 * OEM, and returns the signed digest and size. VerifyPackage later holds the downloaded package
 * against that result or, without a build key, against the published digest or an https origin.
 * Each refusal throws Error with a message for the user.
 */
#include "app/package_check.h"

#include <limits>

#include "platform/net/crypto.h"
#include "platform/os/ascii.h"
#include "platform/os/error.h"
#include "platform/os/os.h"

namespace kivrun::app {
namespace {

constexpr char kStatementTag[] = "kivrun-release 1";

std::optional<Sha256Digest> ParseHex32(const std::u16string& text) {
  Sha256Digest out{};
  if (!os::ParseHexBytes(std::u16string_view(text), out)) return std::nullopt;
  return out;
}

// Decimal digits without sign or leading zeros, within what the download can
// count (a signed 64-bit byte count).
std::optional<std::uint64_t> ParseSize(const std::u16string& text) {
  // Nineteen digits bound the loop: the largest int64 has 19 digits, so value*10 cannot overflow
  // uint64 here. "0" passes, while "007" is refused for its leading zero.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == u'0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char16_t c : text) {
    if (!os::IsAsciiDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - u'0');
  }
  // "9999999999999999999" fits uint64 but exceeds the int64 maximum of 9223372036854775807, so it
  // is refused.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return value;
}

// A version that could carry a line break or any byte a reader might show
// otherwise has no place in a one-line-per-value statement.
bool IsPrintableAscii(std::u16string_view text) {
  for (char16_t c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// Every reply-side failure shares this prefix, which callers can match on.
[[noreturn]] void Refuse(const std::string& why) { throw Error(os::AsciiToUtf16("Release refused: " + why)); }

}  // namespace

std::string ReleaseStatement(std::string_view product, int oem, std::string_view version, const Sha256Digest& sha256,
                             std::uint64_t size) {
  // The line order and format must match what the vendor signed byte for byte, or every existing
  // signature fails.
  std::string text = kStatementTag;
  text += "\nproduct=";
  text += product;
  text += "\noem=" + std::to_string(oem);
  text += "\nversion=";
  text += version;
  text += "\nsha256=" + os::HexLower(sha256);
  text += "\nsize=" + std::to_string(size) + "\n";
  return text;
}

SignedPackage CheckSignedRelease(const net::OpenSsl& library, const std::string& publicKey, const ReleaseOffer& offer) {
  const auto key = net::DecodeBase64(publicKey);
  // A bad key is the build's fault, not the reply's, so it is thrown without the refusal prefix.
  if (!key || key->size() != 32) throw Error("The package public key of this build is malformed.");

  struct Member {
    const char* name;
    const std::u16string& value;
  };
  // Checked in this order, so the message names the first empty member.
  for (const Member& m : {Member{"Data.Sha256", offer.sha256}, Member{"Data.Size", offer.size},
                          Member{"Data.Signature", offer.signature}}) {
    if (m.value.empty()) Refuse(std::string("the reply has no ") + m.name + ".");
  }
  const auto sha256 = ParseHex32(offer.sha256);
  if (!sha256) Refuse("Data.Sha256 is not 64 hex digits.");
  const auto size = ParseSize(offer.size);
  if (!size) Refuse("Data.Size is not a byte count.");
  const auto signature = net::DecodeBase64(os::Utf16ToUtf8(offer.signature));
  if (!signature || signature->size() != 64) Refuse("Data.Signature is not a base64 Ed25519 signature.");
  if (!IsPrintableAscii(offer.version)) Refuse("Data.LatestVersion holds characters a statement cannot carry.");

  const std::string version = os::Utf16ToUtf8(offer.version);
  const std::string statement = ReleaseStatement(offer.product, offer.oem, version, *sha256, *size);
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(statement.data()),
                                              statement.size());
  // The key's length was checked to be 32 above, so this fixed-size span stays within the decoded
  // bytes.
  if (!net::VerifyEd25519(library, std::span<const std::uint8_t, 32>(key->data(), 32), message, *signature)) {
    Refuse("the signature does not hold for " + offer.product + ", OEM " + std::to_string(offer.oem) + ", version " +
           version + ", this digest and size.");
  }
  return SignedPackage{*sha256, *size};
}

void VerifyPackage(const DownloadedPackage& package, const PackageEvidence& evidence) {
  // With a build key, the reply's plain digest, https origin and allowUnverified are all ignored.
  if (evidence.signedBuild) {
    // Reached without a signed release only when no query held (the product
    // is missing, so the update road runs anyway): nothing may be taken then.
    if (!evidence.signedPackage) throw Error("The package cannot be verified: no signed release was offered.");
    if (package.size != evidence.signedPackage->size) throw Error("The package does not have its signed size.");
    if (package.sha256 != evidence.signedPackage->sha256) {
      throw Error("The package does not match its signed SHA-256 digest.");
    }
    return;
  }
  bool digestMatches = false;
  if (!evidence.sha256.empty()) {
    const auto expected = ParseHex32(evidence.sha256);
    if (!expected) throw Error("The package digest in the update service's reply is malformed.");
    if (*expected != package.sha256) throw Error("The package does not match its published SHA-256 digest.");
    digestMatches = true;
  }
  // A digest that is given must already have matched; only when none is given can https or
  // allowUnverified alone let the package through.
  if (digestMatches || evidence.allHopsHttps || evidence.allowUnverified) return;
  throw Error("The package cannot be verified: it has no digest or signature and did not come over https.");
}

}  // namespace kivrun::app
