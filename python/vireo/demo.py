"""A tour of vireo on synthetic market data (`vireo demo [DIR]`).

Creates (or reuses) the table DIR/quotes (DIR defaults to ./demo_data),
writes a few million quotes for 24 symbols on 2 venues as pandas DataFrames
in several batches and write modes, then reads them back by time window,
with tail and per tag combination, and prints what it did. Run it again and
it rewrites the same table: the first batch replaces each combination's
rows.
"""

from __future__ import annotations

import os
import shutil
import sys
import time
from typing import Callable, Iterable, List, Optional, Tuple, TypeVar

import numpy as np
import pandas as pd

import vireo
from vireo import tablefiles as tf

SYMBOLS = ["AAPL", "AMZN", "ASML", "BABA", "BAC", "COST", "CVX", "GOOG",
           "INTC", "JPM", "KO", "MA", "META", "MSFT", "NFLX", "NVDA", "ORCL",
           "PEP", "PFE", "SAP", "TSLA", "V", "WMT", "XOM"]
VENUES = ["XNAS", "XNYS"]
ROWS_PER_BATCH = 15_000  # per tag combination
BATCHES = 4
START = pd.Timestamp("2026-01-01", tz="UTC")
STEP_NS = 10**9          # about one quote a second per combination

T = TypeVar("T")


def _timed(fn: Callable[[], T]) -> Tuple[T, float]:
    begin = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - begin


def _du(path: str) -> int:
    total = 0
    for root, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


def _progress(items: Iterable[T], total: int, quiet: bool) -> Iterable[T]:
    from vireo.cli import progress
    return progress(items, total, "batches", quiet)


def make_batch(rng: np.random.Generator, batch: int, last_prices: np.ndarray) -> pd.DataFrame:
    """One batch of quotes as they would arrive: every combination's
    ROWS_PER_BATCH quotes, all combinations interleaved in time order."""
    combos = [(s, v) for s in SYMBOLS for v in VENUES]
    n = ROWS_PER_BATCH
    first = START.value + batch * n * STEP_NS
    frames = []
    for (symbol, venue), p0 in zip(combos, last_prices):
        jitter = rng.integers(0, STEP_NS // 2, n)
        steps = rng.normal(0.0, 0.0005, n).cumsum()
        frames.append(pd.DataFrame({
            "t": pd.to_datetime(first + np.arange(n, dtype=np.int64) * STEP_NS + jitter,
                                utc=True),
            "symbol": symbol, "venue": venue,
            "price": p0 * np.exp(steps),
            "size": rng.lognormal(4.0, 1.0, n).astype(np.float32),
            "spread": rng.uniform(0.01, 0.05, n).astype(np.float32)}))
    return pd.concat(frames, ignore_index=True).sort_values("t", kind="stable",
                                                           ignore_index=True)


def open_table(table_dir: str) -> Tuple[vireo.TimeSeriesTable, str]:
    """The demo's table, created or reused; a table left by an older demo
    with another schema is made anew."""
    tags = ["symbol", "venue"]
    values = {"price": "float64", "size": "float32", "spread": "float32"}
    existed = tf.table_exists(table_dir)
    try:
        return vireo.create(table_dir, tags=tags, values=values, exist_ok=True), \
            "reused" if existed else "created"
    except ValueError as e:
        print(f"  the table there has another schema ({e}); making it anew")
        shutil.rmtree(table_dir)
        return vireo.create(table_dir, tags=tags, values=values), "created anew"


def main(data_dir: Optional[str] = None, quiet: bool = False) -> None:
    data_dir = os.path.abspath(data_dir or os.path.join(os.getcwd(), "demo_data"))
    table_dir = os.path.join(data_dir, "quotes")
    os.makedirs(data_dir, exist_ok=True)
    table, how = open_table(table_dir)
    shown = os.path.relpath(table_dir)
    if shown.startswith(".."):
        shown = table_dir
    print(f"vireo demo: table {shown} ({how})")
    print(f"  {len(SYMBOLS)} symbols x {len(VENUES)} venues = "
          f"{len(SYMBOLS) * len(VENUES)} tag combinations; times are datetimes (UTC)")

    rng = np.random.default_rng(7)
    last_prices = rng.uniform(20, 600, len(SYMBOLS) * len(VENUES))
    modes = ["truncate"] + ["append"] * (BATCHES - 1)
    total_rows = 0
    total_bytes = 0
    write_time = 0.0
    lines: List[str] = []
    for batch in _progress(range(BATCHES), BATCHES, quiet):
        frame = make_batch(rng, batch, last_prices)
        last_prices = frame.groupby(["symbol", "venue"], sort=False)["price"].last().to_numpy()
        mode = modes[batch]
        stored, elapsed = _timed(lambda: table.write(frame, mode=mode))
        total_rows += stored
        total_bytes += int(frame.memory_usage(deep=False).sum())
        write_time += elapsed
        lines.append(f"  batch {batch + 1}: {stored:>9,} rows  {mode:<16} "
                     f"{elapsed * 1000:7.1f} ms  ({stored / elapsed / 1e6:5.1f} M rows/s)")
    print("\n".join(lines))
    print("  (each batch is a DataFrame in time order, symbols interleaved; write() groups "
          "the rows by tag combination)")

    # A late correction: the last minute of NVDA on XNAS is re-sent; the
    # overlapping rows are replaced.
    nvda = {"symbol": "NVDA", "venue": "XNAS"}
    tail = table.tail(60, tags=nvda)
    fix = tail.assign(price=tail["price"].round(2), size=np.float32(100),
                      spread=np.float32(0.01))
    _, elapsed = _timed(lambda: table.write(fix, mode="truncate_overlap"))
    print(f"  correction:       60 rows  truncate_overlap {elapsed * 1000:7.1f} ms")
    # A replayed feed that overlaps what is stored: old rows are skipped,
    # only the new ones land.
    later = fix.tail(10).assign(t=fix["t"].iloc[-1] + pd.to_timedelta(
        np.arange(1, 11), unit="s"))
    replay = pd.concat([fix.tail(10), later], ignore_index=True)
    stored, elapsed = _timed(lambda: table.write(replay, mode="skip_overlap"))
    print(f"  replay:           20 rows  skip_overlap     {elapsed * 1000:7.1f} ms "
          f"({stored} new rows stored)")
    print(f"  wrote {total_rows:,} rows ({total_bytes / 1e6:.0f} MB of DataFrames) at "
          f"{total_bytes / write_time / 1e6:.0f} MB/s, every batch durable; "
          f"{_du(table_dir) / 1e6:.0f} MB on disk")

    print("queries:")
    everything, elapsed = _timed(lambda: table.read())
    print(f"  table.read():                          {len(everything):>9,} rows "
          f"{elapsed * 1000:7.1f} ms")
    window, elapsed = _timed(lambda: table.read(
        ["t", "symbol", "venue", "price"], tags={"symbol": ["MSFT", "GOOG"]},
        start="2026-01-01 12:00", end="2026-01-01 13:00"))
    print(f"  MSFT+GOOG, 12:00-13:00 (both included): {len(window):>9,} rows "
          f"{elapsed * 1000:7.1f} ms")
    summary = window.groupby("symbol", observed=True)["price"].agg(["count", "mean"])
    for symbol, row in summary.iterrows():
        print(f"    {symbol:<5} {int(row['count']):>5} quotes, mean price {row['mean']:9.3f}")
    last, elapsed = _timed(lambda: table.tail(1, tags={"venue": "XNYS"},
                                              columns=["t", "symbol", "price"]))
    print(f"  last quote per symbol on XNYS:          {len(last):>9,} rows "
          f"{elapsed * 1000:7.1f} ms")
    for line in last.head(5).to_string(index=False).splitlines():
        print(f"    {line}")
    print(f"    ... and {len(last) - 5} more")
    prices = table.tail(25, tags=nvda, columns="price")["price"]
    print(f"  NVDA@XNAS last 25 prices after correction + replay: "
          f"{prices.head(3).round(2).tolist()} ...")
    combos = table.tags()
    print(f"  table.tags(): {len(combos)} combinations, "
          f"{int(combos['rows'].sum()):,} rows, from {combos['first'].min()} "
          f"to {combos['last'].max()}")
    print("next: try")
    for command in (f"vireo info {shown}", f"vireo tail {shown} -n 3 --tag symbol=NVDA",
                    f"vireo check {shown}"):
        print(f"  {command}")
    sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
