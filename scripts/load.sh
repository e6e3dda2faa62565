#!/usr/bin/env bash
# Load run: builds, starts a local redis-server, FerretDB and the loopback
# platform/DingTalk stand-ins, then runs dingtalk_load, which embeds the
# workflow-engine gateway stand-in, starts the real `dingtalk` binary and
# drives N plain jobs and N/10 jobs with moment/Lodash templates through it.
# Stops everything it started, by PID.
#   JOBS              plain jobs (default 2000)
#   LOAD_INSTANCES    service instances against the one gateway (default 1)
#   LOAD_ARGS         more dingtalk_load flags, e.g. "--metrics 0" or
#                     "--stream-serial 1" (throughput and the lone-job phase again
#                     with job streaming), "--idle-seconds 10" (CPU while idle)
#   SERVICE_BIN       the service binary to measure (default: the one built),
#                     e.g. a copy of an earlier build for a before/after run
#   BUILD_DIR         build folder (default: build)
#   CMAKE_BUILD_TYPE  default: RelWithDebInfo
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

WORK="$(mktemp -d "${TMPDIR:-/tmp}/dingtalk-load.XXXXXX")"
LOG_TAG=load
# shellcheck source=lib/local_peers.sh
source "$ROOT/scripts/lib/local_peers.sh"

build_service_and_peers dingtalk_load

start_stores

PROJECT=load-project
start_http_standins "$BIN/tools/http_standins/http_standins"

status=0
"$BIN/tools/load/dingtalk_load" --dingtalk "${SERVICE_BIN:-$BIN/src/cmd/dingtalk/dingtalk}" --work "$WORK" \
  --redis-port "$REDIS_PORT" --mongo-port "$MONGO_PORT" --platform-port "$PLATFORM_PORT" \
  --dingtalk-port "$DINGTALK_PORT" --project "$PROJECT" --jobs "${JOBS:-2000}" \
  --instances "${LOAD_INSTANCES:-1}" ${LOAD_ARGS:-} || status=$?
if [ "$status" != 0 ]; then
  for log in "$WORK"/dingtalk*.log; do
    echo "-- $(basename "$log") (last lines):"
    tail -n 20 "$log" | sed 's/^/  /'
  done
fi
exit "$status"
