#!/usr/bin/env bash
# Cross-builds OpenSSL for one Windows target and links it into the two DLLs
# the updater carries (libeay32.dll, ssleay32.dll). The result is cached under
# ~/.cache/kivrun/openssl-<version>-<target>/ and reused while it is complete.
#   usage: build-openssl.sh win64|win32
set -euo pipefail
target=${1:?win64 or win32}
case "$target" in
  win64) conf=mingw64 prefix=x86_64-w64-mingw32- extra= ;;
  # The 32-bit assembler modules need relocations that binutils cannot express
  # in COFF; the C implementations serve.
  win32) conf=mingw prefix=i686-w64-mingw32- extra=no-asm ;;
  *) echo "unknown target $target" >&2; exit 2 ;;
esac
here=$(cd "$(dirname "$0")" && pwd)
cache=${KIVRUN_CACHE:-$HOME/.cache/kivrun}
src_dl="$cache/openssl-src"
mkdir -p "$cache"

if ! ls "$src_dl"/openssl_*.dsc >/dev/null 2>&1; then
  rm -rf "$src_dl.tmp"
  "$here/fetch-openssl-src.sh" "$src_dl.tmp"
  mv "$src_dl.tmp" "$src_dl"
fi
dsc=$(ls "$src_dl"/openssl_*.dsc | head -n1)
version=$(sed -n 's/^Version: //p' "$dsc" | head -n1)
out="$cache/openssl-$version-$target"
if [ -f "$out/.complete" ]; then
  echo "$out"
  exit 0
fi

work=$(mktemp -d "$cache/build-$target.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && dpkg-source --no-check -x "$dsc" src >/dev/null)
cd "$work/src"
# The OpenSSL directory is compiled in; it must be a path that only an
# administrator can write, since the updater runs elevated. Config loading is off.
./Configure "$conf" $extra --cross-compile-prefix="$prefix" no-shared no-tests no-engine no-legacy \
  no-module no-autoload-config --prefix='C:/Windows/System32/KivrunOpenSSL' \
  --openssldir='C:/Windows/System32/KivrunOpenSSL' >/dev/null
make -j"$(nproc)" build_libs >/dev/null 2>"$work/make.log" || { tail -40 "$work/make.log" >&2; exit 1; }

rm -rf "$out.tmp"
mkdir -p "$out.tmp"
gcc="${prefix}gcc"
"$gcc" -shared -o "$out.tmp/libeay32.dll" -Wl,--whole-archive libcrypto.a -Wl,--no-whole-archive \
  -Wl,--out-implib,"$out.tmp/libeay32.dll.a" -lws2_32 -lcrypt32 -luser32 -ladvapi32 -static-libgcc -s
"$gcc" -shared -o "$out.tmp/ssleay32.dll" -Wl,--whole-archive libssl.a -Wl,--no-whole-archive \
  "$out.tmp/libeay32.dll.a" -Wl,--out-implib,"$out.tmp/ssleay32.dll.a" -lws2_32 -lcrypt32 -luser32 \
  -ladvapi32 -static-libgcc -s
cp -r include "$out.tmp/include"
touch "$out.tmp/.complete"
rm -rf "$out"
mv "$out.tmp" "$out"
echo "$out"
