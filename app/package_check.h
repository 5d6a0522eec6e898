// Which release may be taken and which downloaded package may be installed.
// The updater runs elevated and installs what it downloads, so a package is
// taken only when something the vendor controls vouches for it.
//
// With a build key, the vendor signs (Ed25519) a release statement that the
// program builds itself, from its own product name and OEM number and from the
// reply's version, package digest and package size; the signature travels in
// the reply. The statement is ASCII, one "key=value" line each, every line
// ended by a line feed, in this order:
//
//   kivrun-release 1
//   product=Quarvo
//   oem=106
//   version=2.0.1.7
//   sha256=<64 lowercase hex digits>
//   size=<decimal byte count, no leading zeros>
//
// So the version that decides the update is the signed one: an old release's
// signature holds only for its own version, a release for another OEM channel
// only for that channel. The package is then held against the signed digest
// and size as it streams in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/openssl.h"

namespace kivrun::app {

using Sha256Digest = std::array<std::uint8_t, 32>;

// What the release statement signed about the package.
struct SignedPackage {
  Sha256Digest sha256{};
  std::uint64_t size = 0;
};

// The statement's text. version must be printable ASCII.
std::string ReleaseStatement(std::string_view product, int oem, std::string_view version, const Sha256Digest& sha256,
                             std::uint64_t size);

// A release as the reply offers it: the program's own product and OEM, and the
// reply's members as read.
struct ReleaseOffer {
  std::string product;
  int oem = 0;
  std::u16string version;    // "Data.LatestVersion"
  std::u16string sha256;     // "Data.Sha256": hex
  std::u16string size;       // "Data.Size": decimal
  std::u16string signature;  // "Data.Signature": base64
};

// Returns what the offer's statement signs of the package when
// the offer's signature by publicKey (base64 of 32 bytes) holds over it.
// Otherwise throws Error whose message, starting "Release refused:", names
// the member that is missing or malformed, or says the signature fails.
SignedPackage CheckSignedRelease(const net::OpenSsl& library, const std::string& publicKey, const ReleaseOffer& offer);

// The downloaded package, as it streamed in.
struct DownloadedPackage {
  Sha256Digest sha256{};
  std::uint64_t size = 0;
};

struct PackageEvidence {
  // With a build key: only the signed digest and size vouch, and without them
  // nothing does.
  bool signedBuild = false;
  std::optional<SignedPackage> signedPackage;
  // Without a build key:
  std::u16string sha256;      // hex digest from the reply; empty: none
  bool allHopsHttps = false;  // the address and every redirect were https
  bool allowUnverified = false;
};

// Throws Error with a message for the user unless the package is vouched for:
// with a build key, by its signed digest and size; otherwise by a matching
// published digest or an https origin (a digest that is given must match).
void VerifyPackage(const DownloadedPackage& package, const PackageEvidence& evidence);

}  // namespace kivrun::app
