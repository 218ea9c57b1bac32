#!/bin/bash
# Runs zukrond in the foreground on the demo settings (standins/demo): a
# software clock steered by a PI servo from simulated time references, the
# primary of which is lost after 30 s so the service fails over.
#
#   daemon/demo/run-demo.sh [--build-dir DIR] [--seconds N] [--no-build]
#
# Everything runs inside the isolation launcher: the service's files in /tmp,
# its RPC socket and its syslog are private, and the product directories lie
# under DIR/demo-root (left there afterwards for a look). The service's log
# lines are printed as they come, the status file whenever it changes. The
# demo ends after N seconds (default 60) or at Ctrl-C; either way the service
# is stopped by SIGTERM and ends by it.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${ZUKRON_DEMO_BUILD_DIR:-$root/out/demo}
seconds=60
do_build=1
inside=0

usage() {
  sed -n '2,13p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'
}

while (($#)); do
  case $1 in
    --build-dir) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --no-build) do_build=0; shift ;;
    --inside) inside=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run-demo.sh: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
[[ $seconds =~ ^[0-9]+$ ]] || { echo "run-demo.sh: --seconds needs a whole number" >&2; exit 2; }
mkdir -p "$build"
build=$(cd "$build" && pwd)
demo_root=$build/demo-root
stop_file=$demo_root/stop-requested

# ---------------------------------------------------------------------------
# Inside the launcher: start the service, show what it does, stop it.
if ((inside)); then
  export ZURELOC_ROOT=$demo_root
  libdir=$demo_root/usr/lib/x86_64-linux-gnu/zu-tempora
  mkdir -p "$libdir" "$demo_root/var/run/zu-tempora" "$demo_root/var/lib/zu-tempora"
  cp "$build/standins/demo/demo_kron.json" "$demo_root/var/run/zu-tempora/runtime_kron.json"
  cp "$build/standins/demo/demo_kron.json" "$demo_root/var/lib/zu-tempora/kron.json"

  # Syslog lines as "hh:mm:ss text".
  touch "$ZUISOLATE_SYSLOG"
  tail -n +1 -F "$ZUISOLATE_SYSLOG" 2>/dev/null |
    sed -u -E 's/^<[0-9]+>[A-Z][a-z]{2} [ 0-9]{2} ([0-9:]{8}) [^ :]+: /\1  /' &
  tail_pid=$!

  # Its own session: a Ctrl-C at the terminal must not reach the service,
  # which is stopped by SIGTERM below.
  setsid "$build/daemon/zukrond" &
  daemon_pid=$!

  # The status file is rewritten on every selection change and every
  # metadata report; a line is printed when the selection or a reference's
  # usability changes (the whole file the first time).
  summarize() {
    python3 - "$1" <<'PY' 2>/dev/null || cat "$1"
import json, sys
status = json.load(open(sys.argv[1]))
trs = status.get("TRs", {})
selected = trs.get(status.get("selectedTRInstID"), {}).get("name", "none")
parts = []
for tr in trs.values():
    data = tr.get("protocolData") or {}
    state = "usable" if data.get("usable") else ("lost" if "usable" in data else "disabled")
    parts.append("%s %s" % (tr.get("name"), state))
print("selected %s | %s" % (selected, ", ".join(parts)))
PY
  }

  last_summary=""
  first=1
  deadline=$((SECONDS + seconds))
  while ((SECONDS < deadline)) && [[ ! -e $stop_file ]] && kill -0 "$daemon_pid" 2>/dev/null; do
    if [[ -s /tmp/zukron.status ]]; then
      cp /tmp/zukron.status /tmp/demo.status 2>/dev/null || true
      summary=$(summarize /tmp/demo.status)
      if [[ -n $summary && $summary != "$last_summary" ]]; then
        last_summary=$summary
        if ((first)); then
          first=0
          echo "---------- /tmp/zukron.status:"
          sed 's/^/    /' /tmp/demo.status
          echo
        fi
        echo "---------- status file: $summary"
      fi
    fi
    sleep 0.2
  done

  echo "---------- stopping zukrond (SIGTERM)"
  kill -TERM "$daemon_pid" 2>/dev/null || true
  set +e
  wait "$daemon_pid"
  rc=$?
  set -e
  sleep 0.3
  kill "$tail_pid" 2>/dev/null || true
  wait "$tail_pid" 2>/dev/null || true
  if ((rc > 128)); then
    echo "---------- zukrond ended by signal $((rc - 128)) ($(kill -l $((rc - 128))))"
  else
    echo "---------- zukrond exited with status $rc"
  fi
  exit 0
fi

# ---------------------------------------------------------------------------
# Outside: build what the demo needs, then run the part above in the launcher.
if ((do_build)); then
  # The isolation launcher is part of the test support, so tests stay on;
  # only the few targets the demo needs are built.
  if [[ -f $build/CMakeCache.txt ]]; then
    cmake -S "$root" -B "$build" -DZUKRON_TESTS=ON -Wno-dev >/dev/null
  else
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUKRON_TESTS=ON \
      -DZUKRON_BENCH=OFF -Wno-dev >/dev/null
  fi
  cmake --build "$build" -j"${ZUKRON_JOBS:-$(nproc)}" \
    --target zukrond zudemo_plugins zuisolate zurelocations >/dev/null
fi
for need in daemon/zukrond tests/support/zuisolate standins/demo/demo_kron.json; do
  if [[ ! -e $build/$need ]]; then
    echo "run-demo.sh: $build/$need is missing (build with ZUKRON_TESTS=ON)" >&2
    exit 1
  fi
done

rm -rf "$demo_root"
mkdir -p "$demo_root"
cat <<TEXT
zukrond on the demo settings for ${seconds} s (Ctrl-C ends it earlier).
  time keeper: a software clock that starts 250 ms off and runs 25 ppm fast
  simPrimary (priority 0) is lost after 30 s; simBackup (priority 1) takes over
  watch "demo servo: offset ... ns" converge, then the selection change
product directories: $demo_root
TEXT

# The launcher runs in the background, where Ctrl-C does not reach it (it
# would take the whole namespace down at once); a Ctrl-C here asks the inside
# part to stop the service instead.
trap 'touch "$stop_file"' INT TERM
"$build/tests/support/zuisolate" bash "${BASH_SOURCE[0]}" --inside --build-dir "$build" \
  --seconds "$seconds" &
launcher=$!
while kill -0 "$launcher" 2>/dev/null; do
  wait "$launcher" || true
done
