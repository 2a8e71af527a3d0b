#!/usr/bin/env python3
"""Checks the routes given to scripts/run-relay.sh before it changes anything.

    route_check.py ROUTE...

Prints what is wrong with each route that Quendar would refuse or that
cannot be meant, and ends with status 2 when there is one; prints nothing and
ends with 0 when every route is good. tests/route_cases.tsv holds this check
to Quendar's own reading of a route value, case by case.
"""
import re
import sys

MAX_ROUTES = 40
# The longest route text passed on; the service's registry read ignores a longer value.
LONGEST = 259
# A port of more digits is no number here, however many of them are leading
# zeros.
MAX_DIGITS = 18
EXAMPLE = 'Nothing was changed. Each route is "LOCALPORT HOST PORT", e.g. "9000 127.0.0.1 5432".'


def is_control(c):
    """A control character as the C library's classes count one in a
    UTF-8 locale; a tab separates fields as a blank does."""
    return c != "\t" and (ord(c) < 0x20 or 0x7F <= ord(c) < 0xA0 or c in "\u2028\u2029")


def fields_of(text):
    """The fields of a route text: blanks and tabs separate them."""
    return [f for f in re.split("[ \t]+", text) if f]


def port_of(field):
    """The port a field gives, 1..65535, or None. Digits only: Quendar would
    read a sign, or stop at a character glued to the number, but neither can
    be meant, nor port 0 (a port of the system's choosing; no destination)."""
    if not re.fullmatch("[0-9]+", field) or len(field) > MAX_DIGITS:
        return None
    port = int(field)
    return port if 1 <= port <= 65535 else None


def is_dotted_quad(host):
    m = re.fullmatch(r"([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})", host)
    return m is not None and all(int(n) <= 255 for n in m.groups())


def route_problem(text):
    """What is wrong with one route text, None when it is good. Quendar reads
    three fields, LOCALPORT HOST PORT, and ignores text after them, which
    this check refuses; a host made only of digits and points must be a
    dotted quad, any other host is a name that the service looks up."""
    if len(text) > LONGEST:
        return "longer than %d characters (the service ignores such a value)" % LONGEST
    if any(is_control(c) for c in text):
        return "contains a line break or another control character"
    fields = fields_of(text)
    count = len(fields)
    if count != 3:
        return "needs three fields, LOCALPORT HOST PORT, separated by blanks; it has %d" % count
    local, host, destination = fields
    if port_of(local) is None:
        return 'local port "%s" is not a number from 1 to 65535' % local
    if port_of(destination) is None:
        return 'destination port "%s" is not a number from 1 to 65535' % destination
    if re.fullmatch("[0-9.]+", host) and not is_dotted_quad(host):
        return 'host "%s" is neither an address (four numbers 0-255 with points) nor a name' % host
    return None


def problems(routes):
    """One line for each route that is wrong, in order; a local port that an
    earlier good route has is wrong too, since the service could not listen
    on it twice."""
    if len(routes) > MAX_ROUTES:
        return ["At most %d routes." % MAX_ROUTES]
    lines, first_of_port = [], {}
    for i, text in enumerate(routes):
        problem = route_problem(text)
        if problem is None:
            port = port_of(fields_of(text)[0])
            if port in first_of_port:
                problem = (
                    "local port %d is route %d's too; the service could not listen on "
                    "it twice" % (port, first_of_port[port])
                )
            else:
                first_of_port[port] = i
        if problem is not None:
            lines.append('Route %d "%s" (argument %d): %s.' % (i, text, i + 1, problem))
    return lines + [EXAMPLE] if lines else []


def main(routes):
    # A route's bytes are shown as given, whatever the locale makes of them.
    sys.stderr.reconfigure(errors="surrogateescape")
    lines = problems(routes)
    for line in lines:
        print(line, file=sys.stderr)
    return 2 if lines else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
