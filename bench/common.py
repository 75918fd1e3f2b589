"""Shared pieces of the benchmark suite: the data, timing, child processes,
the sync-counting preload library and machine information."""

from __future__ import annotations

import ctypes
import datetime
import gc
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

import numpy as np

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_DIR = os.path.dirname(BENCH_DIR)
RESULTS_DIR = os.path.join(BENCH_DIR, "results")
# Every contender writes below this directory: same disk, same filesystem.
WORK_ROOT = os.path.join(RESULTS_DIR, "tmp")

SEED = 20240607
BASE_TS = 1_600_000_000 * 10**9  # nanoseconds since the epoch
STEP_NS = 1_000_000  # one row per millisecond and sub-table
VALUE_COLUMNS = [("f0", "float32"), ("f1", "float32"), ("f2", "float32"),
                 ("f3", "float32"), ("d0", "float64")]
DATA_COLUMNS = ["t"] + [name for name, _ in VALUE_COLUMNS]
QUERY_COLUMNS = ["t", "f0", "d0"]  # the three columns range queries read
ROW_BYTES = 8 + sum(np.dtype(d).itemsize for _, d in VALUE_COLUMNS)


def row_bytes(columns) -> int:
    sizes = dict(VALUE_COLUMNS, t="int64")
    return sum(np.dtype(sizes[c]).itemsize for c in columns)


# --------------------------------------------------------------------------
# Data

@dataclass
class Schema:
    """Tag columns of a table; the data columns are always DATA_COLUMNS."""
    tag_columns: list


@dataclass
class Frame:
    """A batch of rows: the data columns, and the runs of consecutive rows
    that share their tag values (key = tuple of tag strings)."""
    data: dict
    runs: list = field(default_factory=list)  # [(key, begin, end)]

    @property
    def rows(self) -> int:
        return len(self.data["t"])

    def nbytes(self, tag_columns: int = 0) -> int:
        return sum(a.nbytes for a in self.data.values()) + 4 * self.rows * tag_columns

    def slice(self, begin: int, end: int) -> "Frame":
        data = {k: v[begin:end] for k, v in self.data.items()}
        runs = []
        for key, b, e in self.runs:
            lo, hi = max(b, begin), min(e, end)
            if lo < hi:
                runs.append((key, lo - begin, hi - begin))
        return Frame(data, runs)


def make_frame(pieces, seed: int) -> Frame:
    """pieces: [(key, rows, first_row_index)]; row i of a sub-table has time
    BASE_TS + i * STEP_NS. Values are seeded random numbers."""
    rng = np.random.default_rng(seed)
    total = sum(n for _, n, _ in pieces)
    t = np.empty(total, np.int64)
    runs = []
    pos = 0
    for key, n, first in pieces:
        t[pos:pos + n] = BASE_TS + (first + np.arange(n, dtype=np.int64)) * STEP_NS
        runs.append((key, pos, pos + n))
        pos += n
    data = {"t": t}
    for name, dtype in VALUE_COLUMNS:
        data[name] = rng.standard_normal(total, dtype=np.float64).astype(dtype)
    return Frame(data, runs)


def ts_of_row(i: int) -> int:
    return BASE_TS + i * STEP_NS


# --------------------------------------------------------------------------
# Timing

def percentile(samples, q):
    return float(np.percentile(np.asarray(samples), q)) if len(samples) else float("nan")


def median(samples):
    return float(np.median(np.asarray(samples))) if len(samples) else float("nan")


def alternate(fns: dict, reps: int, min_reps: int = 3, budget_s: float | None = None,
              setup=None, teardown=None, log=None):
    """Runs the callables of `fns` in rounds, rotating their order every round,
    and returns {name: [seconds...]}. `setup(name)` and `teardown(name)` run
    untimed around each call. A contender whose summed time passes
    `budget_s` stops after `min_reps` rounds. A contender that raises is
    dropped and its error kept in the returned errors map."""
    names = list(fns)
    times = {n: [] for n in names}
    errors = {}
    # No cyclic garbage collection inside the measurements: one collection
    # first, then the collector is off until the rounds are over.
    gc.collect()
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        _rounds(fns, names, times, errors, reps, min_reps, budget_s, setup, teardown, log)
    finally:
        if was_enabled:
            gc.enable()
    return times, errors


def _rounds(fns, names, times, errors, reps, min_reps, budget_s, setup, teardown, log):
    for r in range(reps):
        order = names[r % len(names):] + names[:r % len(names)]
        for name in order:
            if name in errors:
                continue
            if budget_s is not None and len(times[name]) >= min_reps and \
                    sum(times[name]) > budget_s:
                continue
            try:
                if setup:
                    setup(name)
                t0 = time.perf_counter()
                fns[name]()
                dt = time.perf_counter() - t0
                if teardown:
                    teardown(name)
            except Exception as e:  # report and go on with the others
                errors[name] = f"{type(e).__name__}: {e}"
                if log:
                    log(f"    {name} failed: {errors[name]}")
                continue
            times[name].append(dt)


def proc_io():
    """Bytes this process passed to write() (wchar) and caused to be written
    to storage (write_bytes)."""
    out = {}
    try:
        with open("/proc/self/io") as f:
            for line in f:
                k, v = line.split(":")
                out[k.strip()] = int(v)
    except OSError:
        pass
    return out


# --------------------------------------------------------------------------
# Temp directories

def fresh_dir(tag: str) -> str:
    os.makedirs(WORK_ROOT, exist_ok=True)
    return tempfile.mkdtemp(prefix=tag + "-", dir=WORK_ROOT)


def remove_dir(path: str):
    shutil.rmtree(path, ignore_errors=True)


# --------------------------------------------------------------------------
# The preload library

SHIM_SRC = os.path.join(BENCH_DIR, "shim", "syncshim.c")
SHIM_LIB = os.path.join(RESULTS_DIR, ".build", "syncshim.so")


def build_shim() -> str | None:
    """Compiles the sync-counting preload library; None when no C compiler."""
    try:
        if os.path.exists(SHIM_LIB) and \
                os.path.getmtime(SHIM_LIB) >= os.path.getmtime(SHIM_SRC):
            return SHIM_LIB
        os.makedirs(os.path.dirname(SHIM_LIB), exist_ok=True)
        cc = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
        if not cc:
            return None
        subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", SHIM_LIB, SHIM_SRC, "-ldl"],
                       check=True, capture_output=True)
        return SHIM_LIB
    except (subprocess.CalledProcessError, OSError):
        return None


def shim_counts():
    """(fsync, fdatasync, syncfs) calls so far, when this process runs
    preloaded."""
    try:
        lib = ctypes.CDLL(None)
        counters = (lib.bench_shim_fsync_calls, lib.bench_shim_fdatasync_calls,
                    lib.bench_shim_syncfs_calls)
    except (AttributeError, OSError):
        return None
    for counter in counters:
        counter.restype = ctypes.c_long
    return tuple(int(counter()) for counter in counters)


def run_child(task: dict, no_sync: bool = False, timeout: float = 1800):
    """Runs bench/child.py with `task` in a fresh interpreter (preloaded with
    the shim when it exists) and returns the JSON it prints last."""
    env = dict(os.environ)
    shim = build_shim()
    if shim:
        env["LD_PRELOAD"] = (shim + " " + env.get("LD_PRELOAD", "")).strip()
        env["BENCH_SHIM_NOSYNC"] = "1" if no_sync else "0"
    proc = subprocess.run([sys.executable, os.path.join(BENCH_DIR, "child.py"),
                           json.dumps(task)], env=env, capture_output=True,
                          text=True, timeout=timeout)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("{")]
    if proc.returncode != 0 or not lines:
        tail = (proc.stderr or proc.stdout).strip().splitlines()[-5:]
        raise RuntimeError(f"child {task.get('task')} failed (rc {proc.returncode}): "
                           + " | ".join(tail))
    return json.loads(lines[-1])


# --------------------------------------------------------------------------
# Memory

def _status_kb(field_name: str) -> int | None:
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field_name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class PeakMeter:
    """Peak resident memory of one operation in this process: resets the
    high-water mark (writing 5 to /proc/self/clear_refs), then reads VmHWM
    after the operation. Falls back to ru_maxrss when the reset is refused,
    which is exact only if nothing before peaked higher (flagged)."""

    def __enter__(self):
        gc.collect()
        self.method = "VmHWM after clear_refs reset"
        try:
            with open("/proc/self/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            self.method = "ru_maxrss (no reset; upper bound)"
        self.base_kb = _status_kb("VmRSS") or 0
        return self

    def __exit__(self, *exc):
        if self.method.startswith("VmHWM"):
            peak = _status_kb("VmHWM") or 0
        else:
            import resource
            peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        self.peak_delta_bytes = max(0, peak - self.base_kb) * 1024
        return False


# --------------------------------------------------------------------------
# Machine information

def machine_info(mode: str) -> dict:
    info = {"mode": mode, "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
            "python": platform.python_version(), "kernel": platform.release(),
            "platform": platform.platform(), "cores": os.cpu_count()}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    info["cpu"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal"):
                    info["memory_gib"] = round(int(line.split()[1]) / 2**20, 1)
    except OSError:
        pass
    try:
        info["load_average_at_start"] = list(os.getloadavg())
    except OSError:
        pass
    versions = {"numpy": np.__version__}
    for mod in ("pyarrow", "pandas", "arcticdb", "matplotlib", "google.protobuf"):
        try:
            m = __import__(mod, fromlist=["__version__"])
            versions[mod] = getattr(m, "__version__", "?")
        except Exception as e:  # not installed or broken
            versions[mod] = f"not available ({type(e).__name__})"
    try:
        from importlib.metadata import version
        versions["vireo"] = version("vireo")
    except Exception:
        versions["vireo"] = "?"
    info["versions"] = versions
    try:
        out = subprocess.run(["df", "-hT", BENCH_DIR], capture_output=True, text=True).stdout
        info["work_filesystem"] = out.strip().splitlines()[-1]
    except (OSError, IndexError):
        pass
    return info
