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
  libsnappy-dev liblzma-dev libbz2-dev unzip xz-utils bzip2 lz4
  libfuse3-dev fuse3 libldap-dev libcap-dev libsystemd-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev libicu-dev libargon2-dev argon2
  util-linux iproute2 procps curl jq openssl
  # real tools the sandbox and the stand-ins use
  attr btrfs-progs socat samba smbclient rclone rsync openssh-server openssh-client sshpass gocryptfs
  python3-cryptography
  smartmontools targetcli-fb python3-rtslib-fb ffmpeg libvips-tools libimage-exiftool-perl
  nfs-kernel-server
  slapd ldap-utils dnsmasq
  # Node.js, for the tus client of the upload tests and the benchmarks' peers
  nodejs
  # nginx, the peer of the download benchmark (run unprivileged with its own config),
  # and time, for the CPU the benchmark's client spends
  nginx-light time
  # gdb, for the stacks a test that hangs writes to its log
  gdb
)

root=$(cd "$(dirname "$0")/.." && pwd)

# The npm packages of scripts/js, exactly as its lock file names them.
install_js() {
  local dir="$root/scripts/js"
  if ! command -v npm >/dev/null; then
    $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
  fi
  if [[ ! -f "$dir/node_modules/.package-lock.json" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
    echo "setup: installing the npm packages of scripts/js"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  fi
}

# The folder of drop-in exports files, which the NFS package does not make:
# the sandbox binds its own over it, as it does over /etc/exports, so that
# the NFS tests and the dev run reach the system's exportfs.
nfs_folders() {
  if [[ -e /etc/exports && ! -d /etc/exports.d ]]; then $SUDO mkdir -p /etc/exports.d; fi
}

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

if ((${#missing[@]} == 0)); then
  install_js
  nfs_folders
  exit 0
fi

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
install_js
nfs_folders
echo "setup: done"
