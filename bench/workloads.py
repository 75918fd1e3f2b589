"""The workloads. Each takes the run context and returns result rows:
{workload, case, contender, median_s, p99_s, repeats, ...}; ratios and
targets are worked out by run.py."""

from __future__ import annotations

import ctypes
import os
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import fixtures
from common import (DATA_COLUMNS, QUERY_COLUMNS, STEP_NS, VALUE_COLUMNS, Frame, alternate,
                    fresh_dir, make_frame, median, percentile, proc_io, remove_dir,
                    row_bytes, run_child, ts_of_row)
from contenders import make

SYNC_REF = "sync-reference"
SYNC_REF_PARALLEL = "sync-ref-parallel"


class Context:
    def __init__(self, mode, contenders, log):
        self.mode = mode
        self.p = fixtures.SIZES[mode]
        self.contenders = contenders  # usable contender names
        self.log = log
        self.fixture_roots = {}  # kind -> {contender: root}
        self.notes = []  # free text for the report
        self.setup = {}  # fixture build times etc.

    def fixture(self, kind, names=None):
        """Builds fixture `kind` once (child process, syncs off) for `names`."""
        names = [n for n in (names or self.contenders) if n in self.contenders]
        roots = self.fixture_roots.setdefault(kind, {})
        todo = [n for n in names if n not in roots]
        if todo:
            base = fresh_dir("fixture-" + kind)
            new_roots = {n: os.path.join(base, n) for n in todo}
            for r in new_roots.values():
                os.makedirs(r)
            self.log(f"  building fixture '{kind}' for {', '.join(todo)} ...")
            t0 = time.perf_counter()
            out = run_child({"task": "build", "kind": kind, "contenders": todo,
                             "roots": new_roots, "params": self.p}, no_sync=True)
            self.log(f"  fixture '{kind}' built in {time.perf_counter() - t0:.0f} s")
            for n, v in out["seconds"].items():
                if isinstance(v, str):
                    self.log(f"    {n}: build failed: {v}")
                    self.setup.setdefault("build_errors", {})[f"{kind}/{n}"] = v
                else:
                    roots[n] = new_roots[n]
                    self.setup.setdefault("fixture_build_s_without_syncs", {})[f"{kind}/{n}"] = round(v, 2)
        return {n: roots[n] for n in names if n in roots}


def _row(workload, case, contender, samples, **extra):
    row = {"workload": workload, "case": case, "contender": contender,
           "median_s": median(samples), "p99_s": percentile(samples, 99),
           "repeats": len(samples)}
    row.update(extra)
    return row


ORDER = ["vireo", "raw-numpy", SYNC_REF, SYNC_REF_PARALLEL, "parquet-none", "parquet-snappy",
         "arcticdb"]


def _each_next(names, step):
    """One timed function per name; the k-th call of name's runs
    step(name, k), k counting from 1 (round 0 is the untimed warm-up)."""
    counters = {name: 1 for name in names}

    def fn(name):
        def f():
            i = counters[name]
            counters[name] = i + 1
            step(name, i)
        return f
    return {name: fn(name) for name in names}


def _error_rows(workload, case, errors):
    return [{"workload": workload, "case": case, "contender": n, "error": e}
            for n, e in errors.items()]


def _rows_from(workload, case, times, errors, **extra):
    rows = [_row(workload, case, n, s, **extra) for n, s in times.items() if s]
    rows += [{"workload": workload, "case": case, "contender": n, "error": e}
             for n, e in errors.items()]
    rows.sort(key=lambda r: ORDER.index(r["contender"]) if r["contender"] in ORDER else 99)
    return rows


BACK_TO_BACK = "back to back"
PAUSED = "pauses"


def _paused_case(ctx, case):
    return f"{case} | pauses of {ctx.p['pause_s']:g} s"


def _both_rhythms(ctx, workload, case, fns, reps, budget_s=None, **extra):
    """Times the reads of `fns` in both rhythms and returns the rows of both:
    back to back (`reps` rounds), then with a pause of ctx.p["pause_s"]
    seconds, untimed, before every call (ctx.p["paused_reps"] rounds). After
    a pause of a few seconds, memory that the previous read freed may have
    gone back to the host, and faulting in the next result costs more: the
    second rhythm shows that cost, for every contender alike. The paused
    rows have the case `case + " | pauses of N s"` and their own ratios."""
    rows = []
    times, errors = alternate(fns, reps, budget_s=budget_s, log=ctx.log)
    rows += _rows_from(workload, case, times, errors, rhythm=BACK_TO_BACK, **extra)
    pause = ctx.p["pause_s"]
    times, errors = alternate(fns, ctx.p["paused_reps"], setup=lambda name: time.sleep(pause),
                              log=ctx.log)
    rows += _rows_from(workload, _paused_case(ctx, case), times, errors, rhythm=PAUSED,
                       **extra)
    return rows


FRESH_MEMORY = "fresh memory: "


def _fresh_memory_rows(ctx, workload, case, fns, reps, **extra):
    """The case again for vireo and the raw read alone, with vireo keeping
    no freed result buffer for reuse (`keep_bytes=0`), so that every result
    is fresh memory as numpy's are: what the kept buffers are worth. Not a
    target; the case is prefixed with FRESH_MEMORY."""
    import vireo

    before = vireo.result_memory_info()["keep_bytes"]
    vireo.set_result_memory(keep_bytes=0)
    try:
        return _both_rhythms(ctx, workload, FRESH_MEMORY + case,
                             {n: f for n, f in fns.items() if n in ("vireo", "raw-numpy")},
                             reps, kept_bytes=0, **extra)
    finally:
        vireo.set_result_memory(keep_bytes=before)


def _check_equal(results: dict, columns, log, what):
    """Every contender must return the same rows; mismatches are errors."""
    ref_name = next((k for k in results if k.startswith("raw-numpy")),
                    next(iter(results), None))
    bad = {}
    if ref_name is None:
        return bad
    ref = results[ref_name]
    for name, res in results.items():
        for c in columns:
            a, b = np.asarray(res.get(c)), np.asarray(ref.get(c))
            if a.shape != b.shape or not np.array_equal(a, b):
                bad[name] = f"wrong result for {what}: column {c} {a.shape} vs {b.shape}"
                log(f"    {bad[name]} ({name})")
                break
    return bad


# ---------------------------------------------------------------------------
# 1. Bulk append

def w1_bulk_append(ctx):
    p = ctx.p
    w = "1 bulk append"
    n, batch, tags = p["bulk_rows"], p["bulk_batch"], p["bulk_tags"]
    case = f"{n:,} rows, {tags} tags in runs, batches of {batch:,}"
    per = n // tags
    frame = make_frame([((f"k{i:02d}",), per, 0) for i in range(tags)], 1)
    batches = [frame.slice(b, b + batch) for b in range(0, frame.rows, batch)]
    names = list(ctx.contenders)
    state = {}
    cached = {}

    def setup(name):
        root = fresh_dir("bulk-" + name)
        store = make(name, root, fixtures.SCHEMAS["bulk"])
        if store.prepare_per_store or name not in cached:
            cached[name] = [store.prepare(b) for b in batches]
        state[name] = (root, store)
        os.sync()

    def teardown(name):
        root, store = state.pop(name)
        store.close()
        remove_dir(root)

    def run(name):
        def f():
            store = state[name][1]
            for prepared in cached[name]:
                store.append(prepared)
        return f

    times, errors = alternate({n: run(n) for n in names}, p["bulk_reps"], setup=setup,
                              teardown=teardown, log=ctx.log)
    for name in list(state):
        teardown(name)
    mb = frame.nbytes(tag_columns=1) / 1e6
    rows = _rows_from(w, case, times, errors)
    for r in rows:
        if "median_s" in r:
            r["throughput_MBps"] = mb / r["median_s"]
    return rows


# ---------------------------------------------------------------------------
# 2. Range queries and last_n across sub-tables

def w2_range_queries(ctx):
    p = ctx.p
    w = "2 range query"
    roots = ctx.fixture("sizes")
    n = p["range_key_rows"]
    key = fixtures.size_key(n)
    stores = {name: make(name, r, fixtures.SCHEMAS["sizes"], create=False)
              for name, r in roots.items()}
    out = []
    rng = np.random.default_rng(5)
    for frac in (0.001, 0.1, 1.0):
        k = max(1, int(n * frac))
        case = f"{frac * 100:g}% of {n:,} rows, 3 columns ({k:,} rows)"
        starts = [int(rng.integers(0, n - k + 1)) for _ in range(p["range_reps"] + 1)]

        def q(name, i):
            r0 = starts[i]
            return stores[name].range_query(key, ts_of_row(r0), ts_of_row(r0 + k),
                                            QUERY_COLUMNS, rows=(r0, r0 + k))
        bad = _check_equal({name: q(name, 0) for name in stores}, QUERY_COLUMNS,
                           ctx.log, case)
        fns = _each_next([nm for nm in stores if nm not in bad],
                         lambda name, i: q(name, i % len(starts)))
        rows = _both_rhythms(ctx, w, case, fns, p["range_reps"],
                             result_bytes=k * row_bytes(QUERY_COLUMNS), fraction=frac)
        rows += _error_rows(w, case, bad)
        if frac >= 0.1 and "vireo" in fns:
            rows += _fresh_memory_rows(ctx, w, case, fns, p["range_reps"],
                                       result_bytes=k * row_bytes(QUERY_COLUMNS),
                                       fraction=frac)
        out += rows
    for s in stores.values():
        s.close()

    # last_n = 1000 across many sub-tables
    roots = ctx.fixture("k1000")
    keys = fixtures.lastn_keys(p)
    stores = {name: make(name, r, fixtures.SCHEMAS["k1000"], create=False)
              for name, r in roots.items()}
    case = f"last_n=1,000 across {len(keys):,} sub-tables ({p['lastn_rows_each']:,} rows each)"

    def ln(name):
        return stores[name].last_n(None if name == "vireo" else keys, 1000, QUERY_COLUMNS)
    bad = _check_equal({name: ln(name) for name in stores}, QUERY_COLUMNS, ctx.log, case)
    out += _both_rhythms(ctx, w, case,
                         {nm: (lambda nm=nm: ln(nm)) for nm in stores if nm not in bad},
                         p["lastn_many_reps"])
    out += _error_rows(w, case, bad)
    for s in stores.values():
        s.close()
    return out


# ---------------------------------------------------------------------------
# 3. Small appends

def _count_syncs(ctx):
    root = fresh_dir("count-syncs")
    try:
        out = run_child({"task": "count_syncs", "root": root, "rows": ctx.p["small_rows"],
                         "appends": 20})
    except RuntimeError as e:
        out = {"error": str(e)}
    finally:
        remove_dir(root)
    if "error" in out:
        ctx.notes.append("Sync count of a vireo append not measured (" + out["error"] +
                         "); the sync reference assumes 2 fsync + 1 syncfs, read off "
                         "the engine's write path.")
        return 2, 0, 1, False
    return round(out["fsync"]), round(out["fdatasync"]), round(out.get("syncfs", 0)), True


_LIBC = ctypes.CDLL(None, use_errno=True)


def w3_small_appends(ctx):
    p = ctx.p
    w = "3 small appends"
    rows, count = p["small_rows"], p["small_appends"]
    case = f"{count:,} appends of {rows} rows to one sub-table (per-append latency)"
    n_fsync, n_fdatasync, n_syncfs, measured = _count_syncs(ctx)
    ctx.setup["vireo_syncs_per_small_append"] = {"fsync": n_fsync, "fdatasync": n_fdatasync,
                                                 "syncfs": n_syncfs, "measured": measured}
    names = [n for n in ctx.contenders if n != "parquet-none"]
    key = ("s",)
    frames = [make_frame([(key, rows, i * rows)], 100 + i) for i in range(count + 1)]
    roots, stores, prepared = {}, {}, {}
    for name in names:
        roots[name] = fresh_dir("small-" + name)
        stores[name] = make(name, roots[name], fixtures.SCHEMAS["small"])
        prepared[name] = [stores[name].prepare(f) for f in frames]
        stores[name].append(prepared[name][0])

    # The reference: as many fdatasync calls on small files, and fsync calls
    # on their directory, as one vireo append makes, in the same file system.
    ref_dir = os.path.join(fresh_dir("small-syncref"), "d")
    os.makedirs(ref_dir)
    ref_files = [os.open(os.path.join(ref_dir, f"f{i}"), os.O_WRONLY | os.O_CREAT | os.O_APPEND)
                 for i in range(max(1, n_fdatasync))]
    payload = b"x" * 64

    def sync_dir_and_fs():
        for _ in range(n_fsync):
            dfd = os.open(ref_dir, os.O_RDONLY)
            os.fsync(dfd)
            os.close(dfd)
        for _ in range(n_syncfs):
            dfd = os.open(ref_dir, os.O_RDONLY)
            _LIBC.syncfs(dfd)
            os.close(dfd)

    def sync_ref():
        for fd in ref_files[:n_fdatasync]:
            os.write(fd, payload)
            os.fdatasync(fd)
        sync_dir_and_fs()

    pool = ThreadPoolExecutor(max(1, n_fdatasync))

    def one_sync(fd):
        os.write(fd, payload)
        os.fdatasync(fd)

    def sync_ref_parallel():
        list(pool.map(one_sync, ref_files[:n_fdatasync]))
        sync_dir_and_fs()

    fns = {SYNC_REF: sync_ref, SYNC_REF_PARALLEL: sync_ref_parallel}
    fns.update(_each_next(names, lambda name, i: stores[name].append(prepared[name][i])))
    os.sync()
    times, errors = alternate(fns, count, log=ctx.log)
    pool.shutdown()
    for fd in ref_files:
        os.close(fd)
    remove_dir(os.path.dirname(ref_dir))
    for name in names:
        stores[name].close()
        remove_dir(roots[name])
    out = _rows_from(w, case, times, errors)
    for r in out:
        if r["contender"] == SYNC_REF:
            r["note"] = (f"{n_fdatasync} fdatasync + {n_fsync} fsync(dir) + {n_syncfs} syncfs "
                         "per append, in turn")
        if r["contender"] == SYNC_REF_PARALLEL:
            r["note"] = (f"the same, the {n_fdatasync} fdatasync issued at once from threads "
                         "(not a target; what overlapping the syncs would allow)")
    return out


# ---------------------------------------------------------------------------
# 4. Many sub-tables

def w4_many_subtables(ctx):
    p = ctx.p
    w = "4 many sub-tables"
    keys = fixtures.many_keys(p)
    roots = ctx.fixture("many")
    value = "b007"
    chosen = [k for k in keys if k[1] == value]
    cols = QUERY_COLUMNS
    opened = {}

    def opener(name):
        def f():
            s = make(name, roots[name], fixtures.SCHEMAS["many"], create=False)
            if hasattr(s, "open_for_reads"):
                s.open_for_reads()
            opened[name] = s
        return f

    def close_previous(name):
        # ArcticDB refuses a second open of one LMDB path in a process.
        old = opened.pop(name, None)
        if old is not None:
            old.close()
    names = [n for n in roots if n != "raw-numpy"]  # nothing to open there
    case_open = f"open a table of {len(keys):,} sub-tables"
    times, errors = alternate({n: opener(n) for n in names}, p["many_reps"],
                              setup=close_previous, log=ctx.log)
    out = _rows_from(w, case_open, times, errors)
    if "raw-numpy" in roots:
        opened["raw-numpy"] = make("raw-numpy", roots["raw-numpy"], fixtures.SCHEMAS["many"],
                                   create=False)
    usable = {n: s for n, s in opened.items()}
    case = (f"query b={value} across them ({len(chosen)} sub-tables x "
            f"{p['many_rows']} rows, 3 columns)")

    def q(name):
        return usable[name].select_tag("b", value, chosen, cols)
    first = {}
    for name in list(usable):
        try:
            first[name] = q(name)
        except Exception as e:
            out.append({"workload": w, "case": case, "contender": name,
                        "error": f"{type(e).__name__}: {e}"})
            usable.pop(name)
    # The dataset scan returns rows in file order: compare sorted by time.
    for res in first.values():
        order = np.lexsort((res["d0"], res["t"]))
        for c in cols:
            res[c] = res[c][order]
    bad = _check_equal(first, cols, ctx.log, case)
    times, errors = alternate({n: (lambda n=n: q(n)) for n in usable if n not in bad},
                              p["many_reps"] * 2, log=ctx.log)
    errors.update(bad)
    out += _rows_from(w, case, times, errors)
    for s in opened.values():
        s.close()
    return out


# ---------------------------------------------------------------------------
# 5. Append history

def w5_append_history(ctx):
    p = ctx.p
    w = "5 append history"
    roots = ctx.fixture("hist")
    n = p["hist_appends"] * p["hist_rows"]
    stores = {name: make(name, r, fixtures.SCHEMAS["hist"], create=False)
              for name, r in roots.items()}
    fns = {}
    for name, store in stores.items():
        for shape in ("frag", "single"):
            fns[(name, shape)] = (lambda s=store, k=(shape,): s.read_all(k, DATA_COLUMNS))
    checks = {}
    for (name, shape), f in fns.items():
        try:
            checks[f"{name}/{shape}"] = f()
        except Exception as e:
            checks[f"{name}/{shape}"] = {"error": str(e)}
    bad = _check_equal(checks, DATA_COLUMNS, ctx.log, "append history")
    timed = {k: f for k, f in fns.items() if f"{k[0]}/{k[1]}" not in bad}
    pause = ctx.p["pause_s"]
    # The target is a ratio within each store, so each store's two shapes
    # alternate with each other only: between reads of a millisecond, a
    # Parquet read of thousands of files (seconds of allocations and page
    # cache churn) would show more than the layout of the files. Back to
    # back, each timed read also follows an untimed one of the same rows.

    def by_store(reps, **kw):
        times, errors = {}, {}
        for name in stores:
            own = {k: f for k, f in timed.items() if k[0] == name}
            if own:
                t, e = alternate(own, reps, log=ctx.log, **kw)
                times.update(t)
                errors.update(e)
        return times, errors

    rhythms = [(BACK_TO_BACK, by_store(p["hist_reps"], budget_s=10,
                                       setup=lambda name: timed[name]())),
               (PAUSED, by_store(p["paused_reps"], setup=lambda name: time.sleep(pause)))]
    out = []
    cases = {"frag": f"read {n:,} rows written by {p['hist_appends']:,} appends of "
                     f"{p['hist_rows']} rows",
             "single": f"read the same {n:,} rows written in one batch"}
    for rhythm, (times, errors) in rhythms:
        for shape in ("frag", "single"):
            case = cases[shape] if rhythm == BACK_TO_BACK else _paused_case(ctx, cases[shape])
            for name in stores:
                s = times.get((name, shape))
                err = errors.get((name, shape)) or bad.get(f"{name}/{shape}")
                if err:
                    out.append({"workload": w, "case": case, "contender": name,
                                "error": err})
                elif s:
                    row = _row(w, case, name, s, shape=shape, rhythm=rhythm)
                    step = fixtures.hist_piece_rows(name, p)
                    if shape == "frag" and step != p["hist_rows"]:
                        row["note"] = (f"built by {n // step:,} appends of {step} rows: its "
                                       "append cost grows with the number of earlier appends")
                    out.append(row)
    for s in stores.values():
        s.close()
    med = {(r["contender"], r.get("shape")): r["median_s"] for r in out
           if "median_s" in r and r["rhythm"] == BACK_TO_BACK}
    ratios = {name: med[(name, "frag")] / med[(name, "single")] for name in stores
              if (name, "frag") in med and (name, "single") in med}
    if "vireo" in ratios and "raw-numpy" in ratios:
        ctx.notes.append(
            f"Append history: read after small appends / after one batch is "
            f"{ratios['vireo']:.2f} for vireo and {ratios['raw-numpy']:.2f} for raw-numpy. "
            "Both hold the same bytes in the same layout, but raw-numpy's files grew by "
            "every append (the page cache holds them in small folios), while vireo's small "
            "appends wait in its log and a checkpoint writes them in one write per column.")
    return out


# ---------------------------------------------------------------------------
# 6. Overlap repair  (run after 2 and 7: it changes the sizes fixture)

def w6_overlap_repair(ctx):
    p = ctx.p
    w = "6 overlap repair"
    names = [n for n in ("vireo", "raw-numpy", "arcticdb") if n in ctx.contenders]
    roots = ctx.fixture("sizes", names)
    m = p["repair_rows"]
    out = []
    for rows in (p["sizes"][0], p["sizes"][-1]):
        key = fixtures.size_key(rows)
        stores = {n: make(n, roots[n], fixtures.SCHEMAS["sizes"], create=False) for n in roots}
        length = {n: rows for n in stores}
        samples = {(n, op): [] for n in stores for op in ("repair", "append")}
        written = {(n, op): [] for n in stores for op in ("repair", "append")}
        errors = {}
        for rep in range(p["repair_reps"]):
            order = list(stores)[rep % len(stores):] + list(stores)[:rep % len(stores)]
            for n in order:
                if n in errors:
                    continue
                s = stores[n]
                try:
                    cur = length[n]
                    fix = s.prepare(make_frame([(key, m, cur - m)], 1000 + rep))
                    add = s.prepare(make_frame([(key, m, cur)], 2000 + rep))
                    for op, data, fn in (("repair", fix, s.repair), ("append", add, s.append)):
                        io0 = proc_io()
                        t0 = time.perf_counter()
                        fn(data)
                        samples[(n, op)].append(time.perf_counter() - t0)
                        io1 = proc_io()
                        written[(n, op)].append({k: io1.get(k, 0) - io0.get(k, 0)
                                                 for k in ("wchar", "write_bytes")})
                    length[n] = cur + m
                except Exception as e:
                    errors[n] = f"{type(e).__name__}: {e}"
                    ctx.log(f"    {n} failed: {errors[n]}")
        # the repaired rows must be the batch's rows
        for n, s in stores.items():
            if n in errors:
                continue
            got = s.last_n([key], 2 * m, ["t"])["t"]
            want = ts_of_row(length[n] - 2 * m) + np.arange(2 * m, dtype=np.int64) * \
                (ts_of_row(1) - ts_of_row(0))
            if not np.array_equal(got, want):
                errors[n] = "wrong rows after repair"
        for n in stores:
            if n in errors:
                out.append({"workload": w, "case": f"{rows:,}-row sub-table", "contender": n,
                            "error": errors[n]})
                continue
            for op in ("repair", "append"):
                wr = written[(n, op)]
                case = (f"replace last {m:,} rows of a {rows:,}-row sub-table" if op == "repair"
                        else f"append {m:,} rows to a {rows:,}-row sub-table")
                out.append(_row(w, case, n, samples[(n, op)], op=op, subtable_rows=rows,
                                wchar_bytes=median([x["wchar"] for x in wr]),
                                write_bytes=median([x["write_bytes"] for x in wr])))
        for s in stores.values():
            s.close()
    # group by case: repair rows first, then append rows, for each size
    out.sort(key=lambda r: (r.get("subtable_rows", 0), r.get("op") != "repair"))
    return out


# ---------------------------------------------------------------------------
# 7. last_n on sub-tables of growing size

def w7_last_n(ctx):
    p = ctx.p
    w = "7 last_n latency"
    roots = ctx.fixture("sizes")
    stores = {name: make(name, r, fixtures.SCHEMAS["sizes"], create=False)
              for name, r in roots.items()}
    out = []
    for rows in p["sizes"]:
        key = fixtures.size_key(rows)
        case = f"last_n=1,000 of a {rows:,}-row sub-table, 3 columns"
        bad = _check_equal({n: s.last_n([key], 1000, QUERY_COLUMNS) for n, s in stores.items()},
                           QUERY_COLUMNS, ctx.log, case)
        out += _both_rhythms(
            ctx, w, case,
            {n: (lambda s=s: s.last_n([key], 1000, QUERY_COLUMNS))
             for n, s in stores.items() if n not in bad},
            p["lastn_reps"], budget_s=20, subtable_rows=rows)
        out += _error_rows(w, case, bad)
    for s in stores.values():
        s.close()
    return out


# ---------------------------------------------------------------------------
# Peak memory

def w_memory(ctx):
    p = ctx.p
    w = "memory"
    out = []
    roots = ctx.fixture("sizes")
    if ctx.mode == "quick":  # each measurement is a child process: keep it short
        roots = {k: v for k, v in roots.items() if k in ("vireo", "raw-numpy")}
    n = p["range_key_rows"]
    for frac in (1.0, 0.1):
        case = f"query {frac * 100:g}% of {n:,} rows, 3 columns: peak RSS / result bytes"
        for name, root in roots.items():
            try:
                r = run_child({"task": "mem_query", "contender": name, "root": root,
                               "kind": "sizes", "query": "range", "fraction": frac,
                               "key": list(fixtures.size_key(n)), "rows_in_key": n,
                               "params": p})
                out.append({"workload": w, "case": case, "contender": name,
                            "peak_bytes": r["peak_delta"], "payload_bytes": r["payload"],
                            "memory_ratio": r["peak_delta"] / r["payload"],
                            "method": r["method"]})
            except Exception as e:
                out.append({"workload": w, "case": case, "contender": name, "error": str(e)})
    roots = ctx.fixture("k1000")
    if ctx.mode == "quick":
        roots = {k: v for k, v in roots.items() if k in ("vireo", "raw-numpy")}
    case = f"last_n=1,000 across {p['lastn_subtables']:,} sub-tables: peak RSS / result bytes"
    for name, root in roots.items():
        try:
            r = run_child({"task": "mem_query", "contender": name, "root": root, "kind": "k1000",
                           "query": "last_n", "params": p})
            out.append({"workload": w, "case": case, "contender": name,
                        "peak_bytes": r["peak_delta"], "payload_bytes": r["payload"],
                        "memory_ratio": r["peak_delta"] / r["payload"], "method": r["method"]})
        except Exception as e:
            out.append({"workload": w, "case": case, "contender": name, "error": str(e)})
    rows = p["mem_append_rows"]
    case = f"append {rows:,} rows (16 tags) in one call: peak RSS / input bytes"
    for name in ctx.contenders:
        root = fresh_dir("mem-append-" + name)
        try:
            r = run_child({"task": "mem_append", "contender": name, "root": root + "/s",
                           "rows": rows})
            out.append({"workload": w, "case": case, "contender": name,
                        "peak_bytes": r["peak_delta"], "payload_bytes": r["payload"],
                        "memory_ratio": r["peak_delta"] / r["payload"], "method": r["method"]})
        except Exception as e:
            out.append({"workload": w, "case": case, "contender": name, "error": str(e)})
        finally:
            remove_dir(root)
    return out


# ---------------------------------------------------------------------------
# 9. The Python layer against the engine calls it wraps

LAYER = "9 python layer"


def w9_python_layer(ctx):
    """`TimeSeriesTable.write` of a DataFrame against `append_data` of the
    same rows with their tags already minted, and `read()` into a DataFrame
    against `query` plus a DataFrame built from its arrays."""
    import pandas as pd

    import vireo

    p = ctx.p
    if "vireo" not in ctx.contenders:
        return [{"workload": LAYER, "case": "", "contender": "vireo",
                 "error": "vireo not available"}]
    n, k = p["layer_rows"], p["layer_tags"]
    per = n // k
    names = [name for name, _ in VALUE_COLUMNS]
    frame = make_frame([((f"s{i:04d}",), per, 0) for i in range(k)], 11)
    symbols = np.array([key[0] for key, _, _ in frame.runs], dtype=object)
    codes = np.repeat(np.arange(k), per)
    span = per * STEP_NS  # each batch continues every sub-table after the last
    # The DataFrame a user holds: datetimes, a string column (pandas' default
    # string dtype), the value columns. Built once, outside the timings.
    df = pd.DataFrame({"t": frame.data["t"].view("datetime64[ns]"), "sym": symbols[codes],
                       **{c: frame.data[c] for c in names}})
    interleave = np.arange(n).reshape(k, per).T.ravel()  # time order, symbols mixed
    mixed = df.take(interleave).reset_index(drop=True)
    root = fresh_dir("layer")
    values = dict(VALUE_COLUMNS)
    tables = {key: vireo.create(os.path.join(root, key), tags=["sym"], values=values)
              for key in ("engine", "layer", "mixed")}
    refs = np.asarray(tables["engine"].raw.mint_str_refs(list(symbols)), np.uint32)
    prepared = {"t": frame.data["t"], "sym": refs[codes],
                **{c: frame.data[c] for c in names}}
    # Untimed first batch: every sub-table exists, and the read table holds
    # exactly n rows.
    tables["engine"].raw.append_data(prepared)
    tables["layer"].write(df)
    tables["mixed"].write(mixed)
    os.sync()
    out = []

    # Reads of the layer's table: the engine's query, then a DataFrame over
    # its arrays, against read(output="pandas").
    layer = tables["layer"]
    columns = ["t", "sym", *names]
    selector = vireo.make_selector(columns, tag_order=["sym"])

    def engine_read():
        return pd.DataFrame(layer.raw.query(selector), copy=False)

    def layer_read():
        return layer.read(output="pandas")
    mine, theirs = layer_read(), engine_read()
    same = len(mine) == len(theirs) == n and all(
        np.array_equal(np.asarray(mine[c]), np.asarray(theirs[c])) for c in names) \
        and np.array_equal(mine["t"].array.asi8, theirs["t"].to_numpy()) \
        and np.array_equal(mine["sym"].to_numpy(dtype=object), symbols[codes])
    del mine, theirs
    case = f"read {n:,} rows, {len(columns)} columns, as a DataFrame"
    fns = {"vireo": lambda: engine_read(), "layer read()": lambda: layer_read()}
    if same:
        times, errors = alternate(fns, p["layer_read_reps"], log=ctx.log)
    else:
        times, errors = {}, {"layer read()": "different rows than the engine's query"}
    rows = _rows_from(LAYER, case, times, errors)
    for r in rows:
        r["note"] = ("query + pandas.DataFrame(arrays, copy=False); tags stay uint32 StrRefs"
                     if r["contender"] == "vireo" else
                     "tags decoded to categoricals, times as datetime64[ns, UTC]")
    out += rows

    # Writes: each call appends the next n rows (later times) to every
    # sub-table of its own table; inputs are prepared before the timing.
    batch = {"vireo": 1, "layer write()": 1, "layer write(), rows interleaved": 1}
    ready = {}

    def setup(name):
        shift = batch[name] * span
        batch[name] += 1
        if name == "vireo":
            ready[name] = dict(prepared, t=prepared["t"] + shift)
        else:
            source = df if name == "layer write()" else mixed
            ready[name] = source.assign(t=source["t"] + pd.Timedelta(shift, unit="ns"))

    def teardown(name):
        ready.pop(name, None)
    fns = {"vireo": lambda: tables["engine"].raw.append_data(ready["vireo"]),
           "layer write()": lambda: tables["layer"].write(ready["layer write()"]),
           "layer write(), rows interleaved": lambda: tables["mixed"].write(
               ready["layer write(), rows interleaved"])}
    times, errors = alternate(fns, p["layer_write_reps"], setup=setup, teardown=teardown,
                              log=ctx.log)
    case = (f"write {n:,} rows, 1 string tag of {k:,} values, to existing sub-tables "
            "(durable)")
    rows = _rows_from(LAYER, case, times, errors)
    for r in rows:
        r["note"] = {"vireo": "append_data, tags already minted StrRefs, rows in runs",
                     "layer write()": "the same rows as a DataFrame: datetimes, str tags",
                     "layer write(), rows interleaved":
                         "not a target: rows in time order, symbols mixed; write() groups "
                         "them (stable sort)"}.get(r["contender"], "")
    out += rows
    expected = batch["vireo"] * n  # the first batch and one per timed call
    counts = {key: t.info().rows for key, t in tables.items()}
    if len(set(counts.values())) != 1 or counts["engine"] != expected:
        ctx.notes.append(f"python layer: tables hold {counts} rows, expected {expected}")
    del tables
    remove_dir(root)
    return out


# ---------------------------------------------------------------------------
# 10. Wide batches and first ingest

FLOOR = "commit file steps alone"
FLOOR_NOTE = ("not a contender: the file steps that the per-sub-table commit of tables "
              "without a log took for each touched sub-table (create mess.lock; write "
              "META.pb.back.tmp; rename it to META.pb.back, create META.pb.lock; put META.pb "
              "in place, remove the companions), grouped in phases with one syncfs after "
              "each, no column data; a call now commits with one record of the table log")


FEED_CASE = "live feed: one row for each of"
FEED_RAW = "raw files, one syncfs"
FEED_ONE_FILE = "one file, one fdatasync"
RAW_SYNCFS_NOTE = ("the floor of this layout: each combination's column files appended "
                   "(or made, with their directory, for new combinations), then one syncfs")


def _syncfs(path: str) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        if _LIBC.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), "syncfs")
    finally:
        os.close(fd)


def _commit_steps_floor(root: str, count: int):
    """A function that takes, in `count` sub-table directories under `root`,
    the file steps one commit of each takes, grouped as vireo groups them:
    the floor of a call touching that many sub-tables, whatever the rows."""
    dirs = [os.path.join(root, f"sub{i}") for i in range(count)]
    meta = b"m" * 112
    for d in dirs:
        os.makedirs(d)
        with open(os.path.join(d, "META.pb"), "wb") as f:
            f.write(meta)

    def syncfs():
        _syncfs(root)

    def write_new(path, data):
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            if data:
                os.pwrite(fd, data, 0)
        finally:
            os.close(fd)

    def commit():
        for d in dirs:
            write_new(d + "/mess.lock", b"")
        syncfs()
        for d in dirs:
            write_new(d + "/META.pb.back.tmp", meta)
        syncfs()
        for d in dirs:
            os.path.exists(d + "/META.pb.lock")  # vireo looks for a lock left behind
            os.rename(d + "/META.pb.back.tmp", d + "/META.pb.back")
            write_new(d + "/META.pb.lock", b"\n\x04lock")
        syncfs()
        for d in dirs:
            os.link(d + "/META.pb.back", d + "/META.pb.tmp")
            os.rename(d + "/META.pb.tmp", d + "/META.pb")
            os.unlink(d + "/META.pb.lock")
            os.unlink(d + "/META.pb.back")
            os.unlink(d + "/mess.lock")
    return commit


def _raw_files_append(root, frame, make_dirs=False):
    """Appends each run of `frame` to its combination's column files under
    `root` (one directory per combination, made first when `make_dirs`),
    then syncs the file system once: what vireo's file steps cost at least
    for the same rows in the same layout."""
    for key, b, e in frame.runs:
        d = os.path.join(root, "_".join(key))
        if make_dirs:
            os.mkdir(d)
        for c in DATA_COLUMNS:
            fd = os.open(os.path.join(d, c + ".bin"), os.O_WRONLY | os.O_CREAT | os.O_APPEND,
                         0o644)
            try:
                os.write(fd, frame.data[c][b:e].tobytes())
            finally:
                os.close(fd)
    _syncfs(root)


def w10_wide_batches(ctx):
    """Durable batches that touch many tag combinations: rows across many
    existing combinations against the same rows in few, a live feed (one row
    per combination per call) against raw files and one durable append, and
    a first ingest of many new combinations in one call against the same call
    once they exist."""
    p = ctx.p
    w = "10 wide batches"
    names = [n for n in ("vireo", "raw-numpy") if n in ctx.contenders]
    out = []

    def spread(tags, rows, batch_no, prefix):
        per = rows // tags
        return make_frame([((f"{prefix}{i:05d}",), per, batch_no * per)
                           for i in range(tags)], 7 + batch_no)

    # Rows across many or few existing combinations: each round appends the
    # next batch, continuing every combination's times.
    for tags in (p["wide_tags"], p["wide_few_tags"]):
        case = f"{p['wide_rows']:,} rows across {tags:,} existing combinations"
        roots, stores, batches = {}, {}, {}
        for name in names:
            roots[name] = fresh_dir(f"wide-{tags}-{name}")
            stores[name] = make(name, roots[name], fixtures.SCHEMAS["bulk"])
            frames = [spread(tags, p["wide_rows"], b, "w")
                      for b in range(p["wide_reps"] + 1)]
            batches[name] = [stores[name].prepare(f) for f in frames]
            stores[name].append(batches[name][0])  # the combinations exist
        fns = _each_next(names, lambda name, i: stores[name].append(batches[name][i]))
        floor_root = fresh_dir(f"wide-{tags}-floor")
        fns[FLOOR] = _commit_steps_floor(floor_root, tags)
        raw_root = fresh_dir(f"wide-{tags}-syncfs")
        raw_frames = [spread(tags, p["wide_rows"], b, "w") for b in range(p["wide_reps"] + 1)]
        _raw_files_append(raw_root, raw_frames[0], make_dirs=True)
        fns[FEED_RAW] = _each_next([FEED_RAW], lambda _, i: _raw_files_append(
            raw_root, raw_frames[i]))[FEED_RAW]
        os.sync()
        times, errors = alternate(fns, p["wide_reps"], log=ctx.log)
        out += _rows_from(w, case, times, errors)
        for r in out:
            if r["contender"] == FLOOR:
                r["note"] = FLOOR_NOTE
            elif r["contender"] == FEED_RAW and r["case"] == case:
                r["note"] = RAW_SYNCFS_NOTE
        remove_dir(floor_root)
        remove_dir(raw_root)
        for name in names:
            stores[name].close()
            remove_dir(roots[name])

    # A live feed: one row for each existing combination per durable call,
    # against raw files appending each combination's column files and then
    # syncing the file system once, and against one durable append of the
    # same bytes to one file.
    tags = p["wide_tags"]
    case = f"{FEED_CASE} {tags:,} existing combinations"
    root = fresh_dir("feed")
    store = make("vireo", root, fixtures.SCHEMAS["bulk"])
    frames = [spread(tags, tags, b, "f") for b in range(p["feed_reps"] + 2)]
    ready = [store.prepare(f) for f in frames]
    store.append(ready[0])
    raw_dirs = [os.path.join(root, "raw", f"c{i}") for i in range(tags)]
    for d in raw_dirs:
        os.makedirs(d)
    one_file = os.path.join(root, "one.bin")

    def raw_files(i):
        frame = frames[i]
        for (_, b, e), d in zip(frame.runs, raw_dirs):
            for c in DATA_COLUMNS:
                with open(os.path.join(d, c + ".bin"), "ab", buffering=0) as f:
                    f.write(frame.data[c][b:e].tobytes())
        _syncfs(root)

    def one_durable_append(i):
        frame = frames[i]
        with open(one_file, "ab", buffering=0) as f:
            f.write(b"".join(frame.data[c].tobytes() for c in DATA_COLUMNS))
            os.fdatasync(f.fileno())

    steps = {"vireo": lambda i: store.append(ready[i]), FEED_RAW: raw_files,
             FEED_ONE_FILE: one_durable_append}
    fns = _each_next(list(steps), lambda name, i: steps[name](i))
    os.sync()
    times, errors = alternate(fns, p["feed_reps"], log=ctx.log)
    out += _rows_from(w, case, times, errors)
    store.close()
    remove_dir(root)

    # A first ingest: one call creating every combination, against the same
    # call appending to them once they exist.
    tags, rows = p["ingest_tags"], p["ingest_tags"] * p["ingest_rows"]
    first = spread(tags, rows, 0, "n")
    again = spread(tags, rows, 1, "n")
    state = {}

    def setup(name):
        root = fresh_dir("ingest")
        if name.startswith(RAW_INGEST):
            if name == RAW_INGEST_EXIST:
                _raw_files_append(root, first, make_dirs=True)
            state[name] = (root, None)
            os.sync()
            return
        store = make("vireo", root, fixtures.SCHEMAS["bulk"])
        state[name] = (root, store, store.prepare(first), store.prepare(again))
        if name == INGEST_EXIST:
            store.append(state[name][2])
        os.sync()

    def teardown(name):
        root, store = state.pop(name)[:2]
        if store is not None:
            store.close()
        remove_dir(root)

    fns = {"vireo": lambda: state["vireo"][1].append(state["vireo"][2]),
           INGEST_EXIST: lambda: state[INGEST_EXIST][1].append(state[INGEST_EXIST][3]),
           RAW_INGEST: lambda: _raw_files_append(state[RAW_INGEST][0], first, make_dirs=True),
           RAW_INGEST_EXIST: lambda: _raw_files_append(state[RAW_INGEST_EXIST][0], again)}
    times, errors = alternate(fns, p["ingest_reps"], setup=setup, teardown=teardown,
                              log=ctx.log)
    rows = _rows_from(w, f"{INGEST_CASE}: {tags:,} new combinations x {p['ingest_rows']} rows "
                      "in one call", times, errors)
    for r in rows:
        if r["contender"].startswith(RAW_INGEST):
            r["note"] = RAW_SYNCFS_NOTE
    return out + rows


INGEST_CASE = "first ingest"
INGEST_EXIST = "vireo (combinations exist)"
RAW_INGEST = "raw files, one syncfs"
RAW_INGEST_EXIST = "raw files, one syncfs (combinations exist)"


WORKLOADS = [
    ("w1", w1_bulk_append),
    ("w2", w2_range_queries),
    ("w3", w3_small_appends),
    ("w4", w4_many_subtables),
    ("w5", w5_append_history),
    ("w7", w7_last_n),
    ("mem", w_memory),
    ("w6", w6_overlap_repair),
    ("w9", w9_python_layer),
    ("w10", w10_wide_batches),
]

from scale import w11_beyond_one_process  # noqa: E402

WORKLOADS.append(("w11", w11_beyond_one_process))

from commits import w12_commits  # noqa: E402

WORKLOADS.append(("w12", w12_commits))

# ---------------------------------------------------------------------------
# 13. Corrections, deletes and schema changes: table.update, table.delete,
# add_column and drop_column, each one durable call, against the durable
# calls a user would make otherwise.

def _edit_template(rows_per_combination, combinations, step_ns):
    """A closed (checkpointed) table of int64 times and two float64 values,
    `combinations` combinations of `rows_per_combination` rows each."""
    import vireo
    root = fresh_dir("edit-template")
    path = os.path.join(root, "t")
    table = vireo.create(path, tags="k", values={"a": "float64", "b": "float64"},
                         timestamps="int64")
    t = np.arange(rows_per_combination, dtype=np.int64) * step_ns
    n = len(t) * combinations
    table.write({"t": np.tile(t, combinations),
                 "k": np.repeat(np.array([f"k{c:04d}" for c in range(combinations)],
                                         dtype=object), len(t)),
                 "a": np.arange(n, dtype=np.float64), "b": np.zeros(n)})
    table.close()
    return root, path


def w13_edits(ctx):
    import shutil

    import vireo
    w = "13 update and delete"
    reps = 5 if ctx.mode == "quick" else 9
    hour = 3600 * 10**9
    out = []

    def timed(template, fns):
        state = {}

        def setup(name):
            root = fresh_dir("edit-" + name.replace(" ", "_").replace(":", ""))
            shutil.copytree(template, os.path.join(root, "t"))
            state[name] = (root, vireo.open(os.path.join(root, "t")))
            os.sync()

        def teardown(name):
            root, table = state.pop(name)
            table.close()
            remove_dir(root)

        calls = {n: (lambda n=n, fn=fn: fn(state[n][1])) for n, fn in fns.items()}
        return alternate(calls, reps, setup=setup, teardown=teardown, log=ctx.log)

    # One day in the middle of a year of hourly rows, one combination.
    root, template = _edit_template(365 * 24, 1, hour)
    day0 = 182 * 24 * hour
    day = {"t": day0 + np.arange(24, dtype=np.int64) * hour, "k": ["k0000"] * 24,
           "a": np.full(24, -1.0), "b": np.full(24, -2.0)}

    def read_and_reappend(table):
        after = table.read(start=day0 + 24 * hour, output="numpy")
        after["k"] = after["k"].astype(object)
        table.write(after, mode="truncate_overlap")

    case = "one day of a year of hourly rows (8,760 rows, one combination)"
    times, errors = timed(template, {"vireo": lambda table: table.update(day),
                                     "read + re-append the rows after it": read_and_reappend})
    out += _rows_from(w, case, times, errors)
    remove_dir(root)

    # One combination of many rows, against a small durable append.
    rows = 10_000_000 if ctx.mode != "quick" else 2_000_000
    root, template = _edit_template(rows, 1, 10**9)
    small = {"t": np.array([rows * 10**9], dtype=np.int64), "k": ["k0000"],
             "a": np.zeros(1), "b": np.zeros(1)}
    case = f"one combination of {rows:,} rows"
    times, errors = timed(template, {
        "vireo": lambda table: table.delete(tags={"k": "k0000"}),
        "small durable append (1 row)": lambda table: table.write(small)})
    out += _rows_from(w, case, times, errors)
    remove_dir(root)

    # Adding and dropping a column of a table of many rows in 1,000
    # combinations, against the same small durable append.
    # The first change of a table's columns also moves it to format version
    # 3 (one more sync, of the log's header); later ones do not.
    rows = 10_000 if ctx.mode != "quick" else 1_000
    root, template = _edit_template(rows, 1000, 10**9)
    small["t"] = np.array([rows * 10**9], dtype=np.int64)
    for when in ("first change of the table", "later change"):
        if when == "later change":
            table = vireo.open(template)
            table.add_column("x", "float32")
            table.drop_column("x")
            table.close()
        for op, fn in (("add_column", lambda table: table.add_column("w", "float64")),
                       ("drop_column", lambda table: table.drop_column("b"))):
            case = f"{op} on {rows * 1000:,} rows in 1,000 combinations, {when}"
            times, errors = timed(template, {
                "vireo": fn, "small durable append (1 row)": lambda table: table.write(small)})
            out += _rows_from(w, case, times, errors)
    remove_dir(root)
    return out


WORKLOADS.append(("w13", w13_edits))

from strings import w14_strings  # noqa: E402

WORKLOADS.append(("w14", w14_strings))

from compression import w15_compression  # noqa: E402

WORKLOADS.append(("w15", w15_compression))
