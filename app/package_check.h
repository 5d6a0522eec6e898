// Whether a downloaded package may be installed. The updater runs elevated and
// installs what it downloads, so a package is taken only when something the
// vendor controls vouches for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/network.h"
#include "platform/os/os.h"

namespace kivrun::app {

struct PackageEvidence {
  std::string publicKey;      // base64 Ed25519 key of the build; empty: none
  std::u16string sha256;      // hex digest from the reply; empty: none
  std::u16string signature;   // base64 signature from the reply; empty: none
  bool allHopsHttps = false;  // the address and every redirect were https
  bool allowUnverified = false;
};

// Throws Error with a message for the user unless the package read through
// `package` (whose SHA-256 is digest) is vouched for: with a build key, only by
// a valid signature; otherwise by a matching digest or an https origin. A
// digest that is given must match in every case.
void VerifyPackage(Network& network, os::ReadableFile& package, const std::array<std::uint8_t, 32>& digest,
                   const PackageEvidence& evidence);

}  // namespace kivrun::app
