# Sourced by the scripts: the Wine settings that every run of our programs uses.
# WINEPREFIX is set by the caller (a temporary prefix for tests, the user's own
# prefix for the relay).
export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
# Skip the Mono and Gecko installers: none of our programs needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Creates a win32 prefix at $WINEPREFIX, copying the ready template $1 when it
# exists (2 s instead of the 10-15 s of a first boot) and making it otherwise.
pasarel_make_prefix() {
  local template=$1
  if [ -n "$template" ] && [ -f "$template/system.reg" ]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    cp -a "$template" "$WINEPREFIX"
  else
    wineboot -i </dev/null >/dev/null 2>&1
    wineserver -w
    if [ -n "$template" ]; then
      rm -rf "$template"; mkdir -p "$(dirname "$template")"; cp -a "$WINEPREFIX" "$template"
    fi
  fi
}

# Starts a persistent wineserver and boots services.exe with the event-log
# channels on, so that every event the services report lands in $1.
# services.exe keeps the stdio of the process that boots it for good, so this
# must happen before anything that reads our output through a pipe.
pasarel_boot_services() {
  local services_log=$1
  wineserver -k 2>/dev/null || true
  wineserver -p </dev/null >/dev/null 2>&1
  WINEDEBUG=-all,+pid,fixme+advapi,+eventlog wine cmd /c exit </dev/null >/dev/null 2>"$services_log"
}
