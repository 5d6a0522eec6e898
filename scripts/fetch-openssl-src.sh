#!/usr/bin/env bash
# Downloads Debian's openssl source package of the main suite into $1, through a
# private apt configuration whose deb-src entries are derived from this machine's
# own apt sources. apt verifies the files against the archive's signed index; the
# machine's own apt set-up and lists are left untouched.
set -euo pipefail
dest=${1:?destination folder}
. /etc/os-release
suite=${VERSION_CODENAME:?no codename in /etc/os-release}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
list="$work/sources.list"
: >"$list"

# One-line format files.
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  grep -E '^[[:space:]]*deb[[:space:]]' "$f" | grep -v -- '-security' |
    sed -E 's/^[[:space:]]*deb[[:space:]]/deb-src /' >>"$list" || true
done
# deb822 format files.
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk -v suite="$suite" '
    function flush() {
      if (uris != "" && types ~ /deb/ && suites != "") {
        n = split(suites, s, " ")
        for (i = 1; i <= n; i++) if (s[i] == suite) {
          opt = signed != "" ? " [signed-by=" signed "]" : ""
          m = split(uris, u, " ")
          for (j = 1; j <= m; j++) if (u[j] !~ /security/) print "deb-src" opt " " u[j] " " suite " " comps
        }
      }
      types = uris = suites = comps = signed = ""
    }
    /^[[:space:]]*$/ { flush(); next }
    /^#/ { next }
    /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0 }
    /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
    /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
    /^Components:/ { sub(/^Components:[[:space:]]*/, ""); comps = $0 }
    /^Signed-By:/ { sub(/^Signed-By:[[:space:]]*/, ""); signed = $0 }
    END { flush() }
  ' "$f" >>"$list"
done
# Keep only the main suite.
grep -E "[[:space:]]${suite}[[:space:]]" "$list" >"$list.main" || true
mv "$list.main" "$list"
[ -s "$list" ] || { echo "no deb-src entry could be derived for $suite" >&2; exit 1; }

opts=(-o Dir::Etc::sourcelist="$list" -o Dir::Etc::sourceparts=- -o Dir::State::Lists="$work/lists"
      -o Dir::Cache="$work/cache" -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= -o APT::Get::List-Cleanup=0 -o APT::Sandbox::User=root)
apt-get -q "${opts[@]}" update >&2
mkdir -p "$dest"
(cd "$dest" && apt-get -q "${opts[@]}" source --download-only "openssl/$suite" >&2)
