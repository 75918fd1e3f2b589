"""Ratios, targets and the three outputs: the terminal table, latest.json,
latest.png and summary.md."""

from __future__ import annotations

import json
import math
import os
from collections import OrderedDict

VIREO = "vireo"


def ordered(rows):
    """Rows by workload number (memory after 7), keeping their order within."""
    def rank(r):
        w = str(r.get("workload", ""))
        head = w.split(" ", 1)[0]
        if w == "contenders":
            return 0
        if w == "memory":
            return 7.5
        return float(head) if head.isdigit() else 99
    return sorted(rows, key=rank)


def add_ratios(rows):
    """ratio = contender median / vireo median in the same workload and case:
    vireo's speed relative to the contender (> 1: vireo is faster)."""
    groups = OrderedDict()
    for r in rows:
        groups.setdefault((r["workload"], r.get("case", "")), []).append(r)
    for group in groups.values():
        base = [r for r in group if r.get("contender", "").startswith(VIREO) and "median_s" in r]
        if not base:
            continue
        v = base[0]["median_s"]
        for r in group:
            if "median_s" in r and v > 0:
                if "ratio" in r and r.get("source") == "bench_utilities":
                    r["ratio_reported"] = r["ratio"]
                r["ratio"] = r["median_s"] / v


BACK_TO_BACK = "back to back"
PAUSED = "pauses"


def _rhythm(r):
    return r.get("rhythm", BACK_TO_BACK)


def _find(rows, workload, case_prefix, contender, rhythm=BACK_TO_BACK):
    for r in rows:
        if r["workload"] == workload and r.get("case", "").startswith(case_prefix) \
                and r.get("contender") == contender and _rhythm(r) == rhythm:
            return r
    return None


def _status(ok):
    return "met" if ok else "MISSED"


def evaluate_targets(rows):
    out = []

    def ratio_target(name, workload, case_prefix, contender, goal, rhythm=BACK_TO_BACK,
                     p99=False):
        if not any(x["workload"] == workload for x in rows):
            return
        r = _find(rows, workload, case_prefix, contender, rhythm)
        v = _find(rows, workload, case_prefix, VIREO, rhythm)
        if p99:
            measured = (r["p99_s"] / v["p99_s"] if r and v and "p99_s" in r and "p99_s" in v
                        and v["p99_s"] > 0 else None)
        else:
            measured = r.get("ratio") if r else None
        if measured is None:
            out.append({"target": name, "goal": f">= {goal}x", "measured": None,
                        "status": "n/a (contender not measured)"})
            return
        out.append({"target": name, "goal": f">= {goal}x", "measured": round(measured, 3),
                    "status": _status(measured >= goal)})

    cases = [r.get("case", "") for r in rows if r["workload"] == "1 bulk append"]
    if cases:
        c = cases[0]
        ratio_target("bulk append vs raw file I/O", "1 bulk append", c, "raw-numpy", 0.7)
        ratio_target("bulk append vs ArcticDB", "1 bulk append", c, "arcticdb", 3)
        ratio_target("bulk append vs Parquet (snappy)", "1 bulk append", c, "parquet-snappy", 2)
        ratio_target("bulk append vs Parquet (uncompressed)", "1 bulk append", c,
                     "parquet-none", 2)
    # Range queries, in both rhythms: 10% and 100% at least 0.95x the raw read
    # (median and p99), 10% at least 3x and 100% at least 1.5x ArcticDB.
    w = "2 range query"
    for rhythm, label in ((BACK_TO_BACK, ""), (PAUSED, ", with pauses")):
        for pct, raw_goal, adb_goal in (("0.1%", 0.8, 3), ("10%", 0.95, 3),
                                         ("100%", 0.95, 1.5)):
            ratio_target(f"range query {pct} vs raw read{label}", w, pct, "raw-numpy",
                         raw_goal, rhythm)
            if pct != "0.1%":
                ratio_target(f"range query {pct} vs raw read, p99{label}", w, pct,
                             "raw-numpy", raw_goal, rhythm, p99=True)
            ratio_target(f"range query {pct} vs ArcticDB{label}", w, pct, "arcticdb",
                         adb_goal, rhythm)
            if rhythm == BACK_TO_BACK:
                ratio_target(f"range query {pct} vs Parquet (snappy)", w, pct,
                             "parquet-snappy", 2)
                ratio_target(f"range query {pct} vs Parquet (uncompressed)", w, pct,
                             "parquet-none", 2)
    small = _find(rows, "2 range query", "0.1%", VIREO)
    full = _find(rows, "2 range query", "100%", VIREO)
    if small and full and "median_s" in small and "median_s" in full:
        q = small["median_s"] / full["median_s"]
        out.append({"target": "sparse index: 0.1% query time / 100% query time",
                    "goal": "<= 0.05", "measured": round(q, 4),
                    "status": _status(q <= 0.05)})

    w = "3 small appends"
    v = _find(rows, w, "", VIREO)
    ref = _find(rows, w, "", "sync-reference")
    adb = _find(rows, w, "", "arcticdb")
    if v and ref and "median_s" in v and "median_s" in ref:
        q = v["median_s"] / ref["median_s"]
        out.append({"target": "small append median / cost of its syncs", "goal": "<= 2x",
                    "measured": round(q, 3), "status": _status(q <= 2)})
    if v and adb and "median_s" in v and "median_s" in adb:
        q = v["median_s"] / adb["median_s"]
        out.append({"target": "small append median / ArcticDB's", "goal": "< 1x",
                    "measured": round(q, 3), "status": _status(q < 1)})

    for r in rows:
        if r["workload"] == "memory" and r.get("contender") == VIREO and "memory_ratio" in r \
                and r["case"].startswith(("query", "last_n")):
            out.append({"target": "query peak memory / result size: " + r["case"].split(":")[0],
                        "goal": "<= 1.25x", "measured": round(r["memory_ratio"], 3),
                        "status": _status(r["memory_ratio"] <= 1.25)})

    w = "5 append history"
    for rhythm, label in ((BACK_TO_BACK, ""), (PAUSED, ", with pauses")):
        frag = next((r for r in rows if r["workload"] == w and r.get("contender") == VIREO
                     and "appends of" in r.get("case", "") and "median_s" in r
                     and _rhythm(r) == rhythm), None)
        single = next((r for r in rows if r["workload"] == w and r.get("contender") == VIREO
                       and "one batch" in r.get("case", "") and "median_s" in r
                       and _rhythm(r) == rhythm), None)
        if frag and single:
            q = frag["median_s"] / single["median_s"]
            out.append({"target": f"read after many small appends / after one batch{label}",
                        "goal": "<= 1.1x", "measured": round(q, 3),
                        "status": _status(q <= 1.1)})

    w = "6 overlap repair"
    for r in rows:
        if r["workload"] == w and r.get("contender") == VIREO and r.get("op") == "repair":
            a = next((x for x in rows if x["workload"] == w and x.get("contender") == VIREO
                      and x.get("op") == "append"
                      and x.get("subtable_rows") == r["subtable_rows"]), None)
            if a:
                q = r["median_s"] / a["median_s"]
                out.append({"target": f"overlap repair / append, {r['subtable_rows']:,}-row "
                                      "sub-table", "goal": "<= 3x", "measured": round(q, 3),
                            "status": _status(q <= 3)})

    # A live feed: at least 10x faster than raw files syncing once, and
    # within 20x of one durable append of the same bytes.
    w = "10 wide batches"
    feed = [x.get("case", "") for x in rows if x["workload"] == w
            and x.get("case", "").startswith("live feed")]
    if feed:
        ratio_target("live feed vs raw files, one syncfs", w, feed[0], "raw files, one syncfs",
                     10)
        ratio_target("live feed vs one durable append of its bytes", w, feed[0],
                     "one file, one fdatasync", 0.05)

    # Rows across many existing combinations at most 2x the same rows in
    # few, and a first ingest of new combinations at most 1.5x the same call
    # once they exist. Each note gives the same ratio for raw files in the
    # same layout, one syncfs a call: the floor that the file system sets.
    wide = sorted({x["case"] for x in rows if x["workload"] == w
                   and " rows across " in x.get("case", "")},
                  key=lambda c: int(c.split(" across ")[1].split()[0].replace(",", "")))
    pairs = []
    if len(wide) == 2:
        pairs.append((f"{wide[1].split(' existing')[0]} / across "
                      f"{wide[0].split(' across ')[1].split()[0]}",
                      wide[1], wide[0], VIREO, VIREO, "raw files, one syncfs",
                      "raw files, one syncfs", 2))
    ingest = next((x["case"] for x in rows if x["workload"] == w
                   and x.get("case", "").startswith("first ingest")), None)
    if ingest is not None:
        pairs.append(("first ingest of new combinations / the same call once they exist",
                      ingest, ingest, VIREO, "vireo (combinations exist)",
                      "raw files, one syncfs", "raw files, one syncfs (combinations exist)",
                      1.5))
    for name, case_a, case_b, va, vb, ra, rb, goal in pairs:
        a, b = _find(rows, w, case_a, va), _find(rows, w, case_b, vb)
        if not (a and b and a.get("median_s") and b.get("median_s")):
            continue
        q = a["median_s"] / b["median_s"]
        entry = {"target": f"wide batches: {name}", "goal": f"<= {goal}x",
                 "measured": round(q, 3), "status": _status(q <= goal)}
        fa, fb = _find(rows, w, case_a, ra), _find(rows, w, case_b, rb)
        if fa and fb and fa.get("median_s") and fb.get("median_s"):
            entry["note"] = f"raw files' own ratio {fa['median_s'] / fb['median_s']:.2f}x"
        out.append(entry)

    w = "9 python layer"
    for r in rows:
        if r["workload"] == w and r.get("contender") in ("layer write()", "layer read()") \
                and "ratio" in r:
            out.append({"target": f"python layer: {r['contender']} / the engine call",
                        "goal": "<= 1.3x", "measured": round(r["ratio"], 3),
                        "status": _status(r["ratio"] <= 1.3)})

    # Commits: a small append at least 2x faster than raw files syncing each
    # column file; a 1,000-row append to a large sub-table within 1.2x of the
    # same to a small one; a query of rows held in the log at most 2x the
    # same from the column files; opening with the log at its checkpoint
    # size at most 2x opening checkpointed; a reader's refresh() after a
    # small commit under a millisecond.
    w = "12 commits"
    for prefix, contender, goal, name in (
            ("small append", "raw files: append each column file, fdatasync each", 2,
             "small append vs raw files syncing each"),
            ("1,000-row append", None, 1 / 1.2, "1,000-row append, large / small sub-table"),
            ("query of rows held", "vireo, the same rows in the column files", 0.5,
             "query of log-held rows vs column files"),
            ("open with the table log", "vireo open, checkpointed", 0.5,
             "open with a full log vs checkpointed")):
        group = [x for x in rows if x["workload"] == w and x.get("case", "").startswith(prefix)
                 and "ratio" in x]
        r = group[-1] if contender is None and len(group) > 1 else \
            next((x for x in group if x.get("contender") == contender), None)
        if r is None:
            continue
        out.append({"target": f"commits: {name}", "goal": f">= {goal:.3g}x",
                    "measured": round(r["ratio"], 3), "status": _status(r["ratio"] >= goal)})
    r = next((x for x in rows if x["workload"] == w and x.get("contender") == "vireo refresh()"
              and "median_s" in x), None)
    if r is not None:
        ms = r["median_s"] * 1e3
        out.append({"target": "commits: refresh() after a small commit, median ms",
                    "goal": "< 1 ms", "measured": round(ms, 3), "status": _status(ms < 1)})

    # String values: writing and reading a str column at most 2x the same
    # rows with an int32 column.
    w = "14 string values"
    for r in rows:
        if r["workload"] == w and r.get("contender") == "vireo, an int32 column" \
                and "ratio" in r:
            what = r["case"].split(" ")[0]
            out.append({"target": f"string values: {what} a str column / an int32 column",
                        "goal": ">= 0.5x", "measured": round(r["ratio"], 3),
                        "status": _status(r["ratio"] >= 0.5)})

    w = "11 beyond one process"
    for prefix, contender, goal, name in (
            ("mean and max", "one process: table.read() + groupby", 1.5,
             "vireo.dask.read (2 workers) vs one process"),
            ("export", "pyarrow write_table (durable)", 0.5,
             "export vs pyarrow write_table"),
            ("import", "pyarrow.dataset scan", 0.7, "import vs pyarrow.dataset scan")):
        r = next((x for x in rows if x["workload"] == w and x.get("case", "").startswith(prefix)
                  and x.get("contender") == contender), None)
        if r is None:
            continue
        measured = round(r["ratio"], 3) if "ratio" in r else None
        out.append({"target": f"beyond one process: {name}", "goal": f">= {goal}x",
                    "measured": measured,
                    "status": _status(measured >= goal) if measured is not None
                    else "n/a (not measured)"})

    w = "7 last_n latency"
    lat = sorted((r for r in rows if r["workload"] == w and r.get("contender") == VIREO
                  and "median_s" in r and _rhythm(r) == BACK_TO_BACK),
                 key=lambda r: r["subtable_rows"])
    if len(lat) >= 2:
        q = lat[-1]["median_s"] / lat[0]["median_s"]
        q99 = lat[-1]["p99_s"] / lat[0]["p99_s"]
        out.append({"target": f"last_n median, {lat[-1]['subtable_rows']:,} rows / "
                              f"{lat[0]['subtable_rows']:,} rows", "goal": "<= 1.5x",
                    "measured": round(q, 3), "status": _status(q <= 1.5)})
        entry = {"target": f"last_n p99, {lat[-1]['subtable_rows']:,} rows / "
                           f"{lat[0]['subtable_rows']:,} rows", "goal": "<= 1.5x",
                 "measured": round(q99, 3), "status": _status(q99 <= 1.5)}
        raw = sorted((r for r in rows if r["workload"] == w and r.get("contender") == "raw-numpy"
                      and "p99_s" in r and _rhythm(r) == BACK_TO_BACK),
                     key=lambda r: r["subtable_rows"])
        if len(raw) >= 2:
            entry["note"] = (f"raw-numpy, same sizes: p99 ratio {raw[-1]['p99_s'] / raw[0]['p99_s']:.2f}"
                             f", median ratio {raw[-1]['median_s'] / raw[0]['median_s']:.2f}")
        out.append(entry)

    # Corrections, deletes and schema changes: an update at most 1.5x reading
    # and re-appending the rows after its window; a whole-combination delete,
    # add_column and drop_column at most 2x a small durable append (ratio =
    # reference / vireo).
    w = "13 update and delete"
    ratio_target("update of one day in a year of hourly rows vs read + re-append after it",
                 w, "one day", "read + re-append the rows after it", round(1 / 1.5, 3))
    ratio_target("delete of one combination vs a small durable append", w, "one combination",
                 "small durable append (1 row)", 0.5)
    for op in ("add_column", "drop_column"):
        for when in ("first change of the table", "later change"):
            rows12 = [r for r in rows if r["workload"] == w and r.get("case", "").startswith(op)
                      and r.get("case", "").endswith(when)]
            if rows12:
                ratio_target(f"{op} on 1,000 combinations ({when}) vs a small durable append",
                             w, rows12[0]["case"], "small durable append (1 row)", 0.5)

    # Compressed blocks: bytes at most Parquet zstd's; range queries at least
    # 0.5x the same table uncompressed from the page cache, 1.0x from a cold
    # cache, 3x Parquet zstd; bulk appends (the write) no slower than
    # uncompressed beyond noise (taken as 10%), and the checkpoint that seals
    # them (at close) no slower than the uncompressed write of the same rows.
    # Ratios: the contender's time / vireo's.
    w = "15 compressed blocks"
    for r in rows:
        if r["workload"] != w:
            continue
        case = r.get("case", "")
        if r.get("contender") == "vireo, after compact()" and "bytes_vs_parquet_zstd" in r:
            b = r["bytes_vs_parquet_zstd"]
            out.append({"target": f"compressed {case.split(' (')[0]} / Parquet zstd's",
                        "goal": "<= 1x", "measured": b, "status": _status(b <= 1)})
        elif case.startswith("range query") and "ratio" in r:
            label = case.rsplit("(", 1)[-1].rstrip(")")
            what = case.split(" of ")[0]
            goal = {"vireo, uncompressed": 0.5 if label == "page cache" else 1.0,
                    "parquet-zstd": 3.0}.get(r.get("contender"))
            if goal is not None:
                out.append({"target": f"compressed {what} vs {r['contender']} ({label})",
                            "goal": f">= {goal}x", "measured": round(r["ratio"], 3),
                            "status": _status(r["ratio"] >= goal)})
        elif case.startswith("bulk append") and case.endswith(": write") \
                and r.get("contender") == "vireo, uncompressed" and "ratio" in r:
            out.append({"target": "compressed bulk append (write) vs uncompressed",
                        "goal": ">= 0.9x", "measured": round(r["ratio"], 3),
                        "status": _status(r["ratio"] >= 0.9)})
        elif case.startswith("bulk append") and "checkpoint at close" in case \
                and r.get("contender") == "vireo, uncompressed write" and "ratio" in r:
            out.append({"target": "checkpoint sealing a bulk append vs the uncompressed write "
                                  "(keeps up at >= 1x)",
                        "goal": ">= 1.0x", "measured": round(r["ratio"], 3),
                        "status": _status(r["ratio"] >= 1.0)})
    return out


def fmt_time(s):
    if s is None or (isinstance(s, float) and math.isnan(s)):
        return "-"
    if s < 1e-3:
        return f"{s * 1e6:.0f} us"
    if s < 1:
        return f"{s * 1e3:.2f} ms"
    return f"{s:.2f} s"


def fmt_bytes(b):
    for unit in ("B", "KB", "MB", "GB"):
        if abs(b) < 1000 or unit == "GB":
            return f"{b:.0f} {unit}" if unit == "B" else f"{b:.1f} {unit}"
        b /= 1000


def terminal_table(doc) -> str:
    lines = []
    info = doc["machine"]
    lines.append(f"vireo benchmarks ({info['mode']} mode, {info['date']})")
    lines.append(f"{info.get('cpu', '?')}, {info.get('cores')} cores, "
                 f"{info.get('memory_gib')} GiB, kernel {info.get('kernel')}, "
                 f"Python {info.get('python')}")
    lines.append("ratio = contender median / vireo median (vireo's speed relative to "
                 "the contender; > 1 means vireo is faster)")
    current = None
    for r in doc["results"]:
        key = (r["workload"], r.get("case", ""))
        if key != current:
            current = key
            lines.append("")
            lines.append(f"[{r['workload']}] {r.get('case', '')}")
        name = r.get("contender", "?")
        if "error" in r:
            lines.append(f"  {name:<16} {r['error'][:110]}")
        elif "memory_ratio" in r:
            lines.append(f"  {name:<16} peak {fmt_bytes(r['peak_bytes']):>10}  of "
                         f"{fmt_bytes(r['payload_bytes']):>10}  = {r['memory_ratio']:.2f}x")
        else:
            extra = ""
            if "throughput_MBps" in r:
                extra = f"  {r['throughput_MBps']:.0f} MB/s"
            if "wchar_bytes" in r:
                extra = (f"  write() {fmt_bytes(r['wchar_bytes'])}, to disk "
                         f"{fmt_bytes(r['write_bytes'])}")
            if r.get("note"):
                extra += f"  ({r['note']})"
            ratio = f"{r['ratio']:.2f}x" if "ratio" in r else "-"
            lines.append(f"  {name:<16} median {fmt_time(r.get('median_s')):>10}  "
                         f"p99 {fmt_time(r.get('p99_s')):>10}  n={r.get('repeats', '-'):<4} "
                         f"ratio {ratio:>8}{extra}")
    lines.append("")
    lines.append("Targets" + (" (stated for the full-mode sizes; quick mode is a smoke run)"
                              if info["mode"] == "quick" else ""))
    for t in doc["targets"]:
        lines.append(f"  {t['status']:<8} {t['target']:<62} goal {t['goal']:<8} "
                     f"measured {t['measured']}" + (f"  ({t['note']})" if t.get("note") else ""))
    for n in doc.get("notes", []):
        lines.append("note: " + n)
    return "\n".join(lines)


def write_json(doc, path):
    with open(path, "w") as f:
        json.dump(doc, f, indent=1, default=float)


def write_chart(doc, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    bars = [r for r in doc["results"] if "ratio" in r and r.get("contender") != VIREO
            and r.get("ratio", 0) > 0]
    if not bars:
        return False
    groups = OrderedDict()
    for r in bars:
        groups.setdefault((r["workload"], r.get("case", "")), []).append(r)
    contenders = list(OrderedDict.fromkeys(r["contender"] for r in bars))
    cmap = plt.get_cmap("tab10")
    color = {c: cmap(i % 10) for i, c in enumerate(contenders)}
    height = 0.8
    y, ticks, labels = 0.0, [], []
    rows_needed = sum(len(g) for g in groups.values()) + len(groups)
    fig, ax = plt.subplots(figsize=(12, max(4, 0.16 * rows_needed + 1.5)))
    for (workload, case), group in groups.items():
        top = y
        for r in group:
            ax.barh(y, r["ratio"], height=height, color=color[r["contender"]])
            ax.text(r["ratio"] * 1.04, y, f"{r['ratio']:.2f}x", va="center", fontsize=6)
            y += 1
        ticks.append((top + y - 1) / 2)
        label = f"{workload}{' (pauses)' if _rhythm(group[0]) == PAUSED else ''}: {case}"
        labels.append(label if len(label) <= 70 else label[:69] + "…")
        y += 0.8
    ax.set_yticks(ticks)
    ax.set_yticklabels(labels, fontsize=7)
    ax.set_ylim(y, -1)
    ax.set_xscale("log")
    ax.axvline(1.0, color="black", linewidth=0.8)
    ax.set_xlabel("contender median time / vireo median time   (> 1: vireo faster; log scale)")
    ax.set_title(f"vireo relative to each contender ({doc['machine']['mode']} mode, "
                 f"{doc['machine']['date'][:10]})")
    handles = [plt.Rectangle((0, 0), 1, 1, color=color[c]) for c in contenders]
    ax.legend(handles, contenders, fontsize=7, loc="upper right")
    ax.grid(axis="x", which="both", linewidth=0.3, alpha=0.5)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)
    return True


def _family(target_name):
    """(family, short label) of a target, to print related targets on one line."""
    name = target_name
    for prefix in ("bulk append vs ", "range query 0.1% vs ", "range query 10% vs ",
                   "range query 100% vs "):
        if name.startswith(prefix):
            return prefix[:-4], name[len(prefix):]
    if name.startswith("query peak memory / result size: "):
        return "query peak memory / result size", name.split(": ", 1)[1]
    if name.startswith("overlap repair / append, "):
        return "overlap repair / append", name.split(", ", 1)[1]
    if name.startswith("last_n "):
        return "last_n, largest / smallest sub-table", name.split(",", 1)[0][7:]
    if name.startswith("python layer: "):
        return "python layer / the engine call", name[len("python layer: "):].split(" /")[0]
    if name.startswith("beyond one process: "):
        return "beyond one process", name[len("beyond one process: "):]
    if name.startswith("small append median / "):
        return "small append median", name[len("small append median / "):]
    return name, ""


def write_summary(doc, path):
    res = doc["results"]
    peers = ["raw-numpy", "parquet-snappy", "parquet-none", "arcticdb"]
    m = doc["machine"]
    lines = [f"Measured with `make bench` ({m['mode']} mode, {m['date'][:10]}) on "
             f"{m.get('cpu', '?')}, {m.get('cores')} cores, {m.get('memory_gib')} GiB, "
             f"Linux {m.get('kernel')}, a shared and noisy machine: contenders alternate "
             "within each workload and the ratios come from one run (expect about ±20% "
             "between runs). Ratio = contender median time / vireo median time: above 1, "
             "vireo is faster. Details: `bench/README.md`.",
             "",
             "| workload | vireo | vs raw numpy | vs Parquet (snappy) | vs Parquet (none) "
             "| vs ArcticDB |",
             "|---|---|---|---|---|---|"]
    seen = OrderedDict()
    for r in res:
        if r.get("contender") == VIREO and "median_s" in r and \
                r.get("source") != "bench_utilities" and \
                r["workload"] not in ("9 python layer", "11 beyond one process"):
            seen[(r["workload"], r.get("case", ""))] = r
    for (w, case), v in seen.items():
        cells = []
        for p in peers:
            x = next((r for r in res if r["workload"] == w and r.get("case", "") == case
                      and r.get("contender") == p and "ratio" in r), None)
            cells.append(f"{x['ratio']:.2f}x" if x else "–")
        label = f"{w.split(' ', 1)[1] if w[:1].isdigit() else w}: {case}"
        lines.append(f"| {label} | {fmt_time(v['median_s'])} | " + " | ".join(cells) + " |")
    util = [r for r in res if r.get("source") == "bench_utilities" and "ratio" in r
            and not str(r.get("contender", "")).startswith(VIREO)]
    if util:
        lines += ["", "| array utility | vireo | alternative | ratio |", "|---|---|---|---|"]
        for r in util:
            v = next((x for x in res if x["workload"] == r["workload"]
                      and str(x.get("contender", "")).startswith(VIREO) and "median_s" in x),
                     None)
            lines.append(f"| {r['workload'].split(' ', 1)[1]} | "
                         f"{fmt_time(v['median_s']) if v else '-'} | {r['contender']} | "
                         f"{r['ratio']:.2f}x |")
    layer = [r for r in res if r["workload"] == "9 python layer" and "ratio" in r
             and r.get("contender") != VIREO]
    if layer:
        lines += ["", "| python layer | engine call | layer | layer / engine |",
                  "|---|---|---|---|"]
        for r in layer:
            v = next((x for x in res if x["workload"] == r["workload"]
                      and x.get("case") == r.get("case") and x.get("contender") == VIREO
                      and "median_s" in x), None)
            lines.append(f"| {r['case']}: {r['contender']} | "
                         f"{fmt_time(v['median_s']) if v else '-'} | "
                         f"{fmt_time(r['median_s'])} | {r['ratio']:.2f}x |")
    scale = [r for r in res if r["workload"] == "11 beyond one process" and "ratio" in r
             and not str(r.get("contender", "")).startswith(VIREO)]
    if scale:
        lines += ["", "| beyond one process | vireo | reference | time | reference / vireo |",
                  "|---|---|---|---|---|"]
        for r in scale:
            v = next((x for x in res if x["workload"] == r["workload"]
                      and x.get("case") == r.get("case")
                      and str(x.get("contender", "")).startswith(VIREO) and "median_s" in x),
                     None)
            lines.append(f"| {r['case']}: {v['contender'] if v else '-'} | "
                         f"{fmt_time(v['median_s']) if v else '-'} | {r['contender']} | "
                         f"{fmt_time(r['median_s'])} | {r['ratio']:.2f}x |")
    mem = [r for r in res if r["workload"] == "memory" and r.get("contender") == VIREO
           and "memory_ratio" in r]
    if mem:
        lines += ["", "| vireo peak memory (fresh process per measurement) | ratio |",
                  "|---|---|"]
        for r in mem:
            lines.append(f"| {r['case']} | {r['memory_ratio']:.2f}x |")
    families = OrderedDict()
    for t in doc["targets"]:
        fam, short = _family(t["target"])
        families.setdefault(fam, []).append((short, t))
    lines += ["", "| target | measured (goal) |", "|---|---|"]
    for fam, items in families.items():
        parts = []
        for short, t in items:
            mark = "" if t["status"] == "met" else " **missed**" \
                if t["status"] == "MISSED" else f" ({t['status']})"
            parts.append(f"{short + ' ' if short else ''}{t['measured']} ({t['goal']})"
                         f"{mark}")
        lines.append(f"| {fam} | " + "; ".join(parts) + " |")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_all(doc, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    write_json(doc, os.path.join(out_dir, "latest.json"))
    try:
        ok = write_chart(doc, os.path.join(out_dir, "latest.png"))
    except Exception as e:  # matplotlib missing or broken
        ok = False
        doc.setdefault("notes", []).append(f"chart not written: {type(e).__name__}: {e}")
    write_summary(doc, os.path.join(out_dir, "summary.md"))
    return ok
