#!/usr/bin/env python3
"""Counts the wineserver requests that the streaming thread made per period, from a Wine trace
(WINEDEBUG=+server, the server's own output) of one bench_stream run and that run's JSON.

    server_calls.py TRACE STREAM_JSON

Under Wine every wait, event operation, event creation and handle close is such a round trip;
on Windows each is a system call. The streaming thread is the one whose id bench_stream
recorded; its requests are divided by the writes of the run (the stream's and the 16 of the
drain), which makes its few requests of start and end negligible.
"""
import collections
import json
import re
import sys

# wineserver's event_op codes.
EVENT_OPS = {"0": "PulseEvent", "1": "SetEvent", "2": "ResetEvent"}
REQUEST = re.compile(r"^([0-9a-f]{4}): ([a-z_]+)\((.*)$")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[2]) as f:
        runs = json.load(f)["runs"]
    if len(runs) != 1 or "stream_thread_id" not in runs[0]:
        print("server_calls: the JSON must hold one run that names its streaming thread", file=sys.stderr)
        return 1
    run = runs[0]
    tid = format(run["stream_thread_id"], "04x")
    counts = collections.Counter()
    with open(sys.argv[1], errors="replace") as f:
        for line in f:
            m = REQUEST.match(line)
            # Requests only: their replies read "name() = ...".
            if not m or m.group(1) != tid or m.group(3).startswith(")"):
                continue
            name = m.group(2)
            if name == "event_op":
                op = re.search(r"op=(\d+)", m.group(3))
                name = EVENT_OPS.get(op.group(1) if op else "", "event_op")
            elif name == "select":
                name = "wait (select)"
            counts[name] += 1
    periods = run["writes"] + 16
    total = sum(counts.values())
    print(f"{run['mode']} F={run['frames']}: {periods} writes, thread {tid}, "
          f"{total} server requests, {total / periods:.2f} per period")
    for name, n in counts.most_common():
        if n / periods >= 0.01:
            print(f"  {name:24s} {n / periods:6.2f} per period")
    return 0


if __name__ == "__main__":
    sys.exit(main())
