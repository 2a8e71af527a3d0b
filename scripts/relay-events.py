#!/usr/bin/env python3
"""Prints the events that the services reported into a Wine session's event
output (the events.log of scripts/run-relay.sh), one a line: type, id, text.

    relay-events.py LOG --since OFFSET   # the events written after byte OFFSET
    relay-events.py LOG --last N         # the latest N events

With --since, the exit status is 1 when any of those events is an error, so
that run-relay.sh can tell a start that failed a route from a clean one.
"""
import argparse
import sys

from pasarel_wine import EventLog


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("log")
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--since", type=int, metavar="OFFSET")
    group.add_argument("--last", type=int, metavar="N")
    opts = ap.parse_args()

    log = EventLog(opts.log, offset=opts.since or 0)
    events = log.events()
    if opts.last is not None:
        events = events[-opts.last :] if opts.last > 0 else []
    for kind, ident, text in events:
        print("  %-11s %d  %s" % (kind, ident, text if text is not None else ""))
    if not events:
        print("  (none)")
    if opts.since is not None and any(kind == "error" for kind, _, _ in events):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
