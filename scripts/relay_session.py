#!/usr/bin/env python3
"""What `run-relay.sh` asks of its Wine session, through the Wine toolkit
(scripts/pasarel_wine.py), one answer a call:

    relay_session.py running                 # status 0 when the prefix's wineserver runs
    relay_session.py state NAME              # the service's state number, empty when not installed
    relay_session.py state-name [N]          # STOPPED ... PAUSED, "not installed" for none
    relay_session.py params KEY              # a key's values from the running session
    relay_session.py params KEY --file REG   # ... from the prefix's registry file

WINEPREFIX names the prefix. `params` prints "  NAME:      DATA" a line, "  (none)"
when there is none. The registry file is read when the Wine session is down:
asking `wine reg` then would boot a session, which starts the automatic service.
"""
import argparse
import os
import re
import sys

import pasarel_wine


def values_from_query(output):
    """(name, data) of each value in the output of `wine reg query KEY`."""
    return [(name, data) for name, _, data in pasarel_wine.reg_lines(output)]


def values_from_file(text, key):
    """(name, data) of each value of KEY (HKLM\\...) in a system.reg file:
    a section "[Path\\\\Of\\\\Key] TIME", then "\"NAME\"=\"DATA\"" lines, with
    backslashes and quotes escaped."""
    section = "[" + key.split("\\", 1)[1].replace("\\", "\\\\").lower() + "]"
    values, inside = [], False
    for line in text.split("\n"):
        if line.startswith("["):
            inside = line.lower().startswith(section)
        elif inside and line.startswith('"'):
            name = re.sub('"=.*', "", line[1:], count=1)
            data = re.sub('"$', "", re.sub('^[^"]*"="?', "", line[1:], count=1))
            data = data.replace("\\\\", "\\").replace('\\"', '"')
            values.append((name, data))
    return values


def show_params(key, registry_file):
    # Bytes as they are, whatever their encoding: one character each.
    if registry_file:
        with open(registry_file, "rb") as f:
            values = values_from_file(f.read().decode("latin-1"), key)
    else:
        _, out = pasarel_wine.wine("reg", "query", key)
        values = values_from_query(out)
    lines = ["  %-10s %s" % (name + ":", data) for name, data in values] or ["  (none)"]
    sys.stdout.buffer.write(("\n".join(lines) + "\n").encode("latin-1"))
    return 0


def show_state(name):
    state = pasarel_wine.service_state(name)
    print("" if state is None else state)
    return 0


def show_state_name(number):
    if not number:
        print("not installed")
    else:
        named = pasarel_wine.state_name(int(number))
        print(named if isinstance(named, str) else "state %s" % number)
    return 0


def main():
    ap = argparse.ArgumentParser()
    verbs = ap.add_subparsers(dest="verb", required=True)
    verbs.add_parser("running")
    verbs.add_parser("state").add_argument("name")
    verbs.add_parser("state-name").add_argument("number", nargs="?", default="")
    params = verbs.add_parser("params")
    params.add_argument("key")
    params.add_argument("--file", metavar="SYSTEM.REG")
    opts = ap.parse_args()
    if opts.verb == "running":
        return 0 if pasarel_wine.wineserver_pid(os.environ["WINEPREFIX"]) else 1
    if opts.verb == "state":
        return show_state(opts.name)
    if opts.verb == "state-name":
        return show_state_name(opts.number)
    return show_params(opts.key, opts.file)


if __name__ == "__main__":
    sys.exit(main())
