#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need; does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libzstd-dev zstd librust-blake3-dev b3sum
  libfmt-dev libspdlog-dev nlohmann-json3-dev libcli11-dev libasio-dev
  libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev
  libbullet-dev
  libvulkan-dev mesa-vulkan-drivers vulkan-tools vulkan-validationlayers glslc
  ccache
  libglfw3-dev libimgui-dev fonts-dejavu-core libopenal-dev libvorbis-dev libogg-dev xvfb xauth libxtst-dev
  clang-16 libclang-rt-16-dev lld
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
