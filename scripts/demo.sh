#!/usr/bin/env bash
# The service's main job on this machine: sets up and builds, starts a local
# redis-server and FerretDB, the workflow-engine gateway stand-in with sample
# DingTalk jobs and loopback stand-ins for the platform API and DingTalk,
# runs `dingtalk --conf`, shows the notifications that reached the DingTalk
# stand-in, the completed jobs and a few of the service's metrics, previews the first sample job with
# `dingtalk render`, checks the installation with `dingtalk doctor`, then
# stops everything it started. The DingTalk stand-in revokes its access
# tokens after the first message it accepts: the next message is refused for
# its token, and the service fetches a new one and sends it again.
#   BUILD_DIR         build folder (default: build)
#   CMAKE_BUILD_TYPE  default: RelWithDebInfo
#   SKIP_SETUP=1      do not run scripts/setup.sh
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$(pwd)"

[ "${SKIP_SETUP:-0}" = 1 ] || bash scripts/setup.sh

WORK="$(mktemp -d "${TMPDIR:-/tmp}/dingtalk-demo.XXXXXX")"
LOG_TAG=demo
# shellcheck source=lib/local_peers.sh
source "$ROOT/scripts/lib/local_peers.sh"

echo "== building dingtalk and the stand-ins (several minutes the first time)"
build_service_and_peers gateway_standin

echo "== starting redis-server and FerretDB on loopback"
start_stores

PROJECT=demo-project
# The platform's service token for the project, and the project's DingTalk
# application settings in the settings cache.
redis-cli -p "$REDIS_PORT" HSET authToken "$PROJECT" \
  '{"tokenType":"Bearer","expiresAt":4102444800,"accessToken":"demo-service-token"}' >/dev/null
redis-cli -p "$REDIS_PORT" HSET "$PROJECT/setting" s1 \
  '{"id":"s1","name":"setting","dingtalk":{"agentid":"4711","appKey":"demo-app-key","appSecret":"demo-app-secret"}}' >/dev/null

echo "== starting the platform and DingTalk stand-ins"
cat >"$WORK/users.json" <<'JSON'
[{"id":"u1","name":"张三","dduserid":"zhangsan01"},
 {"id":"u2","name":"李四","dduserid":"lisi02"},
 {"id":"u3","name":"王五","dduserid":"wangwu03"}]
JSON
start_http_standins "$BIN/tools/http_standins/http_standins" "$WORK/http.log"
# DingTalk stops taking every token it gave out once it accepted one message.
python3 - "$DINGTALK_PORT" <<'PY'
import sys, urllib.request
req = urllib.request.Request(f"http://127.0.0.1:{sys.argv[1]}/standin/faults", data=b'{"revokeAfterSends":1}',
                             headers={"Content-Type": "application/json"})
urllib.request.urlopen(req, timeout=10).read()
PY

echo "== starting the workflow-engine gateway stand-in with two sample jobs"
python3 - "$WORK/jobs.json" "$PROJECT" <<'PY'
import json, sys
path, project = sys.argv[1], sys.argv[2]
users_task = {"title": "设备告警: ${device}", "content": "设备 **${device}** 温度 ${temperature} ℃\\n请尽快处理",
              "users": [{"id": "u1", "name": "张三"}, {"id": "u2", "name": "李四"}]}
filter_task = {"title": "值班通知", "content": "今天的值班人员请查看告警",
               "selectType": "范围筛选", "query": {"filter": {"createTime": "今天"}}}
variables = {"#project": project, "device": "锅炉-1", "temperature": 97.5, "serial": 9007199254740993}
jobs = [{"type": "dingtalk", "bpmnProcessId": "Process_alarm", "elementId": "Task_notify", "retries": 3,
         "customHeaders": {"config": json.dumps(users_task, ensure_ascii=False)}, "variables": variables},
        {"type": "dingtalk", "bpmnProcessId": "Process_duty", "elementId": "Task_duty", "retries": 3,
         "customHeaders": {"config": json.dumps(filter_task, ensure_ascii=False)}, "variables": variables}]
json.dump(jobs, open(path, "w"), ensure_ascii=False)
PY
"$BIN/tools/gateway_standin/gateway_standin" --jobs "$WORK/jobs.json" --port-file "$WORK/gateway.port" \
  --long-poll-ms 1000 >"$WORK/gateway.log" 2>"$WORK/gateway.err" &
PIDS+=($!)
wait_file "$WORK/gateway.port" 10
GATEWAY_PORT="$(cat "$WORK/gateway.port")"

METRICS_PORT="$(free_port)"
cat >"$WORK/dingtalk.yaml" <<YAML
RunMode: debug
FlowTypeName: dingtalk
Log:
  Level: 5
  Format: text
  Output: stderr
Mongo:
  Addr: mongodb://127.0.0.1:$MONGO_PORT/
Redis:
  Addrs: [127.0.0.1:$REDIS_PORT]
API:
  Schema: http
  Host: 127.0.0.1:$PLATFORM_PORT
  Timeout: 10
Zeebe:
  GatewayAddress: 127.0.0.1:$GATEWAY_PORT
  UsePlaintextConnection: true
DingTalk:
  BaseURL: http://127.0.0.1:$DINGTALK_PORT
Metrics:
  Addr: 127.0.0.1:$METRICS_PORT
YAML

echo "== running: dingtalk --conf $WORK/dingtalk.yaml"
"$BIN/src/cmd/dingtalk/dingtalk" --conf "$WORK/dingtalk.yaml" >"$WORK/dingtalk.log" 2>&1 &
DINGTALK_PID=$!
PIDS+=($DINGTALK_PID)

for _ in $(seq 1 300); do
  done_jobs=$(grep -c '"event":"complete"\|"event":"fail"' "$WORK/gateway.log" || true)
  [ "$done_jobs" -ge 2 ] && break
  kill -0 "$DINGTALK_PID" 2>/dev/null || break
  sleep 0.1
done

echo
echo "== notifications received by the DingTalk stand-in"
token_status=0
python3 - "$WORK/http.log" "$DINGTALK_PORT" <<'PY' || token_status=$?
import json, sys, urllib.request
# The stand-in numbers its tokens and, once it accepted the first message,
# refuses every token it had given out until then.
issued, revoked, accepted = 0, set(), 0
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["server"] == "dingtalk" and r["path"] == "/gettoken":
        issued += 1
        print("  (a new access token was fetched)")
    if r["server"] == "dingtalk" and r["path"].endswith("asyncsend_v2"):
        body = json.loads(r["body"])
        md = body["msg"]["markdown"]
        token = r["query"]["access_token"]
        refused = token in revoked
        print(f'  agent {body["agent_id"]} -> users {body["userid_list"]} with token {token}'
              + ("  (refused: the token was revoked; sent again below)" if refused else ""))
        print(f'    title: {md["title"]}')
        print(f'    text:  {md["text"]}')
        if not refused:
            accepted += 1
            if accepted == 1:
                revoked = {f"demo-access-token-{i}" for i in range(1, issued + 1)}
state = json.load(urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[2]}/standin/faults", timeout=10))
print(f'  tokens issued: {state["tokens"]}; messages refused for a revoked token and sent again '
      f'with a new one: {state["rejectedTokens"]}; messages accepted: {state["sends"] - state["rejectedTokens"]}')
sys.exit(0 if state["rejectedTokens"] >= 1 else 1)
PY
echo
echo "== job outcomes recorded by the gateway stand-in"
status=0
python3 - "$WORK/gateway.log" <<'PY' || status=$?
import json, sys
n = 0
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["event"] == "complete":
        n += 1
        print(f'  completed job {r["jobKey"]} with variables {r["variables"]}')
    elif r["event"] == "fail":
        print(f'  FAILED job {r["jobKey"]} (retries left {r["retries"]}): {r["errorMessage"]}')
sys.exit(0 if n == 2 else 1)
PY
[ "$token_status" = 0 ] || status=1

echo
echo "== metrics and health: http://127.0.0.1:$METRICS_PORT/metrics, /healthz, /readyz"
python3 - "$METRICS_PORT" <<'PY' || status=1
import sys, urllib.request, urllib.error
base = f"http://127.0.0.1:{sys.argv[1]}"
shown = ("zeebe_client_worker_job_activated_total", "zeebe_client_worker_job_handled_total",
         "dingtalk_dingtalk_answers_total", "dingtalk_job_duration_seconds_count", "dingtalk_jobs_in_flight")
text = urllib.request.urlopen(base + "/metrics", timeout=10).read().decode()
for line in text.splitlines():
    if line.startswith(shown):
        print("  " + line)
for path in ("/healthz", "/readyz"):
    try:
        code = urllib.request.urlopen(base + path, timeout=10).status
    except urllib.error.HTTPError as e:
        code = e.code
    print(f"  {path}: {code}")
PY

echo
echo "== previewing the first sample job: dingtalk render (nothing is sent)"
python3 - "$WORK/jobs.json" "$WORK/job1.json" <<'PY'
import json, sys
json.dump(json.load(open(sys.argv[1]))[0], open(sys.argv[2], "w"), ensure_ascii=False)
PY
render_status=0
"$BIN/src/cmd/dingtalk/dingtalk" render --conf "$WORK/dingtalk.yaml" --header "$WORK/job1.json" \
  >"$WORK/render.out" 2>"$WORK/render.log" || render_status=$?
sed 's/^/  /' "$WORK/render.out"
# 3: a text that parses as JavaScript failed while running and is sent as
# written (the sample title "设备告警: ..." is a label and a subtraction).
case "$render_status" in
  0 | 3) ;;
  *) echo "  render failed ($render_status):"; sed 's/^/  /' "$WORK/render.log"; status=1 ;;
esac

echo
echo "== checking the installation: dingtalk doctor"
"$BIN/src/cmd/dingtalk/dingtalk" doctor --conf "$WORK/dingtalk.yaml" --project "$PROJECT" 2>"$WORK/doctor.log" \
  | sed 's/^/  /' || status=1

echo
echo "== stopping dingtalk (SIGTERM) and everything else"
kill -TERM "$DINGTALK_PID"
wait "$DINGTALK_PID" || true
unset 'PIDS[${#PIDS[@]}-1]'
echo "-- service log:"
sed 's/^/  /' "$WORK/dingtalk.log"
exit "$status"
