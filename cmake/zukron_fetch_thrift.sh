#!/bin/bash
# zukron_fetch_thrift.sh <source-version> <cache>
# Makes sure that Debian's source package thrift=<source-version>, unpacked
# with Debian's patches applied, is in <cache>/thrift-<source-version> (see
# cmake/ZukronThrift.cmake); fetches it with apt when it is not there yet.
#
# Every build tree of a checkout shares <cache>, and two of them may be
# configured at the same time: a fetch holds the lock <cache>/lock while it
# runs, and the source is unpacked into a temporary folder of <cache> that is
# renamed into place once it is complete, so the folder is there whole or not
# at all. A configure that waited for the lock finds the folder and is done.
#
# apt runs on a configuration of its own in the temporary folder: a deb-src
# entry for each suite of this release that the machine's own apt sources use
# (their mirror, main only), signed by the Debian archive keyring, with its own
# lists and cache. So apt verifies the signed Release file, the Sources index
# and the checksums of every file of the package as it does for an install,
# and the machine's own sources and lists are left alone. The temporary folder,
# with the package's files and the indexes, is removed afterwards. The output
# of apt and dpkg-source goes to <cache>/fetch.log; on failure its tail is
# printed.
set -euo pipefail
version=$1
cache=$2
target=$cache/thrift-$version
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
log=$cache/fetch.log

fail() {
  echo "zukron_fetch_thrift: $*" >&2
  if [[ -s $log ]]; then
    echo "--- last lines of $log:" >&2
    tail -15 "$log" >&2
  fi
  exit 1
}

for tool in apt-get dpkg-source flock; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
mkdir -p "$cache" || fail "cannot create $cache"
exec 9> "$cache/lock"
flock 9
if [[ -d $target ]]; then
  echo "zukron_fetch_thrift: thrift $version is in $target (fetched by another configure)"
  exit 0
fi
[[ -r $keyring ]] || fail "$keyring is missing (package debian-archive-keyring)"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n $codename ]] || fail "no VERSION_CODENAME in /etc/os-release: not a Debian release"

# What a fetch that was ended half-way left (only the holder of the lock
# writes here).
rm -rf "$cache"/tmp.*
work=$(mktemp -d "$cache/tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt downloads the indexes as its own unprivileged user, who must reach them.
chmod 755 "$work"
apt_dir=$work/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work/download"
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
(cd "$work/download" && "${apt[@]}" source --download-only "thrift=$version") >> "$log" 2>&1 ||
  fail "apt could not fetch the source package thrift=$version"
dsc=$work/download/thrift_${version#*:}.dsc
[[ -f $dsc ]] || fail "apt fetched no thrift_${version#*:}.dsc"
# dpkg-source checks the files against the checksums of the .dsc (which apt
# checked against the signed index) and applies Debian's patches.
dpkg-source --no-copy -x "$dsc" "$work/src" >> "$log" 2>&1 || fail "dpkg-source could not unpack $dsc"
mv -T "$work/src" "$target"
echo "zukron_fetch_thrift: thrift $version unpacked into $target"
