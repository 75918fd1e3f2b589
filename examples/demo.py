"""A tour of vireo on synthetic market data.

Creates (or reuses) the table ./demo_data/quotes, appends a few million rows
across 48 tag combinations in several batches and append modes, then queries
it back by time range, by last_n and in tag order, and prints what it did.
Run it again and it rewrites the same table: the first batch truncates each
sub-table.
"""

import os
import shutil
import time

import numpy as np

import vireo

DATA_DIR = os.path.join(os.getcwd(), "demo_data")
TABLE_DIR = os.path.join(DATA_DIR, "quotes")

SYMBOLS = ["AAPL", "AMZN", "ASML", "BABA", "BAC", "COST", "CVX", "GOOG",
           "INTC", "JPM", "KO", "MA", "META", "MSFT", "NFLX", "NVDA", "ORCL",
           "PEP", "PFE", "SAP", "TSLA", "V", "WMT", "XOM"]
VENUES = ["XNAS", "XNYS"]
ROWS_PER_BATCH = 15_000  # per tag combination
BATCHES = 4
START_NS = 1_767_225_600 * 10**9  # 2026-01-01T00:00:00Z
STEP_NS = 10**9                   # about one quote a second


def metadata():
    return vireo.make_table_meta(
        tags=["symbol", "venue"],
        values={"price": np.float64, "size": np.float32, "spread": np.float32},
        name="quotes")


def make_batch(rng, refs, batch, start_prices):
    """One batch: ROWS_PER_BATCH rows per combination, sorted by tags then
    time, so that each combination is one run."""
    columns = {name: [] for name in ("t", "symbol", "venue", "price", "size", "spread")}
    for (symbol_ref, venue_ref), p0 in zip(refs, start_prices):
        n = ROWS_PER_BATCH
        first = START_NS + batch * n * STEP_NS
        jitter = rng.integers(0, STEP_NS // 2, n)
        t = first + np.arange(n, dtype=np.int64) * STEP_NS + jitter
        steps = rng.normal(0.0, 0.0005, n).cumsum()
        columns["t"].append(t)
        columns["symbol"].append(np.full(n, symbol_ref, dtype=np.uint32))
        columns["venue"].append(np.full(n, venue_ref, dtype=np.uint32))
        columns["price"].append(p0 * np.exp(steps))
        columns["size"].append(rng.lognormal(4.0, 1.0, n).astype(np.float32))
        columns["spread"].append(rng.uniform(0.01, 0.05, n).astype(np.float32))
    return {name: np.concatenate(parts) for name, parts in columns.items()}


def timed(fn):
    begin = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - begin
    return result, elapsed


def du(path):
    total = 0
    for root, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total


def main():
    os.makedirs(DATA_DIR, exist_ok=True)
    reused = os.path.exists(os.path.join(TABLE_DIR, "META.pb"))
    table = vireo.Table(TABLE_DIR, metadata())
    print(f"vireo demo: table {os.path.relpath(TABLE_DIR)} "
          f"({'reused' if reused else 'created'})")

    symbol_refs = table.mint_str_refs(SYMBOLS)
    venue_refs = table.mint_str_refs(VENUES)
    refs = [(s, v) for s in symbol_refs for v in venue_refs]
    print(f"  minted {len(SYMBOLS)} symbols and {len(VENUES)} venues: "
          f"{len(refs)} tag combinations")

    rng = np.random.default_rng(7)
    start_prices = rng.uniform(20, 600, len(refs))
    modes = [vireo.TruncateExisting] + [vireo.Append] * (BATCHES - 1)
    total_rows = 0
    total_bytes = 0
    append_time = 0.0
    for batch, mode in enumerate(modes):
        data = make_batch(rng, refs, batch, start_prices)
        start_prices = np.array([data["price"][(i + 1) * ROWS_PER_BATCH - 1]
                                 for i in range(len(refs))])
        _, elapsed = timed(lambda: table.append_data(data, mode))
        rows = len(data["t"])
        total_rows += rows
        total_bytes += sum(a.nbytes for a in data.values())
        append_time += elapsed
        print(f"  batch {batch + 1}: {rows:>9,} rows  {mode.name:<16} "
              f"{elapsed * 1000:7.1f} ms  ({rows / elapsed / 1e6:5.1f} M rows/s)")

    # A late correction: the last minute of NVDA on XNAS is re-sent; the
    # overlapping rows are replaced.
    nvda = table.mint_str_refs(["NVDA"])[0]
    xnas = table.mint_str_refs(["XNAS"])[0]
    tail = table.query(vireo.make_selector(
        ["t", "price"], tags={"symbol": "NVDA", "venue": "XNAS"}, last_n=60))
    fix = {
        "t": tail["t"].copy(),
        "symbol": np.full(60, nvda, np.uint32),
        "venue": np.full(60, xnas, np.uint32),
        "price": np.round(tail["price"], 2),
        "size": np.full(60, 100, np.float32),
        "spread": np.full(60, 0.01, np.float32),
    }
    _, elapsed = timed(lambda: table.append_data(fix, vireo.TruncateExistingOverlap))
    print(f"  correction: 60 rows  TruncateExistingOverlap  {elapsed * 1000:7.1f} ms")
    # A replayed feed that overlaps what is stored: old rows are skipped,
    # only the new ones land.
    replay = dict(fix)
    replay["t"] = np.concatenate([fix["t"][-10:], fix["t"][-1] + STEP_NS * np.arange(1, 11)])
    for name in ("symbol", "venue", "price", "size", "spread"):
        replay[name] = np.concatenate([fix[name][-10:], fix[name][-10:]])
    _, elapsed = timed(lambda: table.append_data(replay, vireo.SkipOverlap))
    print(f"  replay:     20 rows  SkipOverlap (10 new)   {elapsed * 1000:7.1f} ms")

    print(f"  appended {total_rows:,} rows ({total_bytes / 1e6:.0f} MB of arrays) "
          f"at {total_bytes / append_time / 1e6:.0f} MB/s, every batch durable; "
          f"{du(TABLE_DIR) / 1e6:.0f} MB on disk (tags live in the directory names)")

    print("queries:")
    day = 86_400 * 10**9
    hour = 3_600 * 10**9
    everything, elapsed = timed(lambda: table.query(
        vireo.make_selector(["t", "price", "size", "spread"])))
    print(f"  all rows, 4 columns:            {len(everything['t']):>9,} rows "
          f"{elapsed * 1000:7.1f} ms")

    window = vireo.make_selector(
        ["t", "symbol", "venue", "price"], tags={"symbol": ["MSFT", "GOOG"]},
        start=START_NS + day // 2, end=START_NS + day // 2 + hour,
        tag_order=["symbol", "venue"])
    result, elapsed = timed(lambda: table.query(window))
    print(f"  MSFT+GOOG, one hour, by symbol: {len(result['t']):>9,} rows "
          f"{elapsed * 1000:7.1f} ms")
    names = table.resolve_str_refs(np.unique(result["symbol"]).tolist())
    for name, ref in zip(names, np.unique(result["symbol"])):
        mask = result["symbol"] == ref
        print(f"    {name:<5} {mask.sum():>5} quotes, mean price "
              f"{result['price'][mask].mean():9.3f}")

    last, elapsed = timed(lambda: table.query(vireo.make_selector(
        ["t", "symbol", "venue", "price"], tags={"venue": "XNYS"}, last_n=1,
        tag_order=["symbol"])))
    print(f"  last quote per symbol on XNYS:  {len(last['t']):>9,} rows "
          f"{elapsed * 1000:7.1f} ms")
    symbols = table.resolve_str_refs(last["symbol"].tolist(), True)
    for name, ts, price in list(zip(symbols, last["t"], last["price"]))[:5]:
        stamp = np.datetime64(int(ts), "ns").astype("datetime64[s]")
        print(f"    {name:<5} {stamp}  {price:9.3f}")
    print(f"    ... and {len(symbols) - 5} more")
    fixed = table.query(vireo.make_selector(
        ["price"], tags={"symbol": "NVDA", "venue": "XNAS"}, last_n=25))
    print(f"  NVDA@XNAS last 25 prices after correction + replay: "
          f"{fixed['price'][:3].round(2).tolist()} ...")
    del table


if __name__ == "__main__":
    main()
