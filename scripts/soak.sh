#!/usr/bin/env bash
# Fault soak: builds, starts FerretDB and the loopback platform/DingTalk
# stand-ins, then runs dingtalk_soak, which owns a redis-server and the
# workflow-engine gateway stand-in, starts the real `dingtalk` binary and feeds
# it jobs while Redis is killed and restarted, DingTalk answers errors and
# slowly, and the gateway stops and comes back; then checks that every job
# ended exactly once and that the service stayed up (see tools/soak/main.cpp
# and docs/PERFORMANCE.md). Stops everything it started, by PID.
#   SOAK_JOBS         jobs (default 10000; SOAK_SHORT=1: 800)
#   SOAK_SHORT=1      the short version for CI: 800 jobs, RSS only reported
#   SOAK_ARGS         more dingtalk_soak flags, e.g. "--gateway-down-s 30"
#   SOAK_LOG          keep the service's log there (it is in the scratch
#                     folder, removed at exit)
#   BUILD_DIR         build folder (default: build)
#   CMAKE_BUILD_TYPE  default: RelWithDebInfo
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

if [ "${SOAK_SHORT:-0}" = 1 ]; then
  JOBS="${SOAK_JOBS:-800}"
  CHECK_MEMORY=0
else
  JOBS="${SOAK_JOBS:-10000}"
  CHECK_MEMORY=1
fi

WORK="$(mktemp -d "${TMPDIR:-/tmp}/dingtalk-soak.XXXXXX")"
LOG_TAG=soak
# shellcheck source=lib/local_peers.sh
source "$ROOT/scripts/lib/local_peers.sh"

build_service_and_peers dingtalk_soak

start_ferretdb
start_http_standins "$BIN/tools/http_standins/http_standins"

status=0
"$BIN/tools/soak/dingtalk_soak" --dingtalk "$BIN/src/cmd/dingtalk/dingtalk" --work "$WORK" \
  --redis-port "$(free_port)" --mongo-port "$MONGO_PORT" --platform-port "$PLATFORM_PORT" \
  --dingtalk-port "$DINGTALK_PORT" --project soak-project --jobs "$JOBS" \
  --check-memory "$CHECK_MEMORY" ${SOAK_ARGS:-} || status=$?
if [ -n "${SOAK_LOG:-}" ]; then cp "$WORK/dingtalk.log" "$SOAK_LOG"; fi
if [ "$status" != 0 ]; then
  echo "-- service log (last lines, without the failed polls of the gateway outage):"
  grep -v "^Failed to activate jobs" "$WORK/dingtalk.log" | tail -n 20 | sed 's/^/  /'
fi
exit "$status"
