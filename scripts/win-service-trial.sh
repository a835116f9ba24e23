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
# APP strategy, once each. Prints one PASS or FAIL line; exit status 0 when it passed.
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
  [ -n "$statsdPid" ] && { kill "$statsdPid" 2>/dev/null; wait "$statsdPid" 2>/dev/null; echo "--- ovl-statsd" >>"$out"; grep -v " /_admin/messages" "$stats/stderr" >>"$out" 2>/dev/null; }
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
cp "$install"/OVLService.exe "$install"/ovlctl.exe "$install"/hwid.dll "$dir"/
db=$data/ZEL/3.0/tavrin_zel.db
linuxctl=${OVLCTL_LINUX:-$(dirname "$build")/build/bin/ovlctl}
ovlctl() { (cd "$dir" && timeout 60 wine ovlctl.exe "$@" 2>>"$out" | tr -d '\r'); }
sql() { sqlite3 "$db" "$1" 2>>"$out"; }
linuxstatsd=${OVL_STATSD_LINUX:-$(dirname "$build")/build/bin/ovl-statsd}
stats=$build/statsd-trial
statsdPid=""
# What the server received: "ID app_id=N msg_type=T [bare|not-deciphered] MESSAGE", one a line.
received() { timeout 30 "$linuxctl" statsd messages --port "$statsPort" --token-file "$stats/statsd.db.token" 2>>"$out"; }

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
          {"name": "LinuxApp", "id": 32, "start": true, "key": "L0123456789abcde"}],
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
timeout 60 wine sc start OVLService >>"$out" 2>&1 || fail "sc start OVLService failed"
waitFor RUNNING 30 || fail "the service did not reach RUNNING (state '$(state)')"
for ((i = 0; i < 120; i++)); do
  grep -q "Start OVLService done." "$log" 2>/dev/null && break
  sleep 0.25
done
grep -q "Start OVLService done." "$log" 2>/dev/null || fail "the service's log does not say it started"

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

# The class's AppID names the service: activation starts it through the service manager.
handle=$(ovlctl trace init TrialApp 2.5)
[[ "$handle" =~ ^[0-9]+$ ]] || fail "ovlctl trace init on the stopped service printed '$handle', not a handle"
[ "$(state)" = RUNNING ] || fail "activation did not start the service (state '$(state)')"

# Its first pass, a minute after that start, posts what the first run stored.
event31='^[0-9]* app_id=31 msg_type=3 \{.*"app_name":"TrialApp","app_version":"2\.5"'
event32='^[0-9]* app_id=32 msg_type=3 \{.*"app_name":"LinuxApp","app_version":"1\.0"'
action31='^[0-9]* app_id=31 msg_type=5 \{.*"actions":\[\{"key":"Open","count":"1","data":"file=a\.txt"'
if [ -n "$statsdPid" ]; then
  for ((i = 0; i < 360; i++)); do
    got=$(received)
    grep -Eq "$event31" <<<"$got" && grep -Eq "$action31" <<<"$got" &&
      { [ -z "$sent" ] || grep -Eq "$event32" <<<"$got"; } && break
    sleep 0.25
  done
fi
timeout 60 wine sc stop OVLService >>"$out" 2>&1 || fail "the second sc stop OVLService failed"
waitFor STOPPED 30 || fail "the service did not stop after activation (state '$(state)')"

# Once stopped it posts no more: what the server holds now is all it got.
if [ -n "$statsdPid" ]; then
  got=$(received)
  echo "--- received" >>"$out"; echo "$got" >>"$out"
  [ -n "$got" ] || fail "ovl-statsd's admin interface listed nothing"
  # How often a pattern came, and how many messages the server could not decipher, for the failures.
  came() { echo "(it came deciphered $(grep -Ec "$1" <<<"$got") times; $(grep -c ' not-deciphered ' <<<"$got") messages were not deciphered)"; }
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
  kill "$statsdPid" 2>/dev/null
  wait "$statsdPid" 2>/dev/null
  statsdPid=""
  statsd="; ovl-statsd on port $statsPort (server_url) received the COM reports${sent:+ and the loopback event}, deciphered, once each, and the machine description of Windows $name"
else
  statsd="; no Linux build at $linuxstatsd, so no upload"
fi

(cd "$dir" && timeout 60 wine OVLService.exe /UnregServer >>"$out" 2>&1) || fail "OVLService.exe /UnregServer ended with status $?"
[ -z "$(state)" ] || fail "after /UnregServer the service is still installed"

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
  "STOPPED with exit code 0; started by activation$statsd; removed$localserver)"
