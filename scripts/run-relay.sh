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

# What the Wine session says, through the Wine toolkit (scripts/relay_session.py).
session() {
  python3 "$root/scripts/relay_session.py" "$@" </dev/null 2>/dev/null
}

# The state number of the service (1 stopped ... 4 running), empty when it is
# not installed.
service_state() {
  session state "$svc"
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
  session state-name "$1"
}

# Prints the events in events.log: those written after byte $1 ("since N"), or
# the latest $1 ("last N"). With "since", ends with 1 when one is an error.
show_events() {
  if [ ! -f "$home/events.log" ]; then echo "  (no event log: $home/events.log)"; return 0; fi
  python3 "$root/scripts/relay-events.py" "$home/events.log" "--$1" "$2"
}

# Whether this prefix's wineserver runs. Asking the service anything without
# one would boot a short-lived session that starts the automatic service on
# its own.
session_running() {
  [ -d "$WINEPREFIX" ] && session running
}

# The values of the service's Parameters key, "  NAME: DATA" a line: from the
# running session ($1 session), else from the prefix's registry file.
show_parameters() {
  if [ "$1" = session ]; then
    session params "$params_key"
  else
    session params "$params_key" --file "$WINEPREFIX/system.reg"
  fi
}

# --- the verbs -----------------------------------------------------------------

# "status": the service's state, its routes as the registry holds them and the
# latest events. Ends with 0 when it runs, 3 otherwise.
status() {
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

# "stop": stops the service; the Wine session stays up.
stop() {
  stop_web
  if ! session_running; then
    say "Pasarelsvc is not running (its Wine session is down)."
    return 0
  fi
  stop_service
  say "Pasarelsvc stopped (the Wine session stays up; 'wineserver -k' with WINEPREFIX=$WINEPREFIX ends it)."
}

# "remove": stops and removes the service and its event source, and ends the
# Wine session.
remove() {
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
}

# The start (no verb): "[--debug] [ROUTE...]". Its steps hand these on.
debug=0           # the service's Debug value
routes=()         # the routes, "LOCALPORT HOST PORT" each
default_route=0   # 1: no route given, the local web server is the destination
events_from=0     # the size of events.log before this start: its events follow
state=""          # the service's state once the start has settled
packages_checked=0  # 1 once setup.sh has run

start() {
  read_start_arguments "$@"
  check_routes
  install_packages
  build_programs
  open_session
  install_service
  if [ "$default_route" = 1 ]; then start_web; fi
  start_service
  check_start
  show_relaying
  open_console
}

# --- the start's steps -----------------------------------------------------------

read_start_arguments() {
  if [ "${1:-}" = "--debug" ]; then debug=1; shift; fi
  routes=("$@")
  if [ ${#routes[@]} -eq 0 ]; then
    routes=("8080 127.0.0.1 $web_port"); default_route=1
  fi
}

# Before anything changes: a route the service would refuse leaves the
# running installation as it is. Each problem is printed and the status is 2.
check_routes() {
  # The check is a Python program: on a machine without Python yet, the
  # packages come first.
  command -v python3 >/dev/null || install_packages
  python3 "$root/scripts/route_check.py" "${routes[@]}" || exit $?
}

install_packages() {
  [ "$packages_checked" = 0 ] || return 0
  say "== Packages"
  bash "$root/scripts/setup.sh"
  packages_checked=1
}

build_programs() {
  say "== Build"
  # Configured once; a build that is current costs a second.
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
      -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  local out
  if ! out=$(cmake --build "$build" -j2 --target Quendar Mandora Instalvo Bitacor 2>&1); then
    printf '%s\n' "$out" | tail -n 30 >&2
    say "The build failed." >&2
    exit 1
  fi
  say "built $build/bin/{Quendar,Mandora,Instalvo,Bitacor}.exe"
}

# A fresh session on the user's prefix (made on the first run), with the
# services booted.
open_session() {
  say "== Wine session in $WINEPREFIX"
  pasarel_raise_open_files || true
  mkdir -p "$home" "$log_dir"
  if session_running; then stop_service; fi
  wineserver -k 2>/dev/null || true
  if [ ! -f "$WINEPREFIX/system.reg" ]; then make_prefix; fi
  # A persistent server keeps the service running when no other Windows program
  # does; services.exe is booted with the event-log channels on, so Quendar's
  # events are readable in events.log.
  pasarel_boot_services "$home/events.log"
}

make_prefix() {
  # The tests' ready prefix, when there is one, is the same fresh prefix.
  local template
  template=$(pasarel_template "$build")
  if [ -f "$template/system.reg" ]; then
    say "creating the Wine prefix from $template"
  else
    template=""
    say "creating the Wine prefix (about 15 s, once)"
  fi
  pasarel_make_prefix "$template"
}

# Copies the programs into the prefix and installs the service with the
# routes, in place of an earlier installation, and its event source.
install_service() {
  say "== Install"
  mkdir -p "$install_dir"
  cp "$build"/bin/{Quendar,Mandora,Instalvo,Bitacor}.exe "$install_dir/"
  local quendar_win='C:\Pasarel\Quendar.exe' log_dir_win i r
  log_dir_win=$(winepath -w "$log_dir")
  remove_earlier_service
  local args=("$svc" -e "$quendar_win" -d "Pasarel TCP relay" -a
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
}

# An earlier installation starts by itself when the services boot (it is an
# automatic service): stop it, then remove it; a deleted service disappears
# once it has stopped.
remove_earlier_service() {
  wine sc query "$svc" </dev/null >/dev/null 2>&1 || return 0
  stop_service
  wine "$install_dir/Instalvo.exe" "$svc" -r -y </dev/null >/dev/null 2>&1 || true
  for _ in $(seq 100); do wine sc query "$svc" </dev/null >/dev/null 2>&1 || break; sleep 0.1; done
}

start_web() {
  say "== Local web server on 127.0.0.1:$web_port (the default route's destination)"
  stop_web
  mkdir -p "$web_dir"
  printf '<html><body><h1>Hello through Pasarel</h1><p>This page was relayed by Quendar.</p></body></html>\n' > "$web_dir/index.html"
  setsid nohup python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$web_dir" \
    </dev/null >"$home/web.log" 2>&1 &
  echo $! > "$home/web.pid"
}

# Starts the service and waits (20 s at most) until it runs or has stopped.
start_service() {
  say "== Start"
  # This start's events are the ones written from here on.
  events_from=$(stat -c %s "$home/events.log" 2>/dev/null || echo 0)
  wine net start "$svc" </dev/null | tr -d '\r' || true
  for _ in $(seq 100); do
    state=$(service_state)
    [ "$state" = 4 ] || [ "$state" = 1 ] && break
    sleep 0.2
  done
}

# The start is good when the service runs, reported no error (every route
# ready) and every route's local port answers within a few seconds. Otherwise
# this start's events are shown and the status is 1.
check_start() {
  say "== Checking the start"
  local problems=() events
  if [ "$state" = 4 ]; then
    mapfile -t problems < <(unanswered_ports)
  else
    problems=("the service is $(state_name "$state"), not RUNNING")
  fi
  events=$(show_events since "$events_from") ||
    problems+=("the service reported errors for this start")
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
}

# Waits (five seconds in all) for each route's local port to answer; prints a
# line for each that does not.
unanswered_ports() {
  local deadline=$((SECONDS + 5)) r port
  for r in "${routes[@]}"; do
    read -r port _ <<<"$r"; port=$((10#$port))
    until port_answers "$port"; do
      if [ $SECONDS -ge $deadline ]; then
        echo "local port $port (route \"$r\") does not answer"; break
      fi
      sleep 0.2
    done
  done
}

# Connects to 127.0.0.1:$1 once, one second at most.
port_answers() {
  timeout 1 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1"' _ "$1" 2>/dev/null
}

show_relaying() {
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
}

# Mandora, when a person is at the terminal.
open_console() {
  if [ -t 0 ] && [ -t 1 ] && [ -z "${PASAREL_NO_CONSOLE:-}" ]; then
    say "Opening Mandora (key 4 leaves it; the service keeps running)..."
    sleep 1
    wine "$install_dir/Mandora.exe" || true
  fi
}

# The verb is the first argument; without one the arguments are the start's.
# The verb's status is the script's.
case "${1:-}" in
  status | stop | remove) "$1" ;;
  *) start "$@" ;;
esac
