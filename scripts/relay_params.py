#!/usr/bin/env python3
"""Lists the values of one registry key of the Wine prefix, for
`run-relay.sh status`: "  NAME:      DATA" a line, "  (none)" when there is
none.

    relay_params.py KEY                    # from the running session (wine reg query)
    relay_params.py KEY --file SYSTEM.REG  # from the prefix's registry file

KEY begins with HKLM\\. The file is read when the Wine session is down: asking
`wine reg` then would boot a session, which starts the automatic service.
"""
import argparse
import re
import subprocess
import sys


def values_from_query(output):
    """(name, data) of each value in the output of `wine reg query KEY`:
    "    NAME    REG_TYPE    DATA" a line."""
    values = []
    for line in output.replace("\r", "").split("\n"):
        if line.startswith("    "):
            name = re.sub("    REG_.*", "", line[4:], count=1)
            data = re.sub("^.*    REG_[A-Z_]*    ?", "", line[4:], count=1)
            values.append((name, data))
    return values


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("key")
    ap.add_argument("--file", metavar="SYSTEM.REG")
    opts = ap.parse_args()
    # Bytes as they are, whatever their encoding: one character each.
    if opts.file:
        with open(opts.file, "rb") as f:
            values = values_from_file(f.read().decode("latin-1"), opts.key)
    else:
        out = subprocess.run(
            ["wine", "reg", "query", opts.key],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL,
        ).stdout
        values = values_from_query(out.decode("latin-1"))
    lines = ["  %-10s %s" % (name + ":", data) for name, data in values] or ["  (none)"]
    sys.stdout.buffer.write(("\n".join(lines) + "\n").encode("latin-1"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
