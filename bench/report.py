#!/usr/bin/env python3
"""Turns the benchmark outputs of one or more architectures into one printed report and one
JSON document: the refill and silence fill against memcpy and memset, the buffer switch, the
platform's wake-up latency, the stream timing runs (with the device underruns from the simulated
DAC's log), and each goal with its verdict.

    report.py --out build/bench-results.json i686=build/i686 x86_64=build/x86_64

Each build folder holds bench-micro.json (Google Benchmark) and bench-stream.json
(bench_stream); a missing file leaves its part out.
"""
import argparse
import json
import os
import sys

FRAMES = [64, 128, 256, 512, 1024, 2048]
REFILL_LIMIT = 1.5      # refill at F = 1024, times memcpy of the same bytes
GAP_MEDIAN_LIMIT = 1.5  # gap median, times the wake-up median
GAP_P99_LIMIT = 2.0     # gap p99, times the wake-up p99
INTERVAL_DEV_MS = 1.0   # p99 of |switch interval - period|
CPU_PERCENT = {1024: 1.0, 64: 5.0}  # PCM 44100: F -> limit in % of a core
SWITCH_TIME_INFO_US = 30.0  # one bufferSwitchTimeInfo switch, the position request included
MISSED_FROM_FRAMES = 256    # no period missed from this buffer size on
STOP_PERIODS = 17.0     # the 16 periods of the drain plus one

# The position request and the platform calls it is made of: (key, label, benchmark).
POSITION_CALLS = [
    ("own_event", "position, own event", "BM_PositionOwnEvent"),
    ("reused_event", "position, reused event", "BM_PositionReusedEvent"),
    ("set_event", "SetEvent", "BM_SetEvent"),
    ("reset_event", "ResetEvent", "BM_ResetEvent"),
    ("wait_signalled", "wait, signalled", "BM_WaitSignalled"),
    ("create_close_event", "CreateEvent+CloseHandle", "BM_CreateCloseEvent"),
    ("qpc", "QueryPerformanceCounter", "BM_QueryPerformanceCounter"),
]


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def micro_figures(doc):
    """{benchmark name: {frames: ns per call}} from Google Benchmark's JSON."""
    out = {}
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    for b in (doc or {}).get("benchmarks", []):
        # With repetitions, the median of them; a single run as it is.
        if "error_occurred" in b or b.get("aggregate_name", "median") != "median":
            continue
        parts = b.get("run_name", b["name"]).split("/")
        name = parts[0]
        arg = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
        out.setdefault(name, {})[arg] = b["real_time"] * scale.get(b.get("time_unit", "ns"), 1.0)
    return out


def arch_results(folder):
    micro = micro_figures(load(os.path.join(folder, "bench-micro.json")))
    stream = load(os.path.join(folder, "bench-stream.json")) or {}
    device = load(os.path.join(folder, "bench-stream-device.json")) or {}
    res = {"refill": [], "silence": [], "buffer_switch_ns": {}, "position_ns": {}, "wakeup_us": stream.get("wakeup", []),
           "stream": stream.get("runs", []), "device_stream": device.get("runs", [])}

    def per_frame(name, f):
        v = micro.get(name, {}).get(f)
        return None if v is None else v / f

    def ratio(a, b):
        return None if a is None or not b else a / b

    for f in FRAMES:
        memcpy = per_frame("BM_Memcpy", f)
        row = {"frames": f, "memcpy_ns_per_frame": memcpy}
        for key, name in (("pcm", "BM_RefillPcm"), ("dsd", "BM_RefillDsd"), ("dsd_sse2", "BM_RefillDsdSse2")):
            v = per_frame(name, f)
            row[key + "_ns_per_frame"] = v
            row[key + "_ratio"] = ratio(v, memcpy)
        if memcpy is not None:
            res["refill"].append(row)
        memset = per_frame("BM_Memset", f)
        row = {"frames": f, "memset_ns_per_frame": memset}
        for key, name in (("pcm", "BM_SilencePcm"), ("dsd", "BM_SilenceDsd")):
            v = per_frame(name, f)
            row[key + "_ns_per_frame"] = v
            row[key + "_ratio"] = ratio(v, memset)
        if memset is not None:
            res["silence"].append(row)
    for key, name in (("plain", "BM_BufferSwitch"), ("time_info", "BM_BufferSwitchTimeInfo")):
        v = micro.get(name, {})
        if v:
            res["buffer_switch_ns"][key] = next(iter(v.values()))
    for key, _, name in POSITION_CALLS:
        v = micro.get(name, {})
        if v:
            res["position_ns"][key] = next(iter(v.values()))
    return res


def wakeup_for(res, period_ms):
    """The platform's wake-up figures measured at the same period as a stream run."""
    for w in res.get("wakeup_us") or []:
        if period_ms is not None and abs(w["period_ms"] - period_ms) < 1e-6:
            return w
    return None


def goals(arch, res):
    """(goal, figure text, met) for every goal that this architecture's figures can judge."""
    out = []
    for row in res["refill"]:
        if row["frames"] != 1024:
            continue
        for key, label in (("pcm", "PCM"), ("dsd", "DSD")):
            r = row.get(key + "_ratio")
            if r is not None:
                out.append((f"{arch} refill {label} F=1024 <= {REFILL_LIMIT}x memcpy", f"{r:.2f}x",
                            r <= REFILL_LIMIT))
    t = res["buffer_switch_ns"].get("time_info")
    if t is not None:
        out.append((f"{arch} bufferSwitchTimeInfo switch <= {SWITCH_TIME_INFO_US:g} us", f"{t / 1000:.1f} us",
                    t / 1000 <= SWITCH_TIME_INFO_US))
    for run in res["stream"]:
        tag = f"{arch} {run['mode']} F={run['frames']}"
        if "error" in run:
            out.append((f"{tag} stream runs", run["error"], False))
            continue
        wake = wakeup_for(res, run.get("period_ms"))
        gap = run.get("gap_us") or {}
        if wake and wake.get("median") and gap.get("count"):
            m = gap["median"] / wake["median"]
            p = gap["p99"] / wake["p99"]
            out.append((f"{tag} gap median <= {GAP_MEDIAN_LIMIT}x wake-up", f"{m:.2f}x", m <= GAP_MEDIAN_LIMIT))
            out.append((f"{tag} gap p99 <= {GAP_P99_LIMIT}x wake-up", f"{p:.2f}x", p <= GAP_P99_LIMIT))
        if run["frames"] >= MISSED_FROM_FRAMES:
            out.append((f"{tag} no period missed", str(run["missed_periods"]), run["missed_periods"] == 0))
        under = run.get("underruns")
        if under is not None:
            total = under + run.get("drain_underruns", 0)
            out.append((f"{tag} no device underrun (stream + drain)",
                        f"{under} + {run.get('drain_underruns', 0)}", total == 0))
        dev = run["interval_deviation_p99_ms"]
        out.append((f"{tag} switch interval p99 within {INTERVAL_DEV_MS} ms", f"{dev:.3f} ms",
                    dev <= INTERVAL_DEV_MS))
        limit = CPU_PERCENT.get(run["frames"])
        if run["mode"].startswith("PCM") and limit is not None and run.get("cpu_percent") is not None:
            c = run["cpu_percent"]
            out.append((f"{tag} thread CPU < {limit:g}% of a core", f"{c:.3f}%", c < limit))
        s = run["stop_periods"]
        out.append((f"{tag} stop <= {STOP_PERIODS:.0f} periods", f"{s:.1f}", s <= STOP_PERIODS))
    return out


def fmt(v, form=".3f"):
    return "-" if v is None else format(v, form)


def table(headers, rows):
    widths = [max(len(str(x)) for x in col) for col in zip(headers, *rows)]
    line = lambda cells: "  ".join(str(c).rjust(w) for c, w in zip(cells, widths))
    return "\n".join([line(headers), line(["-" * w for w in widths])] + [line(r) for r in rows])


def stream_table_rows(arch, res, key):
    """The rows of one architecture's stream runs (key: "stream" or "device_stream")."""
    rows = []
    for run in res.get(key, []):
        w = wakeup_for(res, run.get("period_ms")) or {}
        if "error" in run:
            rows.append([arch, run["mode"], run["frames"], fmt(run.get("period_ms"), ".2f"), run["error"]]
                        + [""] * 9)
            continue
        g = run["gap_us"]
        iv = run["interval_ms"]
        ratio = "-"
        if w.get("median") and g.get("count"):
            ratio = f"{g['median'] / w['median']:.2f}/{g['p99'] / w['p99']:.2f}"
        late = run.get("device_late_us") or {}
        pos = run.get("position_to_callback_us") or {}
        rows.append([arch, run["mode"], run["frames"], fmt(run["period_ms"], ".2f"),
                     f"{fmt(g['median'], '.1f')}/{fmt(g['p99'], '.1f')}/{fmt(g['max'], '.0f')}", ratio,
                     f"{fmt(late.get('median'), '.0f')}/{fmt(late.get('p99'), '.0f')}",
                     f"{fmt(pos.get('median'), '.0f')}/{fmt(pos.get('p99'), '.0f')}",
                     f"{fmt(iv['median'], '.3f')}/{fmt(iv['p99'], '.3f')}/{fmt(iv['max'], '.2f')}",
                     fmt(run["interval_deviation_p99_ms"], ".3f"), run["missed_periods"],
                     f"{run.get('underruns', '-')} ({run.get('drain_underruns', '-')})",
                     fmt(run.get("cpu_percent"), ".3f"),
                     f"{fmt(run['stop_ms'], '.0f')} ({fmt(run['stop_periods'], '.1f')})"])
    return rows


def print_report(results, goal_rows):
    out = []
    rows = []
    for arch, res in results.items():
        for r in res["refill"]:
            rows.append([arch, r["frames"], fmt(r["memcpy_ns_per_frame"]),
                         f"{fmt(r['pcm_ns_per_frame'])} ({fmt(r['pcm_ratio'], '.2f')}x)",
                         f"{fmt(r['dsd_ns_per_frame'])} ({fmt(r['dsd_ratio'], '.2f')}x)",
                         f"{fmt(r['dsd_sse2_ns_per_frame'])} ({fmt(r['dsd_sse2_ratio'], '.2f')}x)"])
    if rows:
        out.append("Refill of one slot, ns per frame (ratio to memcpy of the same bytes)")
        out.append(table(["arch", "F", "memcpy", "PCM", "DSD", "DSD, SSE2 only"], rows))
    rows = []
    for arch, res in results.items():
        for r in res["silence"]:
            rows.append([arch, r["frames"], fmt(r["memset_ns_per_frame"]),
                         f"{fmt(r['pcm_ns_per_frame'])} ({fmt(r['pcm_ratio'], '.2f')}x)",
                         f"{fmt(r['dsd_ns_per_frame'])} ({fmt(r['dsd_ratio'], '.2f')}x)"])
    if rows:
        out.append("\nSilence fill, ns per frame (ratio to memset)")
        out.append(table(["arch", "F", "memset", "PCM 0", "DSD 0xAAAAAAAA"], rows))
    rows = [[arch, fmt(res["buffer_switch_ns"].get("plain"), ".0f"),
             fmt(res["buffer_switch_ns"].get("time_info"), ".0f")]
            for arch, res in results.items() if res["buffer_switch_ns"]]
    if rows:
        out.append("\ndoBufferSwitch with a host that returns at once, ns per call")
        out.append(table(["arch", "bufferSwitch", "bufferSwitchTimeInfo + position"], rows))
    rows = [[arch] + [fmt(res["position_ns"].get(key), ".0f") for key, _, _ in POSITION_CALLS]
            for arch, res in results.items() if res["position_ns"]]
    if rows:
        out.append("\nThe position request to a running pin beside the platform calls it is made of, ns per call")
        out.append(table(["arch"] + [label for _, label, _ in POSITION_CALLS], rows))
    rows = []
    for arch, res in results.items():
        for w in sorted(res.get("wakeup_us") or [], key=lambda w: w["period_ms"]):
            rows.append([arch, fmt(w["period_ms"], ".2f"), fmt(w["median"], ".1f"), fmt(w["p99"], ".1f"),
                         fmt(w["max"], ".0f"), w["count"]])
    if rows:
        out.append("\nPlatform: wake-up of a thread waiting on 16 events when another sets one, every period, us")
        out.append(table(["arch", "period ms", "median", "p99", "max", "samples"], rows))
    stream_rows = lambda key: [row for arch, res in results.items() for row in stream_table_rows(arch, res, key)]
    rows = stream_rows("stream")
    if rows:
        out.append("\nStream against the simulated DAC's real-time clock (gap: completion to next submission)")
        out.append(table(["arch", "mode", "F", "period ms", "gap us med/p99/max", "gap/wake med/p99",
                          "DAC late us med/p99", "position->callback us med/p99",
                          "switch interval ms med/p99/max", "dev p99 ms", "missed", "underruns (drain)", "CPU %",
                          "stop ms (periods)"], rows))
    rows = stream_rows("device_stream")
    if rows:
        out.append("\nThe same through the shipped DLL, Wine's I/O manager and the kernel-mode simulated DAC "
                   "(its clock and log; no DAC lateness or position figures there)")
        out.append(table(["arch", "mode", "F", "period ms", "gap us med/p99/max", "gap/wake med/p99",
                          "DAC late us med/p99", "position->callback us med/p99",
                          "switch interval ms med/p99/max", "dev p99 ms", "missed", "underruns (drain)", "CPU %",
                          "stop ms (periods)"], rows))
    if goal_rows:
        out.append("\nGoals")
        out.append(table(["goal", "figure", "verdict"],
                         [[g, f, "met" if ok else "MISSED"] for g, f, ok in goal_rows]))
    print("\n".join(out))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", help="JSON file to write")
    ap.add_argument("builds", nargs="+", help="ARCH=FOLDER")
    args = ap.parse_args()
    results = {}
    for build in args.builds:
        arch, _, folder = build.partition("=")
        results[arch] = arch_results(folder)
    goal_rows = [g for arch, res in results.items() for g in goals(arch, res)]
    print_report(results, goal_rows)
    if args.out:
        context = (load(os.path.join(args.builds[0].partition("=")[2], "bench-micro.json")) or {}).get("context", {})
        doc = {"machine": {k: context.get(k) for k in ("host_name", "num_cpus", "mhz_per_cpu", "caches")},
               "archs": results,
               "goals": [{"goal": g, "figure": f, "met": ok} for g, f, ok in goal_rows]}
        with open(args.out, "w") as f:
            json.dump(doc, f, indent=2)
            f.write("\n")
        print(f"\nwritten: {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
