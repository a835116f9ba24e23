#!/usr/bin/env bash
# win-service-trial.sh BUILD: the service's life under wine's service manager, in the wine prefix that
# scripts/test-windows.sh made: OVLService.exe /Service installs it, sc start runs it (RUNNING, its
# log says it started), ovlctl.exe trace init, event and action reach it through COM (the type
# library's marshaling), sc stop stops it (STOPPED, exit code 0, its log says the engine stopped) and
# the database, read with Linux's sqlite3, holds the reports once each (and those that the Linux build's
# ovlctl send wrote to the service's loopback port, which wine shares, when that build is there:
# OVLCTL_LINUX, by default build/bin/ovlctl beside BUILD); then a client's activation
# starts the stopped service again through the service manager. When the Linux build's ovl-statsd is
# there (OVL_STATSD_LINUX, by default build/bin/ovl-statsd beside BUILD), the service finds it through
# "server_url" in wine's registry: the machine description it posts at start names wine's Windows,
# and the run that activation started uploads the reports, deciphered with the keys of the server's
# APP strategy, once each. ovl-msgcenter.exe, registered with -RegServer, is started by the service's
# message-center bridge through activation and answers ovlctl.exe msgcenter through its admin pipe; a
# pushed POST strategy (period 0) reaches the service's client, which trusted the listener on the
# message center's answer for its port, and has the service upload at once (see msgcenterPush).
# ovlclient.dll exports its public calls alone, and a C program built against the install folder
# reports through it and is told whether its application is collected (Unknown before the APP
# strategy came, Collected after). Prints one PASS or FAIL line; exit status 0 when it passed.
set -uo pipefail
build=$(cd "$1" && pwd)
export WINEPREFIX=${WINEPREFIX:-$build/wine-prefix} WINEDEBUG=-all WINEARCH=win32 WINEDLLOVERRIDES="mscoree,mshtml="
install=$build/install
dir=$WINEPREFIX/drive_c/OVLService
data=$WINEPREFIX/drive_c/ProgramData/Tavrin
log=$data/ZEL/3.0/zel_log.txt
out=$build/test-service-trial.log
: >"$out"

fail() {
  echo "service trial: FAIL: $*"
  echo "FAIL: $*" >>"$out"
  [ -f "$log" ] && { echo "--- service log" >>"$out"; cat "$log" >>"$out"; }
  timeout 60 wine sc stop OVLService >/dev/null 2>&1
  [ -n "${statsdPid:-}" ] && { kill -CONT "$statsdPid" 2>/dev/null; kill "$statsdPid" 2>/dev/null; wait "$statsdPid" 2>/dev/null; echo "--- ovl-statsd" >>"$out"; grep -v " /_admin/messages" "$stats/stderr" >>"$out" 2>/dev/null; }
  timeout 60 wine "$dir/OVLService.exe" /UnregServer >/dev/null 2>&1
  wineserver -k 2>/dev/null
  exit 1
}

# sc's STATE line: "STATE : 4  RUNNING" gives RUNNING.
state() { timeout 30 wine sc query OVLService 2>>"$out" | tr -d '\r' | awk '/STATE/ {print $4}'; }
exitcode() { timeout 30 wine sc query OVLService 2>>"$out" | tr -d '\r' | awk '/WIN32_EXIT_CODE/ {print $3}'; }
waitFor() {  # waitFor STATE SECONDS
  local i
  for ((i = 0; i < $2 * 4; i++)); do
    [ "$(state)" = "$1" ] && return 0
    sleep 0.25
  done
  return 1
}

# The wine server and its service manager stay up for the whole trial: a new one would start the
# auto-start service on its own at boot, and a stopped service would seem to run again.
wineserver -p
rm -rf "$dir" "$data"
mkdir -p "$dir"
cp "$install"/OVLService.exe "$install"/ovlctl.exe "$install"/hwid.dll "$install"/ovl-msgcenter.exe "$dir"/
db=$data/ZEL/3.0/tavrin_zel.db

# ---- The client library: ovlclient.dll exports its public calls and nothing else, and a C program
# built against the install folder as an integrator builds one (its headers and import library,
# tests/install/c_client/report.c) reports for its application TrialC through it and asks whether
# TrialC is collected.
mingw=i686-w64-mingw32
cp "$install"/ovlclient.dll "$dir"/
exports=$("$mingw-objdump" -p "$install/ovlclient.dll" 2>>"$out" |
  awk '/^\[Ordinal\/Name Pointer\] Table/ {t = 1; next} t && /^\t\[/ {print $NF; next} t {exit}' | c++filt |
  sed 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/std::string/g' | sort)
wanted=$(grep -v '^#' "$(dirname "$0")/../tests/win/ovlclient-exports.txt" | sort)
[ "$exports" = "$wanted" ] ||
  fail "ovlclient.dll does not export exactly its public calls: $(diff <(echo "$wanted") <(echo "$exports") | grep '^[<>]' | head -5 | tr '\n' ' ')"
"$mingw-gcc" -Wall -Werror -I"$install/include" "$(dirname "$0")/../tests/install/c_client/report.c" \
  -L"$install/lib" -lovlclient -o "$dir/report.exe" >>"$out" 2>&1 || fail "the C program does not build against the install folder"
# The C++ example too, with the compiler's runtime inside it (a Windows machine has none; -static
# takes the import library only by its name).
"$mingw-g++-posix" -std=c++17 -Wall -Werror -static -I"$install/include" \
  "$(dirname "$0")/../tests/install/cmake_client/report.cpp" "$install/lib/libovlclient.dll.a" -o "$dir/report_cpp.exe" \
  >>"$out" 2>&1 || fail "the C++ program does not build against the install folder"
# report ARGS: its standard output, and its standard error in $build/report.err.
report() { (cd "$dir" && timeout 60 wine report.exe "$@" 2>"$build/report.err" | tr -d '\r'); }
# The server's answer about TrialC's reports: its event and its action and action count, deciphered.
event33='^[0-9]* app_id=33 msg_type=3 \{.*"app_name":"TrialC","app_version":"1\.0"'
action33='^[0-9]* app_id=33 msg_type=5 \{.*"actions":\[\{"key":"save","count":"1","data":"doc\.txt","timestamp":"[0-9]+"\},\{"key":"save","count":"5","data":"","timestamp":"[0-9]+"\}\]'
clientUploaded() { grep -Eq "$event33" <<<"$1" && grep -Eq "$action33" <<<"$1"; }
# ---- end of the client library's part
linuxctl=${OVLCTL_LINUX:-$(dirname "$build")/build/bin/ovlctl}
ovlctl() { (cd "$dir" && timeout 60 wine ovlctl.exe "$@" 2>>"$out" | tr -d '\r'); }
sql() { sqlite3 "$db" "$1" 2>>"$out"; }
linuxstatsd=${OVL_STATSD_LINUX:-$(dirname "$build")/build/bin/ovl-statsd}
stats=$build/statsd-trial
statsdPid=""
arrivedAt=""
mcNote=""
# What the server received: "ID app_id=N msg_type=T [bare|not-deciphered] MESSAGE", one a line.
received() { timeout 30 "$linuxctl" statsd messages --port "$statsPort" --token-file "$stats/statsd.db.token" 2>>"$out"; }

# --- ovlctl.exe's status, port, send, service and statsd groups ---
# ovlctl.exe with its standard error after its output, and its exit status.
ovlctlAll() { (cd "$dir" && timeout 60 wine ovlctl.exe "$@" 2>&1 | tr -d '\r'); }
# wine's table of TCP connections names no process (not even a program's under wine), so ovlctl.exe
# cannot tell who listens on a port: it refuses to send there unless told to trust an owner it
# cannot tell, and port refuses to name the port.
unknownOwner() {  # unknownOwner PORT TEXT STATUS: that refusal
  [ "$3" = 2 ] && grep -q "the owner of the listener on 127.0.0.1:$1 cannot be told" <<<"$2"
}
# The running service as ovlctl.exe sees it: status in both forms, service query, port, send (a
# registration and an event of SendApp).
winctlRunning() {  # winctlRunning PORT
  local port=$1 text json rc reply appid before i
  text=$(ovlctl status); rc=$?
  echo "--- ovlctl.exe status ($rc)" >>"$out"; echo "$text" >>"$out"
  [ "$rc" = 0 ] || fail "ovlctl.exe status ended with $rc while the service runs"
  grep -Eq '^Service: OVLService RUNNING, pid [0-9]+, since [0-9-]+ [0-9:]+$' <<<"$text" ||
    fail "ovlctl.exe status does not show the service running with its pid: $(head -1 <<<"$text")"
  grep -qx "Loopback port: 127.0.0.1:$port" <<<"$text" || fail "ovlctl.exe status does not show the loopback port $port"
  grep -Eq '^Database: .*tavrin_zel\.db$' <<<"$text" || fail "ovlctl.exe status does not show the database as there"
  grep -Eq '^  "TrialApp" version "2\.5": 1 events, 1 actions, ' <<<"$text" ||
    fail "ovlctl.exe status does not show TrialApp's event and action waiting"
  json=$(ovlctl status --json) || fail "ovlctl.exe status --json failed"
  python3 -c '
import json, sys
s = json.loads(sys.argv[1]); text = sys.argv[2]; port = int(sys.argv[3])
svc = s["service"]
assert svc["name"] == "OVLService" and svc["installed"] and svc["state"] == "RUNNING", svc
assert ", pid %d, " % svc["pid"] in text, "another pid than the text names"
assert s["local_server"] is None and s["loopback_port"] == port, (s["local_server"], s["loopback_port"])
assert s["database"]["exists"] and s["database"]["path"].endswith("tavrin_zel.db"), s["database"]
apps = [a for a in s["waiting"]["applications"] if a["name"] == "TrialApp"]
assert len(apps) == 1 and apps[0]["events"] == 1 and apps[0]["actions"] == 1, s["waiting"]
' "$json" "$text" "$port" 2>>"$out" || fail "ovlctl.exe status --json does not say what its text says (see the log)"

  text=$(ovlctl service query OVLService) || fail "ovlctl.exe service query OVLService failed"
  grep -qx "State: RUNNING" <<<"$text" && grep -qi '^ImagePath: .*OVLService\.exe' <<<"$text" ||
    fail "ovlctl.exe service query does not show the running service: $(tr '\n' ' ' <<<"$text")"
  text=$(ovlctlAll service query NoSuchService); rc=$?
  [ "$rc" = 1 ] && grep -qx "ovlctl service: service 'NoSuchService' is not installed (1060)" <<<"$text" ||
    fail "ovlctl.exe service query of a missing service gave $rc: $text"
  text=$(ovlctlAll service start OVLService); rc=$?
  [ "$rc" = 1 ] && grep -q "service 'OVLService' is already running (1056)" <<<"$text" ||
    fail "ovlctl.exe service start of the running service gave $rc: $text"

  text=$(ovlctlAll port); rc=$?
  unknownOwner "$port" "$text" "$rc" || fail "ovlctl.exe port gave $rc: $text"

  local register='{"msg_type":10,"appid":"x","log_type":0,"appname":"SendApp","appversion":"4.0"}'
  text=$(ovlctlAll send "$register"); rc=$?
  unknownOwner "$port" "$text" "$rc" || fail "ovlctl.exe send gave $rc: $text"
  reply=$(ovlctl send --trust-unknown-owner "$register")
  appid=$(sed -n 's/^ *"appid": "\(.*\)"$/\1/p' <<<"$reply")
  [ -n "$appid" ] || fail "ovlctl.exe send got no application id back: '$reply'"
  before=$(grep -c '^local client disconnected' "$log")
  ovlctl send --trust-unknown-owner "{\"msg_type\":11,\"appid\":\"$appid\",\"log_type\":3}" >>"$out" ||
    fail "ovlctl.exe send of an event failed"
  for ((i = 0; i < 120; i++)); do
    [ "$(grep -c '^local client disconnected' "$log")" -gt "$before" ] && break
    sleep 0.25
  done
}
# --- end of ovlctl.exe's groups ---

[[ "$(ovlctl --version)" =~ ^ovlctl\ [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "ovlctl.exe --version does not print its own version"
(cd "$dir" && timeout 60 wine OVLService.exe /Service >>"$out" 2>&1) || fail "OVLService.exe /Service ended with status $?"
[ "$(state)" = STOPPED ] || fail "after /Service the service is not installed and stopped (state '$(state)')"
# Both interfaces of the object have the automation marshaler as their proxy.
for iid in 4F8B2E9C-1D3A-4C5E-B7F6-8A9D0C1E2B34 788570C4-D3CD-4620-A075-7240871F7355; do
  timeout 30 wine reg query "HKCR\\Interface\\{$iid}\\ProxyStubClsid32" 2>>"$out" | tr -d '\r' |
    grep -q "{00020424-0000-0000-C000-000000000046}" || fail "the interface {$iid} has no marshaler registered"
done
rm -rf "$data"  # what an earlier installation, stopped by /Service, may have left

# The statistics server on a free loopback port, collecting both of the trial's applications under
# keys of their own; the service raises a shorter period to 60 s, so its first pass is a minute after
# its start.
if [ -x "$linuxstatsd" ] && [ -x "$linuxctl" ]; then
  rm -rf "$stats"
  mkdir -m 0700 "$stats"
  cat >"$stats/config.json" <<'JSON'
{"apps": [{"name": "TrialApp", "id": 31, "start": true, "key": "T0123456789abcde"},
          {"name": "LinuxApp", "id": 32, "start": true, "key": "L0123456789abcde"},
          {"name": "TrialC", "id": 33, "start": true, "key": "C0123456789abcde"},
          {"name": "OffApp", "id": 34, "start": false, "key": "O0123456789abcde"},
          {"name": "SendApp", "id": 35, "start": true, "key": "S0123456789abcde"}],
 "post": {"start": true, "period": 60}, "time_offset": 0}
JSON
  "$linuxstatsd" --listen 127.0.0.1:0 --port-file "$stats/port" --db "$stats/statsd.db" --admin \
    --token-file "$stats/statsd.db.token" --config "$stats/config.json" --exit-with-parent \
    >"$stats/stdout" 2>"$stats/stderr" &
  statsdPid=$!
  for ((i = 0; i < 120; i++)); do
    [ -s "$stats/port" ] && break
    kill -0 "$statsdPid" 2>/dev/null || fail "ovl-statsd ended at its start: $(head -1 "$stats/stderr")"
    sleep 0.25
  done
  statsPort=$(cat "$stats/port" 2>/dev/null)
  [[ "$statsPort" =~ ^[0-9]+$ ]] || fail "ovl-statsd wrote no port"
  timeout 30 wine reg add 'HKLM\SOFTWARE\Hollicore\ZEL\3.0' /v server_url /t REG_SZ \
    /d "http://127.0.0.1:$statsPort" /f >>"$out" 2>&1 || fail "wine reg add of server_url failed"
else
  # An earlier trial's server is gone: the service keeps its built-in one.
  timeout 30 wine reg delete 'HKLM\SOFTWARE\Hollicore\ZEL\3.0' /v server_url /f >>"$out" 2>&1
fi
# ---- the message-center service: registered on a free loopback port before the service's first start,
# whose bridge has it started through activation.
bxnlog=$data/BXN/2.0/bxn_ZEL_log.txt
mcPort=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
timeout 30 wine reg add 'HKLM\SOFTWARE\Hollicore\BXN\2.0' /v port /t REG_DWORD /d "$mcPort" /f >>"$out" 2>&1 ||
  fail "wine reg add of the message center's port failed"
(cd "$dir" && timeout 60 wine ovl-msgcenter.exe -RegServer >>"$out" 2>&1) || fail "ovl-msgcenter.exe -RegServer ended with status $?"
timeout 30 wine reg query 'HKCR\Interface\{B41F6E08-93C7-4A25-8D3E-61F0A7C9E2B4}\ProxyStubClsid32' 2>>"$out" | tr -d '\r' |
  grep -q "{00020420-0000-0000-C000-000000000046}" || fail "the message center's interface has no marshaler registered"
# Pushes a POST strategy of period 0 once the service's client is online; sets mcNote to what came of it,
# and pushedAt when it reached the client. Wine names no process in its TCP table (GetExtendedTcpTable
# answers pid 0), so the client trusts the listener on the message center's own word: its Port call
# names the port the client connected to, which the client's log says once.
pushedAt=""
msgcenterPush() {
  local i clients reached vouched="the message center itself answered for the listener on 127.0.0.1:$mcPort; trusted."
  for ((i = 0; i < 120; i++)); do
    clients=$(ovlctl msgcenter clients)
    grep -Eq ' ZEL .* online$' <<<"$clients" && break
    sleep 0.25
  done
  grep -Eq ' ZEL .* online$' <<<"$clients" ||
    fail "the service's client did not get online at ovl-msgcenter.exe ($(tail -2 "$bxnlog" 2>/dev/null | tr -d '\r' | tr '\n' ' '))"
  grep -qF "$vouched" "$bxnlog" 2>/dev/null ||
    fail "the service's client log does not say that the message center answered for its port: $(tail -2 "$bxnlog" 2>/dev/null | tr -d '\r' | tr '\n' ' ')"
  reached=$(ovlctl msgcenter push ZEL 105 "$(ovlctl cipher encrypt '{"msg_type": "102", "start": "true", "period": "0"}')")
  [ "$reached" = 1 ] || fail "ovlctl.exe msgcenter push printed '$reached', not the one client it reached"
  pushedAt=$(date +%s)
  mcNote="; the service's client, told no owner of the listener by wine, trusted it on ovl-msgcenter.exe's Port answer and got online; ovlctl.exe msgcenter push of a POST strategy reached it"
}
# ---- end of the message-center service's setup

# The server answers nothing until the C program has asked (kill -CONT below): until then the service
# has no APP strategy, and whether TrialC is collected is not known.
[ -n "$statsdPid" ] && kill -STOP "$statsdPid"
timeout 60 wine sc start OVLService >>"$out" 2>&1 || fail "sc start OVLService failed"
waitFor RUNNING 30 || fail "the service did not reach RUNNING (state '$(state)')"
for ((i = 0; i < 120; i++)); do
  grep -q "Start OVLService done." "$log" 2>/dev/null && break
  sleep 0.25
done
grep -q "Start OVLService done." "$log" 2>/dev/null || fail "the service's log does not say it started"
# The bridge's activation started ovl-msgcenter.exe; its admin pipe names its process.
mcPid=$(ovlctl msgcenter pid)
[[ "$mcPid" =~ ^[0-9]+$ ]] || fail "ovlctl.exe msgcenter pid printed '$mcPid' after the service's start"
! grep -q "Failed to create bxnservice instance" "$bxnlog" 2>/dev/null ||
  fail "the bridge's activation of ovl-msgcenter.exe failed: $(grep -a -m1 'Failed to create' "$bxnlog" | tr -d '\r')"

# ---- The C program through ovlclient.dll, before any APP strategy came; it says nothing on its own.
got=$(report TrialC 1.0 save doc.txt)
[[ "$got" =~ ^handle\ [0-9]+$'\n'collection\ Unknown$ ]] ||
  fail "the C program printed '$got' ($(head -c 300 "$build/report.err")), not its handle and collection Unknown"
[ ! -s "$build/report.err" ] || fail "ovlclient.dll wrote to standard error unasked: $(head -c 300 "$build/report.err")"
[ -n "$statsdPid" ] && kill -CONT "$statsdPid"
# ---- end of the client library's part

handle=$(ovlctl trace init TrialApp 2.5)
[[ "$handle" =~ ^[0-9]+$ ]] || fail "ovlctl trace init printed '$handle', not a handle"
ovlctl trace event "$handle" 3 >/dev/null || fail "ovlctl trace event failed"
ovlctl trace action "$handle" Open "file=a.txt" >/dev/null || fail "ovlctl trace action failed"

# A Linux program's reports to the port the service's log names.
sent=""
if [ -x "$linuxctl" ]; then
  port=$(tr -d '\r' <"$log" | sed -n 's/^Local Server listens on 127\.0\.0\.1:\([0-9]*\)\.$/\1/p' | tail -1)
  [ -n "$port" ] || fail "the service's log names no loopback port"
  reply=$(timeout 30 "$linuxctl" send --port "$port" \
    '{"msg_type":10,"appid":"x","log_type":0,"appname":"LinuxApp","appversion":"1.0"}' 2>>"$out")
  appid=$(sed -n 's/^ *"appid": "\(.*\)"$/\1/p' <<<"$reply")
  [ -n "$appid" ] || fail "the Linux ovlctl send got no application id back: '$reply'"
  timeout 30 "$linuxctl" send --port "$port" "{\"msg_type\":11,\"appid\":\"$appid\",\"log_type\":3}" >>"$out" 2>&1 ||
    fail "the Linux ovlctl send of an event failed"
  # An event has no reply: the service has taken it once its connection's end is in the log (a stop
  # before that closes the connection unread).
  for ((i = 0; i < 120; i++)); do
    [ "$(grep -c '^local client disconnected' "$log")" -ge 2 ] && break
    sleep 0.25
  done
  sent=yes
fi
port=$(tr -d '\r' <"$log" | sed -n 's/^Local Server listens on 127\.0\.0\.1:\([0-9]*\)\.$/\1/p' | tail -1)
[ -n "$port" ] || fail "the service's log names no loopback port"
winctlRunning "$port"

# Stopped seconds after its start, long before its first pass: the database still holds every report.
timeout 60 wine sc stop OVLService >>"$out" 2>&1 || fail "sc stop OVLService failed"
waitFor STOPPED 30 || fail "the service did not stop (state '$(state)')"
[ "$(exitcode)" = 0 ] || fail "the service stopped with exit code $(exitcode)"
grep -q "Stop OVLService done." "$log" || fail "the service's log does not say its engine stopped"
[ "$(grep -c 'Init Service.' "$log")" = 1 ] || fail "the service started more than once"

[ "$(sql 'pragma integrity_check')" = ok ] || fail "the database is not whole"
# TrialApp's start event and one action in the database, once each: storedOnce VERSION KEY DATA WHOSE
# ("the " or "the local server's ", for the failures).
storedOnce() {
  local table
  [ "$(sql "select count(*) from EventTbl where type = 3 and name = 'TrialApp' and version = '$1'")" = 1 ] ||
    fail "${4}event is not in EventTbl once"
  table=$(sql "select appId from AppInfoTbl where name = 'TrialApp' and version = '$1'")
  [ -n "$table" ] || fail "${4}application is not in AppInfoTbl"
  [ "$(sql "select count(*) from \"$table\" where key = '$2' and data = '$3'")" = 1 ] ||
    fail "${4}action is not in the application's table once"
}
storedOnce 2.5 Open file=a.txt "the "
if [ -n "$sent" ]; then
  [ "$(sql "select count(*) from EventTbl where type = 3 and name = 'LinuxApp' and version = '1.0'")" = 1 ] ||
    fail "the event the Linux ovlctl sent is not in EventTbl once"
  linux="; the Linux ovlctl send's event through the loopback port stored once"
else
  linux="; no Linux build at $linuxctl, so no loopback send"
fi
[ "$(sql "select count(*) from EventTbl where type = 3 and name = 'SendApp' and version = '4.0'")" = 1 ] ||
  fail "the event ovlctl.exe send sent is not in EventTbl once"

# The class's AppID names the service: activation starts it through the service manager.
handle=$(ovlctl trace init TrialApp 2.5)
[[ "$handle" =~ ^[0-9]+$ ]] || fail "ovlctl trace init on the stopped service printed '$handle', not a handle"
[ "$(state)" = RUNNING ] || fail "activation did not start the service (state '$(state)')"
startedAt=$(date +%s)
msgcenterPush

# Its first pass, a minute after that start, posts what the first run stored.
event31='^[0-9]* app_id=31 msg_type=3 \{.*"app_name":"TrialApp","app_version":"2\.5"'
event32='^[0-9]* app_id=32 msg_type=3 \{.*"app_name":"LinuxApp","app_version":"1\.0"'
event35='^[0-9]* app_id=35 msg_type=3 \{.*"app_name":"SendApp","app_version":"4\.0"'
action31='^[0-9]* app_id=31 msg_type=5 \{.*"actions":\[\{"key":"Open","count":"1","data":"file=a\.txt"'
if [ -n "$statsdPid" ]; then
  for ((i = 0; i < 360; i++)); do
    got=$(received)
    grep -Eq "$event31" <<<"$got" && grep -Eq "$action31" <<<"$got" &&
      { [ -z "$sent" ] || grep -Eq "$event32" <<<"$got"; } && grep -Eq "$event35" <<<"$got" && clientUploaded "$got" &&
      { arrivedAt=$(date +%s); break; }
    sleep 0.25
  done
fi
# ---- The strategy has come with the upload: TrialC is collected, OffApp (start false) and an
# application the strategy does not list are not.
if [ -n "$statsdPid" ]; then
  got=$(report --query TrialC OffApp Unlisted)
  [ "$got" = $'TrialC Collected\nOffApp NotCollected\nUnlisted NotCollected' ] ||
    fail "the C program's query after the APP strategy printed '$got' ($(head -c 300 "$build/report.err"))"
fi
# ---- end of the client library's part
stopped=$(ovlctl service stop OVLService) || fail "ovlctl.exe service stop OVLService failed: $stopped"
[ "$stopped" = $'State: STOPPED\nExitCode: 0' ] || fail "ovlctl.exe service stop printed '$stopped'"
waitFor STOPPED 30 || fail "the service did not stop after activation (state '$(state)')"
# The stopped service's process may take a moment to end; until then it is a process of the class's
# program that the service manager no longer names.
for ((i = 0; i < 40; i++)); do
  text=$(ovlctl status); rc=$?
  grep -qx "Local server: none running" <<<"$text" && break
  sleep 0.25
done
[ "$rc" = 1 ] && grep -qx "Service: OVLService STOPPED" <<<"$text" && grep -qx "Local server: none running" <<<"$text" ||
  fail "ovlctl.exe status of the stopped service gave $rc: $(head -2 <<<"$text" | tr '\n' ' ')"
text=$(ovlctlAll service stop OVLService); rc=$?
[ "$rc" = 1 ] && grep -q "service 'OVLService' is not running (1062)" <<<"$text" ||
  fail "ovlctl.exe service stop of the stopped service gave $rc: $text"

# Once stopped it posts no more: what the server holds now is all it got.
if [ -n "$statsdPid" ]; then
  got=$(received) || fail "ovlctl statsd messages failed"
  echo "--- received" >>"$out"; echo "$got" >>"$out"
  [ -n "$got" ] || fail "ovl-statsd's admin interface listed nothing"
  # How often a pattern came, and how many messages the server could not decipher, for the failures.
  came() { echo "(it came deciphered $(grep -Ec "$1" <<<"$got") times; $(grep -c ' not-deciphered ' <<<"$got") messages were not deciphered)"; }
  text=$(ovlctlAll statsd messages --port "$statsPort" --token-file "Z:$stats/statsd.db.token"); rc=$?
  unknownOwner "$statsPort" "$text" "$rc" || fail "ovlctl.exe statsd messages gave $rc: $text"
  [ "$(grep -Ec "$event35" <<<"$got")" = 1 ] ||
    fail "ovl-statsd did not receive the event ovlctl.exe sent to the loopback port once, deciphered under SendApp's key $(came "$event35")"
  [ "$(grep -Ec "$event31" <<<"$got")" = 1 ] ||
    fail "ovl-statsd did not receive the event sent through COM once, deciphered under TrialApp's key $(came "$event31")"
  [ "$(grep -Ec "$action31" <<<"$got")" = 1 ] ||
    fail "ovl-statsd did not receive the action sent through COM once, deciphered under TrialApp's key $(came "$action31")"
  if [ -n "$sent" ]; then
    [ "$(grep -Ec "$event32" <<<"$got")" = 1 ] ||
      fail "ovl-statsd did not receive the event sent to the loopback port once, deciphered under LinuxApp's key $(came "$event32")"
  fi
  # Counted where they stand, not by line: one message may carry the action twice.
  opens=$(grep -o '"key":"Open"' <<<"$got" | wc -l)
  [ "$opens" = 1 ] || fail "ovl-statsd received the action $opens times"
  [ "$(grep -Ec "$event33" <<<"$got")" = 1 ] ||
    fail "ovl-statsd did not receive the C program's event once, deciphered under TrialC's key $(came "$event33")"
  saves=$(grep -o '"key":"save"' <<<"$got" | wc -l)
  [ "$(grep -Ec "$action33" <<<"$got")" = 1 ] && [ "$saves" = 2 ] ||
    fail "ovl-statsd did not receive the C program's action and action count once, deciphered under TrialC's key $(came "$action33")"
  ! grep -q ' not-deciphered ' <<<"$got" || fail "ovl-statsd received a message it could not decipher"
  ! grep -v ' msg_type=7 ' <<<"$got" | grep -q ' bare ' || fail "ovl-statsd received a report without envelope"
  # The machine description carries wine's Windows: the version that "ver" names, by its name.
  ver=$(timeout 30 wine cmd /c ver 2>>"$out" | tr -d '\r' | sed -n 's/.* \([0-9]*\.[0-9]*\)\.[0-9]*$/\1/p')
  case $ver in
    5.0) name=2000 ;; 5.1) name=XP ;; 5.2) name=Server2003 ;; 6.0) name=Vista ;; 6.1) name=7 ;;
    6.2) name=8 ;; 6.3) name=8.1 ;; 10.0) name=10 ;; 10.*) name=$ver ;;
    *) fail "wine's ver names no version this trial knows: '$ver'" ;;
  esac
  machines=$(grep ' msg_type=7 ' <<<"$got")
  [ -n "$machines" ] || fail "ovl-statsd received no machine description"
  ! grep -vq "\"os\":\"Windows\",\"os_version\":\"$name\"," <<<"$machines" ||
    fail "the machine description does not say Windows $name, as wine's ver ($ver) does: $(head -1 <<<"$machines" | cut -c1-400)"
  # Texts of the system's calls end at their NUL, whatever length a call answers.
  ! grep -q '\\u0000' <<<"$machines" ||
    fail "the machine description carries a NUL in a text: $(grep -o '"[a-z_]*":"[^"]*\\u0000[^"]*"' <<<"$machines" | head -3 | tr '\n' ' ')"
  # A push that reached the client had the pass come at once, before the timer's first, a minute
  # after the start.
  if [ -n "$pushedAt" ]; then
    [ -n "$arrivedAt" ] && [ $((arrivedAt - startedAt)) -lt 60 ] ||
      fail "the reports did not come before the timer's pass after the pushed POST strategy"
    mcNote="$mcNote; the reports came $((arrivedAt - pushedAt)) s after it"
  fi
  kill "$statsdPid" 2>/dev/null
  wait "$statsdPid" 2>/dev/null
  statsdPid=""
  statsd="; ovl-statsd on port $statsPort (server_url) received the COM reports${sent:+ and the loopback event}, and ovlctl.exe send's event, deciphered, once each (ovlctl.exe statsd refused to send its token to a listener wine names no owner of), and the machine description of Windows $name"
else
  statsd="; no Linux build at $linuxstatsd, so no upload"
fi

started=$(ovlctl service start OVLService) && [ "$started" = "State: RUNNING" ] ||
  fail "ovlctl.exe service start OVLService printed '$started'"
[ "$(state)" = RUNNING ] || fail "after ovlctl.exe service start the service is not running (state '$(state)')"
stopped=$(ovlctl service stop OVLService) && [ "$stopped" = $'State: STOPPED\nExitCode: 0' ] ||
  fail "ovlctl.exe service stop OVLService after its start printed '$stopped'"
(cd "$dir" && timeout 60 wine OVLService.exe /UnregServer >>"$out" 2>&1) || fail "OVLService.exe /UnregServer ended with status $?"
(cd "$dir" && timeout 60 wine ovl-msgcenter.exe -UnregServer >>"$out" 2>&1) || fail "ovl-msgcenter.exe -UnregServer ended with status $?"
[ -z "$(state)" ] || fail "after /UnregServer the service is still installed"

# ---- Nothing registered now: the C program's connect fails, and the library says why on standard
# error only when OVL_CLIENT_LOG=stderr asks it to.
notreg="the service is not registered: as an administrator, OVLService.exe /Service installs it (or OVLService.exe /RegServerPerUser registers the plain local server for this user alone) (0x80040154)"
report TrialC 1.0 save doc.txt >/dev/null && fail "the C program reported with no service registered"
[ "$(tr -d '\r' <"$build/report.err")" = "connect: $notreg" ] ||
  fail "the C program's failed connect said '$(head -c 300 "$build/report.err")'"
OVL_CLIENT_LOG=stderr report TrialC 1.0 save doc.txt >/dev/null
[ "$(tr -d '\r' <"$build/report.err")" = "libovlclient: connect to ZEL.Ovalith.1 failed: $notreg"$'\n'"connect: $notreg" ] ||
  fail "with OVL_CLIENT_LOG=stderr the failed connect said '$(head -c 400 "$build/report.err")'"
# The C++ calls, and a text made in the DLL and freed by the program.
(cd "$dir" && timeout 60 wine report_cpp.exe TrialC 1.0 save doc.txt 2>"$build/report.err" >/dev/null) &&
  fail "the C++ program reported with no service registered"
[ "$(tr -d '\r' <"$build/report.err")" = "$notreg" ] ||
  fail "the C++ program's failed connect said '$(head -c 300 "$build/report.err")'"
client="; ovlclient.dll exports its public calls alone; the C program built against the install folder reported through it${statsPort:+ (uploaded once each)}, was told Unknown before the APP strategy${statsPort:+ and Collected, NotCollected after it}, and logs only when asked"
# ---- end of the client library's part
# ---- the plain local server of one user ----
# /RegServerPerUser registers the class without the service: an activation starts OVLService.exe
# -Embedding, which serves every client that comes within its idle time (5 s after the last one has
# gone) and then ends by itself through the stop routine, as on Linux. Wine's COM reads classes from
# the machine alone (HKCR does not show HKCU's), so when the class is not seen there the activation
# takes /RegServer's machine registration of the same plain local server.
localServers() {  # the pids of OVLService.exe processes of this wine prefix
  local p
  for p in /proc/[0-9]*; do
    { tr '\0' ' ' <"$p/cmdline"; } 2>/dev/null | grep -q 'OVLService\.exe' &&
      { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && echo "${p#/proc/}"
  done
}
localServerTrial() {
  local clsid='{A3E4C2D1-5B6F-4E8A-9D17-3C2B1F0E4A56}' machine="" gone="" inits stops h i t0
  (cd "$dir" && timeout 60 wine OVLService.exe /RegServerPerUser >>"$out" 2>&1) ||
    fail "OVLService.exe /RegServerPerUser ended with status $?"
  timeout 30 wine reg query "HKCU\\Software\\Classes\\CLSID\\$clsid\\LocalServer32" >/dev/null 2>>"$out" ||
    fail "/RegServerPerUser wrote no LocalServer32 of the class under HKCU"
  if ! timeout 30 wine reg query "HKCR\\CLSID\\$clsid" >/dev/null 2>&1; then
    (cd "$dir" && timeout 60 wine OVLService.exe /RegServer >>"$out" 2>&1) || fail "OVLService.exe /RegServer ended with status $?"
    machine=yes
  fi
  [ -z "$(localServers)" ] || fail "an OVLService.exe runs before any activation of the local server"
  inits=$(grep -c 'Init Service.' "$log")
  stops=$(grep -c 'Stop OVLService done.' "$log")
  # The first client holds its object for longer than the idle time between two calls; the second
  # comes within the idle time the first one left.
  local batchOut=$build/local-server-batch.out
  : >"$batchOut"
  {
    echo "init TrialApp 3.0"
    for ((i = 0; i < 120; i++)); do
      [ -s "$batchOut" ] && break  # the handle: init has been answered
      sleep 0.25
    done
    sleep 6
    echo 'event $ 3'
  } | (cd "$dir" && timeout 90 wine ovlctl.exe trace batch - >"$batchOut" 2>>"$out") ||
    fail "ovlctl trace batch through the local server (init, then event 6 s after its answer) ended with status $?"
  h=$(tr -d '\r' <"$batchOut")
  [[ "$h" =~ ^[0-9]+$ ]] || fail "ovlctl trace batch through the local server printed '$h', not a handle"
  ovlctl trace action "$h" Local "by=activation" >/dev/null || fail "ovlctl trace action through the local server failed"
  t0=$(date +%s)
  [ "$(grep -c 'Init Service.' "$log")" = $((inits + 1)) ] ||
    fail "the activations did not start one local server for both clients ($(( $(grep -c 'Init Service.' "$log") - inits )) started)"
  [ -n "$(localServers)" ] || [ $(( $(date +%s) - t0 )) -ge 5 ] || fail "the local server ended before its idle time"
  for ((i = 0; i < 120; i++)); do
    [ -z "$(localServers)" ] && [ "$(grep -c 'Stop OVLService done.' "$log")" -gt "$stops" ] && { gone=yes; break; }
    sleep 0.25
  done
  [ -n "$gone" ] || fail "the local server did not end by itself within 30 s of its last client (pids: $(localServers | tr '\n' ' '))"
  gone=$(( $(date +%s) - t0 ))
  [ "$(grep -c 'Stop OVLService done.' "$log")" = $((stops + 1)) ] || fail "the local server's log does not say its engine stopped once"
  [ "$(sql 'pragma integrity_check')" = ok ] || fail "the database is not whole after the local server's end"
  [ ! -e "$db-wal" ] || fail "the local server left its write-ahead log: the database was not checkpointed and closed"
  storedOnce 3.0 Local by=activation "the local server's "
  if [ -n "$machine" ]; then
    (cd "$dir" && timeout 60 wine OVLService.exe /UnregServer >>"$out" 2>&1) || fail "OVLService.exe /UnregServer ended with status $?"
  fi
  (cd "$dir" && timeout 60 wine OVLService.exe /UnregServerPerUser >>"$out" 2>&1) ||
    fail "OVLService.exe /UnregServerPerUser ended with status $?"
  ! timeout 30 wine reg query "HKCU\\Software\\Classes\\CLSID\\$clsid" >/dev/null 2>&1 ||
    fail "after /UnregServerPerUser the class is still under HKCU"
  localserver="; /RegServerPerUser: a plain local server${machine:+ (activated through /RegServer: the COM of wine reads no per-user classes)} kept by a client that held it past its idle time, served the next, ended by itself ${gone} s after the last, its reports stored once; /UnregServerPerUser"
}
localServerTrial
wineserver -k 2>/dev/null
echo "service trial: PASS (installed; RUNNING; ovlctl trace init, event, action through COM, stored once$linux;" \
  "ovlctl.exe status, service, port and send; STOPPED with exit code 0; started by activation$statsd;" \
  "ovl-msgcenter.exe started by the bridge's activation$mcNote; stopped, started and stopped by ovlctl.exe service;" \
  "removed$client$localserver)"
