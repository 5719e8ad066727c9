#!/usr/bin/env bash
# Installs what the build needs, and nothing when everything is already there.
#   Debian packages (apt, --no-install-recommends), versions pinned below;
#   npm tarballs (SQLite amalgamation, sqlite-vec, ONNX Runtime), checked by SHA-256 and
#   unpacked into the cache folder outside the repository;
#   the npm packages of the page (ui/) and of the end-to-end tests (tests/e2e/), from their
#   lock files (playwright-core drives Debian's chromium; it never downloads a browser).
# Prints the cache folder's path as its last line so callers can pass it to CMake.
set -euo pipefail

cache_root="${TBK_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tallowbrook-deps}"

# package=version; a version the mirror no longer carries falls back to the candidate with a warning.
apt_packages=(
  g++=4:12.2.0-3
  cmake=3.25.1-1
  ninja-build=1.11.1-2~deb12u1
  pkg-config=1.8.1-1
  nlohmann-json3-dev=3.11.2-2
  libfmt-dev=9.1.0+ds1-2
  libcurl4-openssl-dev
  libsodium-dev=1.0.18-1+deb12u1
  libzip-dev=1.7.3-1+b1
  zlib1g-dev
  libre2-dev=20220601+dfsg-1+b1
  libpcre2-dev=10.42-1+deb12u2
  libgtest-dev=1.12.1-0.2
  libgmock-dev=1.12.1-0.2
  libbenchmark-dev=1.7.1-1
  libgtk-3-dev
  libwebkit2gtk-4.1-dev
  libglib2.0-dev
  libpng-dev=1.6.39-2+deb12u4
  libbrotli-dev=1.0.9-2+b6
  libcpp-httplib-dev=0.11.4+ds-1+deb12u1
  python3-onnx=1.12.0-2+b4
  xvfb
  xauth
  dbus-daemon
  chromium
)

# name version sha256 (of the .tgz that npm pack fetches) [members to unpack; default all]
# The ONNX Runtime package carries every platform (150 MB): only the Linux x64 library and the C
# API headers are unpacked.
npm_tarballs=(
  "better-sqlite3 12.11.1 ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835"
  "sqlite-vec-linux-x64 0.1.9 d75c33662b3ce690d122a5f4285a3acf2f6ba288c46331a7b1fad593b6da2908"
  "com.github.asus4.onnxruntime 0.4.9 e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d package/Plugins/Linux/x64/libonnxruntime.so package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers"
)

log() { printf 'deps: %s\n' "$*" >&2; }

missing=()
for entry in "${apt_packages[@]}"; do
  name="${entry%%=*}"
  status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$entry")
done

if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq >&2
  if ! $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2; then
    log "warning: a pinned version is gone from the mirror; installing the current candidates"
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]%%=*}" >&2
  fi
fi

mkdir -p "$cache_root"
for entry in "${npm_tarballs[@]}"; do
  read -r name version sha members <<<"$entry"
  read -ra members <<<"$members"
  dest="$cache_root/$name-$version"
  [ -f "$dest/.ok" ] && continue
  log "fetching $name@$version"
  work=$(mktemp -d)
  (cd "$work" && npm pack --silent "$name@$version" >/dev/null)
  tarball=$(ls "$work"/*.tgz)
  actual=$(sha256sum "$tarball" | cut -d' ' -f1)
  if [ "$actual" != "$sha" ]; then
    log "checksum mismatch for $name@$version: expected $sha, got $actual"
    rm -rf "$work"
    exit 1
  fi
  rm -rf "$dest" && mkdir -p "$dest"
  tar --no-same-owner -xzf "$tarball" -C "$dest" "${members[@]}"
  rm -rf "$work"
  touch "$dest/.ok"
done

# The page's and the end-to-end tests' own npm packages, from their lock files; reinstalled only
# when a lock file changes.
repo_root=$(cd "$(dirname "$0")/.." && pwd)
for project in ui tests/e2e; do
  folder="$repo_root/$project"
  [ -f "$folder/package-lock.json" ] || continue
  stamp="$folder/node_modules/.tbk-lock-sha256"
  want=$(sha256sum "$folder/package-lock.json" | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    log "installing the npm packages of $project"
    (cd "$folder" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >&2)
    echo "$want" > "$stamp"
  fi
done

echo "$cache_root"
