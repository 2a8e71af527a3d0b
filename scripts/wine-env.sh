# Sourced by the scripts: the Wine settings that every run of our programs uses.
# WINEPREFIX is set by the caller (a temporary prefix for tests, the user's own
# prefix for the relay).
# The prefix's architecture, PASAREL_WINEARCH: win32 (the default), or win64,
# where our 32-bit programs run under WOW64 as on every 64-bit Windows (file
# system redirection included). The tests run in both.
PASAREL_WINEARCH=${PASAREL_WINEARCH:-win32}
case "$PASAREL_WINEARCH" in
  win32|win64) ;;
  *) echo "pasarel: PASAREL_WINEARCH is win32 or win64, not \"$PASAREL_WINEARCH\"" >&2; return 2 ;;
esac
export PASAREL_WINEARCH
export WINEARCH=$PASAREL_WINEARCH
export WINEDEBUG=${WINEDEBUG:--all}
# Skip the Mono and Gecko installers: none of our programs needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="

# Open files the wineserver needs for Quendar's 600 simultaneous connections:
# it holds a Unix descriptor for every socket (two a connection) and three
# pipes for every thread (a relay thread a connection), about 3,000, besides
# Wine's own couple of hundred: 3,215 were open with 600 connections relayed.
PASAREL_OPEN_FILES_NEED=4096

# Raises this shell's open-file limit, soft to hard (and the hard limit to
# 65536 where it is lower and we may raise it, as root may). The wineserver
# keeps the soft limit of the shell that starts it, so every script calls this
# before its first Wine command of a prefix. Returns 1, with a message on
# stderr unless -q is given, when the hard limit stays below what 600
# connections need; the caller decides whether to go on.
pasarel_raise_open_files() {
  local hard
  hard=$(ulimit -Hn)
  if [ "$hard" != unlimited ] && [ "$hard" -lt 65536 ]; then
    ulimit -Hn 65536 2>/dev/null || true
    hard=$(ulimit -Hn)
  fi
  ulimit -Sn "$hard" 2>/dev/null || true
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$PASAREL_OPEN_FILES_NEED" ]; then
    [ "${1:-}" = -q ] || cat >&2 <<TXT
pasarel: the hard open-file limit is $hard, but Quendar's 600 simultaneous connections
  need $PASAREL_OPEN_FILES_NEED open files in the wineserver (two sockets and three thread pipes
  a connection, plus Wine's own): fewer connections will get through. Raise the hard
  limit, e.g. "* hard nofile 65536" in /etc/security/limits.conf, and log in again.
TXT
    return 1
  fi
  return 0
}

# The ready prefix of this architecture kept in the build folder $1: a copy
# takes 2 s, a first boot 10-15 s (win32) or 20-25 s (win64). Wine refuses to
# run a prefix of the other architecture, so each has its own.
pasarel_template() {
  case "$WINEARCH" in
    win32) printf '%s\n' "$1/wineprefix-template" ;;
    *) printf '%s\n' "$1/wineprefix-template-$WINEARCH" ;;
  esac
}

# Creates a $WINEARCH prefix at $WINEPREFIX, copying the ready template $1 when
# it exists and making it (and the template) otherwise.
pasarel_make_prefix() {
  local template=$1
  mkdir -p "$(dirname "$WINEPREFIX")"
  if [ -n "$template" ] && [ -f "$template/system.reg" ]; then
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
# must happen before anything that reads our output through a pipe. The
# server's own messages (a fatal error, a failed assertion) go to
# "$1.wineserver". Returns 1 when no persistent server could be started.
pasarel_boot_services() {
  local services_log=$1
  wineserver -k 2>/dev/null || true
  # -k waits about 10 s for the server to end, then kills it and returns at
  # once; while the dying server still holds the prefix, -p fails (status 2).
  wineserver -w 2>/dev/null || true
  # A failed -p must not go unnoticed: the first Windows process would start a
  # server of its own, which ends 1-2 s after the last ordinary process, and
  # with it the services (a test or a soak that pauses loses its session).
  if ! wineserver -p </dev/null >/dev/null 2>>"$services_log.wineserver"; then
    echo "pasarel: no persistent wineserver for $WINEPREFIX (another server still holds it)" >&2
    return 1
  fi
  WINEDEBUG=-all,+pid,fixme+advapi,+eventlog wine cmd /c exit </dev/null >/dev/null 2>"$services_log"
}
