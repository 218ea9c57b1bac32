#!/bin/bash
# zukron_check_runpath.sh <binary>...
# Fails when a deliverable's run path names anything but its own folder
# ($ORIGIN...): an empty entry, or one left by padding for a rewrite at
# install, makes the loader search the current directory, so root starting a
# program from a folder that others can write to would load their libraries.
set -euo pipefail
status=0
for binary in "$@"; do
  path=$(readelf -d "$binary" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]$/\2/p')
  IFS=: read -r -a entries <<< "$path:"
  for entry in "${entries[@]}"; do
    if [[ $entry != '$ORIGIN'* ]]; then
      echo "$binary: run path \"$path\" has the entry \"$entry\""
      status=1
    fi
  done
done
exit $status
