#!/bin/bash
# Installs the Debian packages that building and testing zukron need, and only
# those that are missing; does nothing (and needs no network) when all are
# there. Run as root, or as a user who may use sudo.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libboost-dev libboost-filesystem-dev libboost-system-dev libboost-thread-dev
  thrift-compiler
  dpkg-dev xz-utils debian-archive-keyring  # Thrift's source package: apt's check, dpkg-source
  libthrift-dev              # -DZUKRON_THRIFT=system (offline builds; CI builds the RPC tests so too)
  libcjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev   # libFuzzer and the sanitizer runtimes for clang
  util-linux                 # setarch, for ThreadSanitizer on high-entropy ASLR; flock, for Thrift's fetch
  locales                    # locale sources, for tests that generate one
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: all ${#packages[@]} packages are installed"
  exit 0
fi

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: run as root (no sudo here) to install: ${missing[*]}" >&2; exit 1; }
  as_root=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
