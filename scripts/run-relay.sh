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
# Running it again is safe: the routes are checked first (a route Quendar would refuse changes
# nothing), then the service is stopped, reinstalled with the routes given and started again,
# and the start is checked: the service runs, every route reported ready and its local port
# answers; otherwise this start's events are shown and the status is 1. Everything lives
# under $PASAREL_HOME (default ~/.pasarel); PASAREL_BUILD_DIR names an existing build to use.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
home=${PASAREL_HOME:-$HOME/.pasarel}
build=${PASAREL_BUILD_DIR:-$root/build}
export WINEPREFIX=${PASAREL_WINEPREFIX:-$home/wineprefix}
. "$root/scripts/wine-env.sh"
# Before any Wine command: a wineserver that one of them starts keeps this
# shell's open-file limit. The install below says so when the limit is too low.
pasarel_raise_open_files -q || true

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

# The state number of the service (1 stopped ... 4 running), empty when it is
# not installed.
service_state() {
  wine sc query "$svc" </dev/null 2>/dev/null | tr -d '\r' | awk '/STATE/ {print $3}'
}

# Stops the service and waits (15 s at most) until it has stopped. A service
# that is still starting (as an automatic one does when the services boot)
# refuses the stop: it is asked again once it runs.
stop_service() {
  [ -d "$WINEPREFIX" ] || return 0
  local state
  for _ in $(seq 75); do
    state=$(service_state)
    case "$state" in
      ''|1) return 0 ;;
      4|7) wine net stop "$svc" </dev/null >/dev/null 2>&1 || true ;;
    esac
    sleep 0.2
  done
}

stop_web() {
  if [ -f "$home/web.pid" ]; then
    kill "$(cat "$home/web.pid")" 2>/dev/null || true
    rm -f "$home/web.pid"
  fi
}

state_name() {
  case "$1" in
    1) echo STOPPED ;; 2) echo START_PENDING ;; 3) echo STOP_PENDING ;; 4) echo RUNNING ;;
    7) echo PAUSED ;; '') echo "not installed" ;; *) echo "state $1" ;;
  esac
}

# Prints the events in events.log: those written after byte $1 ("since N"), or
# the latest $1 ("last N"). With "since", ends with 1 when one is an error.
show_events() {
  if [ ! -f "$home/events.log" ]; then echo "  (no event log: $home/events.log)"; return 0; fi
  python3 "$root/scripts/relay-events.py" "$home/events.log" "--$1" "$2"
}

# Whether this prefix's wineserver runs. Asking the service anything without
# one would boot a short-lived session that starts the automatic service on
# its own. The server works in a folder named after the prefix's device and
# inode ("server-DEV-INODE", both in hex).
session_running() {
  local want p
  [ -d "$WINEPREFIX" ] || return 1
  want="server-$(stat -c %D "$WINEPREFIX")-$(printf %x "$(stat -c %i "$WINEPREFIX")")"
  for p in $(pgrep wineserver); do
    [ "$(basename "$(readlink "/proc/$p/cwd" 2>/dev/null)")" = "$want" ] && return 0
  done
  return 1
}

# The values of the service's Parameters key, "  NAME: DATA" a line: from the
# running session (wine reg query), else from the prefix's registry file.
show_parameters() {
  if [ "$1" = session ]; then
    wine reg query "$params_key" </dev/null 2>/dev/null | tr -d '\r' |
      awk '/^    / { sub(/^    /, ""); name = $0; sub(/    REG_.*/, "", name);
                     data = $0; sub(/^.*    REG_[A-Z_]*    ?/, "", data);
                     printf "  %-10s %s\n", name ":", data; n++ }
                 END { if (!n) print "  (none)" }'
  else
    awk -v key='[system\\\\currentcontrolset\\\\services\\\\pasarelsvc\\\\parameters]' '
      /^\[/ { inside = index(tolower($0), key) == 1; next }
      inside && /^"/ { line = $0; sub(/^"/, "", line)
                       name = line; sub(/"=.*/, "", name)
                       data = line; sub(/^[^"]*"="?/, "", data); sub(/"$/, "", data)
                       gsub(/\\\\/, "\\", data); gsub(/\\"/, "\"", data)
                       printf "  %-10s %s\n", name ":", data; n++ }
      END { if (!n) print "  (none)" }' "$WINEPREFIX/system.reg"
  fi
}

# "status": the service's state, its routes as the registry holds them and the
# latest events. Ends with 0 when it runs, 3 otherwise.
show_status() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "Pasarelsvc: not installed (no Wine prefix in $WINEPREFIX)"
    return 3
  fi
  local state="" from=file
  if session_running; then
    state=$(service_state); from=session
    say "Pasarelsvc: $(state_name "$state")"
  elif ! grep -qi '^\[System\\\\CurrentControlSet\\\\Services\\\\Pasarelsvc\]' "$WINEPREFIX/system.reg"; then
    say "Pasarelsvc: not installed"
    from=none
  else
    say "Pasarelsvc: not running (the Wine session is down; bash scripts/run-relay.sh starts it again)"
  fi
  if [ "$from" = file ] || [ -n "$state" ]; then
    say "Parameters ($params_key):"
    show_parameters "$from"
  fi
  say "Latest events ($home/events.log):"
  show_events last 10
  [ "$state" = 4 ] || return 3
}

# Checks one route's text as Quendar reads it (service/startup_text.cpp:
# ParseRouteText, then IsAddressText and ParseDottedQuad for the host) and
# prints what is wrong with it, nothing when it is good. Quendar refuses a
# text with fewer than three fields, a port that is not a number or lies
# outside 0..65535, and a host made only of digits and points that is not a
# dotted quad of numbers 0..255; any other host is a name that the service
# looks up itself. A value longer than 259 characters it ignores as absent.
# This check is stricter where Quendar would accept a route that cannot be
# meant: port 0 (a listener on a port of the system's choosing; no
# destination), signs or other characters glued to the numbers, and text after
# the third field (ignored by Quendar).
route_problem() {
  local text=$1 f n
  if [ ${#text} -gt 259 ]; then
    echo "longer than 259 characters (the service ignores such a value)"; return
  fi
  # Tabs separate fields as blanks do; any other control character is a mistake.
  if [[ ${text//$'\t'/ } == *[[:cntrl:]]* ]]; then
    echo "contains a line break or another control character"; return
  fi
  read -r -a f <<<"$text"
  if [ ${#f[@]} -ne 3 ]; then
    echo "needs three fields, LOCALPORT HOST PORT, separated by blanks; it has ${#f[@]}"; return
  fi
  for n in 0 2; do
    if ! [[ ${f[n]} =~ ^[0-9]+$ ]] || [ ${#f[n]} -gt 18 ] ||
       [ $((10#${f[n]})) -lt 1 ] || [ $((10#${f[n]})) -gt 65535 ]; then
      [ "$n" = 0 ] && echo "local port \"${f[0]}\" is not a number from 1 to 65535" ||
        echo "destination port \"${f[2]}\" is not a number from 1 to 65535"
      return
    fi
  done
  if [[ ${f[1]} =~ ^[0-9.]+$ ]]; then
    if ! [[ ${f[1]} =~ ^([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})$ ]] ||
       [ $((10#${BASH_REMATCH[1]})) -gt 255 ] || [ $((10#${BASH_REMATCH[2]})) -gt 255 ] ||
       [ $((10#${BASH_REMATCH[3]})) -gt 255 ] || [ $((10#${BASH_REMATCH[4]})) -gt 255 ]; then
      echo "host \"${f[1]}\" is neither an address (four numbers 0-255 with points) nor a name"
      return
    fi
  fi
}

# Checks every route before anything is changed; prints each problem and ends
# the script with status 2 when there is one.
check_routes() {
  local i=0 bad=0 r problem port
  local -A first_of_port=()
  for r in "$@"; do
    problem=$(route_problem "$r")
    if [ -n "$problem" ]; then
      say "Route $i \"$r\" (argument $((i + 1))): $problem." >&2
      bad=1
    else
      read -r port _ <<<"$r"; port=$((10#$port))
      if [ -n "${first_of_port[$port]:-}" ]; then
        say "Route $i \"$r\" (argument $((i + 1))): local port $port is route ${first_of_port[$port]}'s too; the service could not listen on it twice." >&2
        bad=1
      else
        first_of_port[$port]=$i
      fi
    fi
    i=$((i + 1))
  done
  if [ "$bad" = 1 ]; then
    say "Nothing was changed. Each route is \"LOCALPORT HOST PORT\", e.g. \"9000 127.0.0.1 5432\"." >&2
    exit 2
  fi
}

# Connects to 127.0.0.1:$1 once, one second at most.
port_answers() {
  timeout 1 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' _ "$1" 2>/dev/null
}

case "${1:-}" in
  stop)
    stop_web
    if ! session_running; then
      say "Pasarelsvc is not running (its Wine session is down)."
      exit 0
    fi
    stop_service
    say "Pasarelsvc stopped (the Wine session stays up; 'wineserver -k' with WINEPREFIX=$WINEPREFIX ends it)."
    exit 0 ;;
  remove)
    # The tools need a session; one booted as the install does it keeps no
    # pipe of ours open.
    if [ -f "$WINEPREFIX/system.reg" ] && ! session_running; then
      pasarel_boot_services "$home/events.log"
    fi
    stop_service; stop_web
    if [ -x "$install_dir/Instalvo.exe" ] || [ -f "$install_dir/Instalvo.exe" ]; then
      run_tool "$install_dir/Instalvo.exe" "$svc" -r -y || true
      run_tool "$install_dir/Bitacor.exe" "$svc" -r -y || true
    fi
    WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
    say "Pasarelsvc removed and the Wine session ended. Delete $home to remove everything."
    exit 0 ;;
  status)
    show_status
    exit $? ;;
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
# Before anything changes: a route the service would refuse leaves the
# running installation as it is.
check_routes "${routes[@]}"

say "== Packages"
bash "$root/scripts/setup.sh"

say "== Build"
# Configured once; a build that is current costs a second.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
if ! out=$(cmake --build "$build" -j2 --target Quendar Mandora Instalvo Bitacor 2>&1); then
  printf '%s\n' "$out" | tail -n 30 >&2
  say "The build failed." >&2
  exit 1
fi
say "built $build/bin/{Quendar,Mandora,Instalvo,Bitacor}.exe"

say "== Wine session in $WINEPREFIX"
pasarel_raise_open_files || true
mkdir -p "$home" "$log_dir"
if session_running; then stop_service; fi
wineserver -k 2>/dev/null || true
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # The tests' ready prefix, when there is one, is the same fresh prefix.
  template=$(pasarel_template "$build")
  if [ -f "$template/system.reg" ]; then
    say "creating the Wine prefix from $template"
  else
    template=""
    say "creating the Wine prefix (about 15 s, once)"
  fi
  pasarel_make_prefix "$template"
fi
# A persistent server keeps the service running when no other Windows program
# does; services.exe is booted with the event-log channels on, so Quendar's
# events are readable in events.log.
pasarel_boot_services "$home/events.log"

say "== Install"
mkdir -p "$install_dir"
cp "$build"/bin/{Quendar,Mandora,Instalvo,Bitacor}.exe "$install_dir/"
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
# This start's events are the ones written from here on.
events_from=$(stat -c %s "$home/events.log" 2>/dev/null || echo 0)
wine net start "$svc" </dev/null | tr -d '\r' || true
state=""
for _ in $(seq 100); do
  state=$(service_state)
  [ "$state" = 4 ] || [ "$state" = 1 ] && break
  sleep 0.2
done

# The start is good when the service runs, reported no error (every route
# ready) and every route's local port answers within a few seconds.
say "== Checking the start"
problems=()
[ "$state" = 4 ] || problems+=("the service is $(state_name "$state"), not RUNNING")
if [ "$state" = 4 ]; then
  deadline=$((SECONDS + 5))
  for r in "${routes[@]}"; do
    read -r port _ <<<"$r"; port=$((10#$port))
    until port_answers "$port"; do
      if [ $SECONDS -ge $deadline ]; then
        problems+=("local port $port (route \"$r\") does not answer"); break
      fi
      sleep 0.2
    done
  done
fi
set +e
events=$(show_events since "$events_from")
events_status=$?
set -e
[ "$events_status" = 0 ] || problems+=("the service reported errors for this start")
if [ ${#problems[@]} -gt 0 ]; then
  {
    say "Pasarelsvc did not start as asked:"
    printf '  - %s\n' "${problems[@]}"
    say "Its events of this start ($home/events.log):"
    printf '%s\n' "$events"
    say "Correct the routes and run this again; 'bash scripts/run-relay.sh status' shows the state."
  } >&2
  exit 1
fi
say "Pasarelsvc is RUNNING and every route's local port answers. Its events of this start:"
printf '%s\n' "$events"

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
