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
# Another install on the machine may hold the package locks for a while: both steps wait for them,
# up to 10 minutes, instead of failing at once. apt waits for the dpkg lock itself; the package
# lists' lock it only tries once, so the update is tried again while that lock is what stops it.
lock_wait=(-o DPkg::Lock::Timeout=600)
update_log=$(mktemp -t install-deps.XXXXXX)
trap 'rm -f "$update_log"' EXIT
for ((waited = 0; ; waited += 2)); do
  if "${sudo[@]}" env LC_ALL=C apt-get "${lock_wait[@]}" update -qq 2>"$update_log"; then
    cat "$update_log" >&2
    break
  fi
  if [ "$waited" -ge 600 ] || ! grep -Eq "Could not get lock|Unable to lock" "$update_log"; then
    cat "$update_log" >&2
    exit 1
  fi
  [ "$waited" -gt 0 ] || echo "install-deps: waiting for another install to let go of the package lists" >&2
  sleep 2
done
"${sudo[@]}" env LC_ALL=C apt-get "${lock_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
