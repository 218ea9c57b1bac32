#!/bin/bash
# Unpacks Debian's chrony package into a scratch folder for bench_cli's peer
# column (chronyc against a chronyd of its own). Nothing is installed: the
# package is downloaded with apt-get download and unpacked with dpkg -x, and
# bench_cli starts chronyd from that folder with -x (it never steers the
# clock), in the isolation launcher's namespaces. CI never runs this; without
# the folder bench_cli skips the column and says why.
#
#   fetch-peer.sh <folder>     (the build's target bench_cli_peer passes it)
set -euo pipefail

dest=${1:?usage: fetch-peer.sh <folder>}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
(cd "$scratch" && apt-get download chrony)
rm -rf "$dest"
mkdir -p "$dest"
dpkg -x "$scratch"/chrony_*.deb "$dest"
for program in usr/sbin/chronyd usr/bin/chronyc; do
  [[ -x $dest/$program ]] || { echo "fetch-peer: $program missing from the package" >&2; exit 1; }
done
echo "fetch-peer: chrony unpacked into $dest"
