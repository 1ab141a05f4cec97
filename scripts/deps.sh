#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only those that
# dpkg reports missing, after one apt-get update.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libssl-dev
  libspeexdsp-dev
  zlib1g-dev libminizip-dev
  libcurl4-openssl-dev
  libjsoncpp-dev
  dante-server
  locales
  libopus-dev
  libavcodec-dev
  libx264-dev
  libavformat-dev
  libavutil-dev
  libswresample-dev
  libswscale-dev
  libsoundtouch-dev
  libsox-dev
  espeak-ng gnuplot-nox
  sox
  python3
  libfftw3-dev libsamplerate0-dev libsoxr-dev nlohmann-json3-dev libspdlog-dev
  libopenblas-dev
  libwebrtc-audio-processing-dev
  clang libclang-rt-dev
  libprotobuf-dev protobuf-compiler
  libisal-dev
  chromium libcpp-httplib-dev
  libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  libdnnl-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "deps: installing ${missing[*]}"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
