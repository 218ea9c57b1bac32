#!/bin/bash
# Installs the build into a scratch DESTDIR under the build tree and builds and
# runs, against that tree alone (pkg-config with its sysroot there), a C
# program over the handle-free exports, a C++ program over the client classes,
# and a plug-in in an engine session. Runs inside the isolation launcher: the
# engine writes its status file in /tmp.
#
#   install_tree_test.sh <cmake> <objdump> <build dir> <destdir> <work dir> <libdir>
#                        <C compiler> <C++ compiler> <sanitizers or ""> <zusysapi dir>
set -euo pipefail
cmake=$1 objdump=$2 build=$3 destdir=$4 work=$5 libdir=$6 cc=$7 cxx=$8 sanitize=$9 sysapi_dir=${10}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ -z ${ZUISOLATE:-} ]]; then
  reason="needs the isolation launcher: ${ZUISOLATE_UNAVAILABLE:-ZUISOLATE is not set}"
  if [[ -n ${CI:-} ]]; then
    echo "FAIL: $reason" >&2
    exit 1
  fi
  echo "SKIP: $reason"
  exit 77
fi
case $destdir in
  "$build"/*) ;;
  *) echo "FAIL: the DESTDIR $destdir is not under the build tree $build" >&2; exit 1 ;;
esac

rm -rf "$destdir" "$work"
mkdir -p "$work"
DESTDIR=$destdir "$cmake" --install "$build" > "$work/install.log"
lib=$destdir$libdir

# One soname rule: lib<name>.so.1 for each library, and the link name.
for name in zukron_engine zukron_json zukron_rpc zukron_clientapi; do
  soname=$("$objdump" -p "$lib/lib$name.so" | awk '$1 == "SONAME" { print $2 }')
  if [[ $soname != "lib$name.so.1" || ! -e $lib/lib$name.so.1 ]]; then
    echo "FAIL: lib$name.so has the soname '$soname', expected lib$name.so.1" >&2
    exit 1
  fi
done

# pkg-config finds every library in the installed tree, and only there.
export PKG_CONFIG_SYSROOT_DIR=$destdir
export PKG_CONFIG_LIBDIR=$lib/pkgconfig
export PKG_CONFIG_PATH=
# Keep every -I and -L, also those of the system directories (prefix /usr).
export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
for module in zukron_engine zukron_json zukron_rpc zukron_clientapi zutempora; do
  flags=$(pkg-config --cflags --libs "$module")
  echo "$module: $flags"
  for flag in $flags; do
    case $flag in
      -I"$destdir"/* | -L"$destdir"/* | -l*) ;;
      *) echo "FAIL: $module gives $flag, outside the installed tree" >&2; exit 1 ;;
    esac
  done
done

# The installed libraries find each other; the system-configuration library is
# the platform's (its stand-in here), as on a machine with the product.
export LD_LIBRARY_PATH=$lib:$sysapi_dir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
extra=()
if [[ -n $sanitize ]]; then
  extra=(-fsanitize="$sanitize")
fi
warn=(-Wall -Wextra -Werror)

cd "$work"
# shellcheck disable=SC2046 # pkg-config's words are separate arguments
"$cc" -std=c11 "${warn[@]}" "${extra[@]}" "$here/client_handlefree.c" -o client_handlefree \
  $(pkg-config --cflags --libs zukron_clientapi)
# shellcheck disable=SC2046
"$cxx" -std=c++17 "${warn[@]}" "${extra[@]}" -DZU_COMPONENT='"zuinstall_classes"' \
  "$here/client_classes.cpp" -o client_classes $(pkg-config --cflags --libs zutempora)
# shellcheck disable=SC2046
"$cc" -std=c11 "${warn[@]}" "${extra[@]}" -shared -fPIC "$here/plugin.c" -o libzuinstall_plugin.so \
  $(pkg-config --cflags --libs zukron_engine)
# shellcheck disable=SC2046
"$cc" -std=c11 "${warn[@]}" "${extra[@]}" "$here/plugin_host.c" -o plugin_host \
  $(pkg-config --cflags --libs zukron_engine) -ldl

./client_handlefree
# The product's files in the current layout under the launcher's root (see
# zuisolate): the runtime settings the device lookup reads.
root=${ZURELOC_ROOT:?the launcher sets ZURELOC_ROOT}
mkdir -p "$root/usr/lib/x86_64-linux-gnu/zu-tempora" "$root/var/run/zu-tempora"
./client_classes "$root/var/run/zu-tempora/runtime_kron.json"
./plugin_host "$work/libzuinstall_plugin.so"
echo "PASS: programs and a plug-in built and ran against $destdir"
# Kept only when the test fails (set -e ends it before this).
cd /
rm -rf "$destdir" "$work"
