#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the dev run need.
# Idempotent: when everything is already present it returns at once.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build pkgconf ccache mold git
  libboost1.81-dev libboost-url1.81-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  postgresql postgresql-contrib libpq-dev libpqxx-dev
  librocksdb-dev libsqlite3-dev libsqlitecpp-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev
  libyaml-cpp-dev libtomlplusplus-dev libhowardhinnant-date-dev tzdata
  libcurl4-openssl-dev libssl-dev libsodium-dev libcrypt-dev libjwt-dev
  libarchive-dev libmagic-dev libexiv2-dev libxxhash-dev liblz4-dev libzstd-dev zlib1g-dev
  libfuse3-dev fuse3 libldap-dev libcap-dev libsystemd-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev libicu-dev
  util-linux iproute2 procps curl jq openssl
  # real tools the sandbox and the stand-ins use
  attr btrfs-progs socat samba smbclient rclone rsync openssh-server openssh-client sshpass
  smartmontools targetcli-fb python3-rtslib-fb ffmpeg libvips-tools libimage-exiftool-perl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "setup: installing ${#missing[@]} packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Packages such as samba and openssh-server must not start their services on
# the host: the project starts its own instances inside sandboxes.
guard=""
if [[ ! -e /usr/sbin/policy-rc.d ]]; then
  guard=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$guard" >/dev/null
  $SUDO chmod +x "$guard"
fi
trap '[[ -n "$guard" ]] && $SUDO rm -f "$guard"' EXIT
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup: done"
