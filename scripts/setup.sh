#!/usr/bin/env bash
# Installs everything the build and the tests need, from Debian's packages only,
# and cross-builds OpenSSL for both Windows targets (cached). Idempotent.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

packages=(
  cmake ninja-build g++ pkg-config clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64 mingw-w64-tools
  dpkg-dev perl make
  libssl-dev openssl zlib1g-dev libz-mingw-w64-dev nlohmann-json3-dev libstb-dev googletest
  wine wine64 xvfb xauth xdotool x11-utils imagemagick fonts-wqy-microhei fonts-dejavu-core
  zip unzip p7zip-full libarchive-tools curl python3 ca-certificates iproute2 util-linux
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null
fi

"$here/build-openssl.sh" win64 >/dev/null
"$here/build-openssl.sh" win32 >/dev/null
echo "setup: ready"
