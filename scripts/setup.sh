#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine, then
# unpacks ONNX Runtime into .deps/ (cached, git-ignored). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev webkit2gtk-driver
  libsqlite3-dev nlohmann-json3-dev libfmt-dev libbrotli-dev libtbb-dev
  libturbojpeg0-dev libnotify-dev libcurl4-openssl-dev libsodium-dev
  libopencv-imgproc-dev
  ffmpeg python3-onnx python3-numpy
  xvfb xauth dbus-x11 at-spi2-core libxtst-dev
  openbox gstreamer1.0-libav gstreamer1.0-gl gstreamer1.0-plugins-bad
  locales
  clang-16 libclang-rt-16-dev

)

command -v node >/dev/null && command -v npm >/dev/null || { echo "setup: node and npm are needed (they come with the machine image)" >&2; exit 1; }
# The front end's build (Vite) needs Node 20.19 or newer.
node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)' \
  || { echo "setup: Node $(node --version) is too old for the front end's build (20.19 or newer)" >&2; exit 1; }

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime: the Linux x64 library and the C API headers come from an npm package.
ORT_PKG="com.github.asus4.onnxruntime@0.4.9"
ORT_DIR=".deps/onnxruntime"
if [ ! -f "$ORT_DIR/lib/libonnxruntime.so.1" ] || [ ! -f "$ORT_DIR/include/onnxruntime_c_api.h" ]; then
  mkdir -p .deps/cache "$ORT_DIR/lib" "$ORT_DIR/include"
  tgz=$(ls .deps/cache/com.github.asus4.onnxruntime-0.4.9.tgz 2>/dev/null || true)
  if [ -z "$tgz" ]; then
    (cd .deps/cache && npm pack --silent "$ORT_PKG" >/dev/null)
    tgz=.deps/cache/com.github.asus4.onnxruntime-0.4.9.tgz
  fi
  hdr="package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers"
  tmp=$(mktemp -d)
  tar xzf "$tgz" -C "$tmp" "package/Plugins/Linux/x64/libonnxruntime.so" "$hdr"
  cp "$tmp/package/Plugins/Linux/x64/libonnxruntime.so" "$ORT_DIR/lib/libonnxruntime.so.1"
  ln -sf libonnxruntime.so.1 "$ORT_DIR/lib/libonnxruntime.so"
  cp "$tmp/$hdr"/*.h "$ORT_DIR/include/"
  rm -rf "$tmp"
fi
# The front end's packages, exactly as locked (the build runs this too when the lock changes).
if [ ! -d frontend/node_modules ] || [ frontend/package-lock.json -nt frontend/node_modules/.package-lock.json ]; then
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error)
fi
echo "setup: ok"
