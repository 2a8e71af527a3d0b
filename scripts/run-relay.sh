#!/usr/bin/env bash
# The relay in one command: sets up this Debian machine, builds the programs,
# installs Quendar as the Windows service "Pasarelsvc" in a Wine prefix of the
# user's, registers its event source, starts it and leaves it relaying.
#
#   bash scripts/run-relay.sh                       # default route: local port 8080 to a small
#                                                   # local web server on 127.0.0.1:8081
#   bash scripts/run-relay.sh "9000 127.0.0.1 22" "9001 localhost 80" ...
#                                                   # routes "LOCALPORT HOST PORT" (up to 40)
#   bash scripts/run-relay.sh --debug ...           # also write a trace file per connection
#   bash scripts/run-relay.sh stop | remove | status
#
# Running it again is safe: the service is stopped, reinstalled with the routes given and
# started again. Everything lives under $PASAREL_HOME (default ~/.pasarel).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
home=${PASAREL_HOME:-$HOME/.pasarel}
export WINEPREFIX=${PASAREL_WINEPREFIX:-$home/wineprefix}
. "$root/scripts/wine-env.sh"

svc=Pasarelsvc
params_key='HKLM\SYSTEM\CurrentControlSet\Services\Pasarelsvc\Parameters'
install_dir="$WINEPREFIX/drive_c/Pasarel"
log_dir="$home/logs"
web_dir="$home/www"
web_port=8081

say() { printf '%s\n' "$*"; }

# Runs one of our console tools, showing its output; Instalvo and Bitacor end
# with status 1 on success (0 and 3..8 otherwise).
run_tool() {
  local out status
  set +e
  out=$(wine "$@" </dev/null)
  status=$?
  set -e
  printf '%s\n' "${out//$'\r'/}"
  [ "$status" = 1 ]
}

# Asks the service to stop and waits (10 s at most) until it has stopped.
stop_service() {
  [ -d "$WINEPREFIX" ] || return 0
  wine net stop "$svc" </dev/null >/dev/null 2>&1 || true
  for _ in $(seq 100); do
    wine sc query "$svc" </dev/null 2>/dev/null | grep -q 'STATE *: [23] ' || break
    sleep 0.1
  done
}

stop_web() {
  if [ -f "$home/web.pid" ]; then
    kill "$(cat "$home/web.pid")" 2>/dev/null || true
    rm -f "$home/web.pid"
  fi
}

case "${1:-}" in
  stop)
    stop_service; stop_web
    say "Pasarelsvc stopped (the Wine session stays up; 'wineserver -k' with WINEPREFIX=$WINEPREFIX ends it)."
    exit 0 ;;
  remove)
    stop_service; stop_web
    if [ -x "$install_dir/Instalvo.exe" ] || [ -f "$install_dir/Instalvo.exe" ]; then
      run_tool "$install_dir/Instalvo.exe" "$svc" -r -y || true
      run_tool "$install_dir/Bitacor.exe" "$svc" -r -y || true
    fi
    WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
    say "Pasarelsvc removed and the Wine session ended. Delete $home to remove everything."
    exit 0 ;;
  status)
    wine sc query "$svc" </dev/null | tr -d '\r'
    exit 0 ;;
esac

debug=0
if [ "${1:-}" = "--debug" ]; then debug=1; shift; fi
routes=("$@")
default_route=0
if [ ${#routes[@]} -eq 0 ]; then
  routes=("8080 127.0.0.1 $web_port"); default_route=1
fi
if [ ${#routes[@]} -gt 40 ]; then
  say "At most 40 routes." >&2
  exit 2
fi

say "== Packages"
bash "$root/scripts/setup.sh"

say "== Build"
cmake -S "$root" -B "$root/build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build" -j2 --target Quendar Mandora Instalvo Bitacor >/dev/null
say "built $root/build/bin/{Quendar,Mandora,Instalvo,Bitacor}.exe"

say "== Wine session in $WINEPREFIX"
mkdir -p "$home" "$log_dir"
if [ -d "$WINEPREFIX" ]; then stop_service; fi
wineserver -k 2>/dev/null || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  say "creating the Wine prefix (about 15 s, once)"
  pasarel_make_prefix ""
fi
# A persistent server keeps the service running when no other Windows program
# does; services.exe is booted with the event-log channels on, so Quendar's
# events are readable in events.log.
pasarel_boot_services "$home/events.log"

say "== Install"
mkdir -p "$install_dir"
cp "$root"/build/bin/{Quendar,Mandora,Instalvo,Bitacor}.exe "$install_dir/"
quendar_win='C:\Pasarel\Quendar.exe'
log_dir_win=$(winepath -w "$log_dir")
# An earlier installation starts by itself when the services boot (it is an
# automatic service): stop it, then remove it; a deleted service disappears
# once it has stopped.
if wine sc query "$svc" </dev/null >/dev/null 2>&1; then
  stop_service
  wine "$install_dir/Instalvo.exe" "$svc" -r -y </dev/null >/dev/null 2>&1 || true
  for _ in $(seq 100); do wine sc query "$svc" </dev/null >/dev/null 2>&1 || break; sleep 0.1; done
fi

args=("$svc" -e "$quendar_win" -d "Pasarel TCP relay" -a
      -s "Relays TCP connections from local ports to their destinations"
      -p LogDir "$log_dir_win" -p Debug "$debug")
# The installer stores ten parameters at most: the first eight routes go with
# it, any further ones straight into the service's Parameters key.
i=0
for r in "${routes[@]}"; do
  [ $i -lt 8 ] && args+=(-p "Route $i" "$r")
  i=$((i + 1))
done
run_tool "$install_dir/Instalvo.exe" "${args[@]}" || { say "Installing the service failed." >&2; exit 1; }
i=0
for r in "${routes[@]}"; do
  [ $i -ge 8 ] && wine reg add "$params_key" /v "Route $i" /t REG_SZ /d "$r" /f </dev/null >/dev/null
  i=$((i + 1))
done
run_tool "$install_dir/Bitacor.exe" "$svc" -e "$quendar_win" || { say "Registering the event source failed." >&2; exit 1; }

if [ "$default_route" = 1 ]; then
  say "== Local web server on 127.0.0.1:$web_port (the default route's destination)"
  stop_web
  mkdir -p "$web_dir"
  printf '<html><body><h1>Hello through Pasarel</h1><p>This page was relayed by Quendar.</p></body></html>\n' > "$web_dir/index.html"
  setsid nohup python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$web_dir" \
    </dev/null >"$home/web.log" 2>&1 &
  echo $! > "$home/web.pid"
fi

say "== Start"
wine net start "$svc" </dev/null | tr -d '\r' || true
for _ in $(seq 100); do
  state=$(wine sc query "$svc" </dev/null 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $3}')
  [ "$state" = 4 ] || [ "$state" = 1 ] && break
  sleep 0.2
done
wine sc query "$svc" </dev/null | tr -d '\r' | grep -E 'SERVICE_NAME|STATE'

if [ "$default_route" = 1 ]; then
  for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:$web_port/ && break; sleep 0.1; done
  say "== Check: curl http://127.0.0.1:8080/"
  curl -s --max-time 10 http://127.0.0.1:8080/ || say "(no answer yet)"
fi

cat <<TXT

Pasarel is relaying:
$(i=0; for r in "${routes[@]}"; do echo "  Route $i: $r   (local port, destination host, destination port)"; i=$((i + 1)); done)

  Connection log : $log_dir/COyymmdd.LOG  (one file a day)
  Trace files    : $log_dir/RL*.log  (only with --debug)
  Event log      : $home/events.log  (Wine prints the service's events there)
  Wine prefix    : $WINEPREFIX
  Console        : WINEPREFIX=$WINEPREFIX wine $install_dir/Mandora.exe
  Stop           : bash scripts/run-relay.sh stop
  Stop and remove: bash scripts/run-relay.sh remove
TXT

if [ -t 0 ] && [ -t 1 ] && [ -z "${PASAREL_NO_CONSOLE:-}" ]; then
  say "Opening Mandora (key 4 leaves it; the service keeps running)..."
  sleep 1
  wine "$install_dir/Mandora.exe" || true
fi
