#!/usr/bin/env bash
# Fault soak: builds, starts FerretDB and the loopback platform/DingTalk
# stand-ins, then runs dingtalk_soak, which owns a redis-server and the
# workflow-engine gateway stand-in, starts the real `dingtalk` binary (one or
# more instances) and feeds it jobs while Redis is killed and restarted (5 s
# and 30 s), DingTalk answers errors, slowly and not at all, CompleteJob
# answers get lost, the gateway stops and comes back and (several instances)
# one instance is stopped under load; then checks that every job ended
# exactly once, was notified at most once (completed: exactly once) and that
# the service stayed up (see tools/soak/main.cpp and docs/PERFORMANCE.md).
# Stops everything it started, by PID.
#   SOAK_JOBS         jobs (default 10000; SOAK_SHORT=1: 800)
#   SOAK_SHORT=1      the short version for CI: 800 jobs, RSS only reported
#   SOAK_INSTANCES    service instances against the one gateway (default 1)
#   SOAK_REDIS_CLUSTER=1  Redis as a cluster of three masters
#   SOAK_ARGS         more dingtalk_soak flags, e.g. "--gateway-down-s 30"
#   SOAK_LOG          keep the service's log there (several instances: their
#                     logs, one after the other; they are in the scratch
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
  --check-memory "$CHECK_MEMORY" --instances "${SOAK_INSTANCES:-1}" --redis-cluster "${SOAK_REDIS_CLUSTER:-0}" ${SOAK_ARGS:-} || status=$?
if [ -n "${SOAK_LOG:-}" ]; then cat "$WORK"/dingtalk*.log >"$SOAK_LOG"; fi
if [ "$status" != 0 ]; then
  for log in "$WORK"/dingtalk*.log; do
    echo "-- $(basename "$log") (last lines, without the failed polls of the gateway outage):"
    grep -v "^Failed to activate jobs" "$log" | tail -n 20 | sed 's/^/  /'
  done
fi
exit "$status"
