# Helpers shared by the scripts that run the service against local peers
# (demo.sh, load.sh, soak.sh): processes started here are tracked by PID and stopped,
# newest first, when the script exits. Source it after setting WORK (a scratch
# folder, removed at exit) and LOG_TAG (prefix of error messages).

# Configures BUILD_DIR (default: build) with CMAKE_BUILD_TYPE (default:
# RelWithDebInfo), builds `dingtalk`, `http_standins` and the targets given,
# sets BIN to the build folder and puts Go's bin folder (FerretDB) on PATH.
# The build's output goes to $WORK/build.log, shown when the build fails.
build_service_and_peers() {
  BUILD_DIR="${BUILD_DIR:-build}"
  if ! { cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" &&
    cmake --build "$BUILD_DIR" --target dingtalk http_standins "$@"; } >"$WORK/build.log" 2>&1; then
    tail -n 40 "$WORK/build.log" >&2
    echo "$LOG_TAG: the build failed" >&2
    return 1
  fi
  BIN="$ROOT/$BUILD_DIR"
  export PATH="$PATH:${GOBIN:-$(go env GOPATH 2>/dev/null || echo "$HOME/go")/bin}"
}

PIDS=()
stop_all() {
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${PIDS[i]}" 2>/dev/null || true
    wait "${PIDS[i]}" 2>/dev/null || true
  done
  PIDS=()
  rm -rf "$WORK"
}
trap stop_all EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {  # port, seconds
  for _ in $(seq 1 $(($2 * 10))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "$LOG_TAG: nothing listens on 127.0.0.1:$1" >&2
  return 1
}
wait_file() {  # path, seconds
  for _ in $(seq 1 $(($2 * 10))); do [ -s "$1" ] && return 0; sleep 0.1; done
  echo "$LOG_TAG: $1 did not appear" >&2
  return 1
}

# Starts FerretDB on a free loopback port; sets MONGO_PORT.
start_ferretdb() {
  MONGO_PORT="$(free_port)"
  mkdir -p "$WORK/ferretdb"
  ferretdb --handler=sqlite --sqlite-url="file:$WORK/ferretdb/" --state-dir="$WORK/ferretdb" \
    --listen-addr="127.0.0.1:$MONGO_PORT" --telemetry=disable --debug-addr=127.0.0.1:0 \
    --log-level=error >"$WORK/ferretdb.log" 2>&1 &
  PIDS+=($!)
  wait_port "$MONGO_PORT" 30
}

# Starts redis-server and FerretDB on free loopback ports; sets REDIS_PORT
# and MONGO_PORT.
start_stores() {
  REDIS_PORT="$(free_port)"
  redis-server --bind 127.0.0.1 --port "$REDIS_PORT" --save "" --appendonly no --dir "$WORK" \
    --logfile "$WORK/redis.log" &
  PIDS+=($!)
  wait_port "$REDIS_PORT" 10
  start_ferretdb
}

# Starts the loopback platform and DingTalk stand-ins with the users of
# $WORK/users.json (written with users u1 and u2 when missing); sets
# PLATFORM_PORT and DINGTALK_PORT. Their request log goes to the second
# argument, or nowhere.
start_http_standins() {  # http_standins binary, [request log]
  if [ ! -s "$WORK/users.json" ]; then
    cat >"$WORK/users.json" <<'JSON'
[{"id":"u1","name":"张三","dduserid":"zhangsan01"},
 {"id":"u2","name":"李四","dduserid":"lisi02"}]
JSON
  fi
  "$1" --users "$WORK/users.json" --port-file "$WORK/http.ports" >"${2:-/dev/null}" 2>"$WORK/http.err" &
  PIDS+=($!)
  wait_file "$WORK/http.ports" 10
  read -r PLATFORM_PORT DINGTALK_PORT <"$WORK/http.ports"
}
