#!/bin/bash
# zukron_fetch_thrift.sh <source-version> <folder>
# Fetches Debian's source package thrift=<source-version> with apt and unpacks
# it, Debian's patches applied, into <folder>/src (see cmake/ZukronThrift.cmake).
#
# apt runs on a configuration of its own under <folder>/apt: a deb-src entry
# for each suite of this release that the machine's own apt sources use
# (their mirror, main only), signed by the Debian archive keyring, with its own
# lists and cache. So apt verifies the signed Release file, the Sources index
# and the checksums of every file of the package as it does for an install,
# and the machine's own sources and lists are left alone. The package's files
# stay in <folder>/download, the indexes are removed. The output of apt
# and dpkg-source goes to <folder>/fetch.log; on failure its tail is printed.
set -euo pipefail
version=$1
dir=$2
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
log=$dir/fetch.log

fail() {
  echo "zukron_fetch_thrift: $*" >&2
  if [[ -s $log ]]; then
    echo "--- last lines of $log:" >&2
    tail -15 "$log" >&2
  fi
  exit 1
}

for tool in apt-get dpkg-source; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
[[ -r $keyring ]] || fail "$keyring is missing (package debian-archive-keyring)"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n $codename ]] || fail "no VERSION_CODENAME in /etc/os-release: not a Debian release"

apt_dir=$dir/apt
rm -rf "$apt_dir" "$dir/download" "$dir/src" "$dir/src.new"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$dir/download"
: > "$log"

# The mirrors of the machine's own entries for this release and its update
# and security suites, as apt itself reads them from the machine's sources.
targets=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 'Target-Of: deb' 'Identifier: Packages') ||
  fail "apt could not list the machine's own sources"
awk -v release="$codename" '$2 == release || $2 == release "-updates" || $2 == release "-security"' <<< "$targets" |
  sort -u |
  while read -r uri suite; do
    echo "deb-src [signed-by=$keyring] $uri $suite main"
  done > "$apt_dir/sources.list"
[[ -s $apt_dir/sources.list ]] ||
  fail "the machine's apt sources have no entry for $codename, so there is no mirror to fetch the source of thrift $version from"

apt=(apt-get -q
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache")
"${apt[@]}" update >> "$log" 2>&1 ||
  fail "apt could not read or verify the source indexes of $(tr '\n' ' ' < "$apt_dir/sources.list")"
(cd "$dir/download" && "${apt[@]}" source --download-only "thrift=$version") >> "$log" 2>&1 ||
  fail "apt could not fetch the source package thrift=$version"
dsc=$dir/download/thrift_${version#*:}.dsc
[[ -f $dsc ]] || fail "apt fetched no $dsc"
# dpkg-source checks the files against the checksums of the .dsc (which apt
# checked against the signed index) and applies Debian's patches.
dpkg-source --no-copy -x "$dsc" "$dir/src.new" >> "$log" 2>&1 || fail "dpkg-source could not unpack $dsc"
mv "$dir/src.new" "$dir/src"
# The indexes are some tens of MB and were only needed to find and check it.
rm -rf "$apt_dir"
echo "zukron_fetch_thrift: thrift $version unpacked into $dir/src"
