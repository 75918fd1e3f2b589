"""Runs the benchmark suite and writes bench/results/{latest.json,
latest.png, summary.md}.

    python bench/run.py --mode quick|full [--only w1,w2,...] [--keep]

Workloads: w1 bulk append, w2 range queries, w3 small appends, w4 many
sub-tables, w5 append history, w6 overlap repair, w7 last_n latency,
mem peak memory, utilities (bench/bench_utilities.py), w9 the Python layer
against the engine calls it wraps, w10 wide batches, w11 beyond one process (Dask, Parquet
export and import; bench/scale.py).
"""

from __future__ import annotations

import argparse
import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
import report  # noqa: E402
from contenders import availability  # noqa: E402
from workloads import WORKLOADS, Context  # noqa: E402


def log(msg):
    print(msg, flush=True)


def run_utilities(quick: bool):
    """Rows of bench/bench_utilities.py, or one row saying why there are none."""
    try:
        import bench_utilities
    except Exception as e:
        return [{"workload": "8 array utilities", "case": "", "contender": "-",
                 "error": f"not available (import failed: {type(e).__name__}: {e})"}]
    try:
        rows = bench_utilities.run(quick)
    except Exception as e:
        return [{"workload": "8 array utilities", "case": "", "contender": "-",
                 "error": f"not available (run failed: {type(e).__name__}: {e})"}]
    out = []
    for r in rows:
        r = dict(r)
        r["source"] = "bench_utilities"
        r["workload"] = "8 " + str(r.get("workload", "utilities"))
        r.setdefault("case", "")
        out.append(r)
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--mode", choices=["quick", "full"], default="quick")
    ap.add_argument("--only", default="", help="comma-separated workload ids")
    ap.add_argument("--keep", action="store_true", help="keep the temp directory")
    ap.add_argument("--out", default=common.RESULTS_DIR)
    args = ap.parse_args(argv)
    only = {s.strip() for s in args.only.split(",") if s.strip()}

    started = time.perf_counter()
    info = common.machine_info(args.mode)
    avail = availability()
    usable = [n for n, why in avail.items() if why is None]
    log(f"vireo benchmarks, {args.mode} mode; temp dir {common.WORK_ROOT}")
    for n, why in avail.items():
        log(f"  contender {n:<15} {'ok' if why is None else why}")
    if "vireo" not in usable:
        log("vireo itself cannot be imported: nothing to measure")
        return 1
    shim = common.build_shim()
    if not shim:
        log("  no C compiler: fixtures are built with real syncs (slower), "
            "sync count of an append assumed")

    common.remove_dir(common.WORK_ROOT)
    os.makedirs(common.WORK_ROOT, exist_ok=True)
    ctx = Context(args.mode, usable, log)
    rows = []
    for name, unavailable in avail.items():
        if unavailable:
            rows.append({"workload": "contenders", "case": "", "contender": name,
                         "error": unavailable})
    timings = {}
    try:
        for wid, fn in WORKLOADS:
            if only and wid not in only:
                continue
            log(f"[{wid}] {fn.__name__} ...")
            t0 = time.perf_counter()
            try:
                rows += fn(ctx)
            except Exception as e:
                traceback.print_exc()
                rows.append({"workload": wid, "case": "", "contender": "-",
                             "error": f"workload failed: {type(e).__name__}: {e}"})
            timings[wid] = round(time.perf_counter() - t0, 1)
            log(f"[{wid}] done in {timings[wid]:.0f} s")
        if not only or "utilities" in only or "w8" in only:
            log("[w8] bench_utilities ...")
            t0 = time.perf_counter()
            rows += run_utilities(args.mode == "quick")
            timings["w8"] = round(time.perf_counter() - t0, 1)
            log(f"[w8] done in {timings['w8']:.0f} s")
    finally:
        if not args.keep:
            common.remove_dir(common.WORK_ROOT)

    rows = report.ordered(rows)
    report.add_ratios(rows)
    info["load_average_at_end"] = list(os.getloadavg())
    info["elapsed_s"] = round(time.perf_counter() - started, 1)
    info["workload_seconds"] = timings
    info["contenders"] = avail
    doc = {"machine": info, "results": rows, "targets": report.evaluate_targets(rows),
           "setup": ctx.setup, "notes": ctx.notes,
           "method": {
               "ratio": "contender median time / vireo median time, same workload and case",
               "alternation": "contenders run in rounds, order rotated every round",
               "memory": "fresh child process per measurement; VmHWM after resetting it "
                         "through /proc/self/clear_refs, minus VmRSS before the operation",
               "fixtures": "read fixtures are built once per run in a child process with "
                           "fsync/fdatasync disabled by a preload library (not timed), "
                           "followed by os.sync()",
               "cache": "reads run against a warm page cache",
           }}
    chart = report.write_all(doc, args.out)
    print()
    print(report.terminal_table(doc))
    print()
    log(f"wrote {os.path.join(args.out, 'latest.json')}"
        + (f", {os.path.join(args.out, 'latest.png')}" if chart else " (no chart)")
        + f", {os.path.join(args.out, 'summary.md')} in {info['elapsed_s']:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
