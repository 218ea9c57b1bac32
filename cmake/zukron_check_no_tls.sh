#!/bin/bash
# zukron_check_no_tls.sh <binary>...
# Fails when a binary, or anything it loads, needs a TLS library or a shared
# Thrift: Thrift is built into the RPC library without TLS
# (cmake/ZukronThrift.cmake), so that no client pays for loading libssl and
# libcrypto at every start.
set -euo pipefail
status=0
for binary in "$@"; do
  loaded=$(ldd "$binary")
  if grep -E '(libssl|libcrypto|libthrift)[^ ]*\.so' <<< "$loaded"; then
    echo "$binary loads the libraries above"
    status=1
  fi
done
exit $status
