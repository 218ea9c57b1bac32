#!/bin/bash
# zukron_check_exports.sh <binary> <listfile> [nm [library]]
# Compares the dynamic symbols that <binary> defines with <listfile> (see
# zukron_check_exports in Zukron.cmake). With ZUKRON_UPDATE_EXPORTS=1 it
# rewrites <listfile> from <binary> instead. "library" checks a shared
# library: its version script keeps everything but its own interface inside,
# so the standard library's and Boost's symbols are not ignored there.
set -euo pipefail
binary=$1
list=$2
nm=${3:-nm}
kind=${4:-}
export LC_ALL=C

# Not our interface, so not listed (matched on the mangled names):
# - linker markers, the C start-up files and the sanitizer runtimes;
# - in a program only: what the standard library's and Boost's headers mark
#   visible (templates of std and __gnu_cxx, Boost's error categories and
#   exception classes), which a program exports when a library it loads
#   refers to them, depending on compiler and optimisation. A library that
#   exported them would let an application bind to its copies, so a library
#   is held to its list with them;
# - other libraries' versioned symbols copied into a program (stderr@GLIBC_2.2.5).
toolchain='^(_init|_fini|_edata|_end|__bss_start|_IO_stdin_used|__data_start|data_start|__dso_handle|_start|__libc_csu_(init|fini))$|^__(asan|ubsan|tsan|lsan|msan|sanitizer|odr_asan|gcov)'
stdlib='^_Z(T[VISTHW]|GVZ?|Z)?N?K?(S[tabsiod]|9__gnu_cxx|5boost)'
if [[ $kind == library ]]; then
  ignored=$toolchain
else
  ignored="$toolchain|$stdlib"
fi

actual() {
  "$nm" -D --defined-only "$binary" |
    sed -n -E 's/^[0-9a-fA-F]* *[A-Za-z] (.*)$/\1/p' |
    { grep -Ev "$ignored|@" || true; } |
    c++filt |
    sort -u
}

expected() {
  { grep -Ev '^[[:space:]]*(#|$)' "$list" || true; } | sort -u
}

if [[ ${ZUKRON_UPDATE_EXPORTS:-} == 1 ]]; then
  header=$(grep -E '^#' "$list" 2>/dev/null || true)
  { [[ -n $header ]] && printf '%s\n' "$header"; actual; } > "$list.new"
  mv "$list.new" "$list"
  echo "rewrote $list from $binary"
  exit 0
fi

[[ -f $list ]] || { echo "no export list $list for $binary"; exit 1; }
if diff_out=$(diff <(expected) <(actual)); then
  echo "exports of $(basename "$binary") match $list ($(actual | wc -l) symbols)"
  exit 0
fi
echo "exports of $binary differ from $list"
echo "  '<' listed but not exported, '>' exported but not listed:"
printf '%s\n' "$diff_out" | grep -E '^[<>]' | sed 's/^/  /'
echo "(after a deliberate change: ZUKRON_UPDATE_EXPORTS=1 ctest -R exports_ in the build tree)"
exit 1
