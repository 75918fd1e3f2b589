"""Benchmark of vireo's array utilities against numpy and pandas.

    python bench/bench_utilities.py [--quick]

Workloads (10 million elements, or 1 million with --quick):
  - fast_unique on uint32 values drawn from 1,000 distinct values, and from
    a tenth of the element count (1 million) distinct values, against
    numpy.unique(..., return_inverse=True) and pandas.factorize;
  - bundle_table on rows with two indicators and four features, against a
    plain-numpy equivalent (searchsorted position lookup and a fancy-indexed
    assignment).

Every contender's output is checked against vireo's before timing. Each
repetition runs every contender once, in turn; the figures are medians.
ratio is the contender's median over vireo's (vireo's speedup).
"""

import argparse
import time

import numpy as np
import pandas as pd

from vireo import bundle_table, fast_unique

SEED = 20240611


def _time_once(fn, times, name):
    start = time.perf_counter()
    fn()
    times.setdefault(name, []).append(time.perf_counter() - start)


def _measure(contenders, repeats):
    """Runs each contender once per repetition, alternating; returns medians."""
    times = {}
    for fn in contenders.values():  # warm-up, untimed
        fn()
    for _ in range(repeats):
        for name, fn in contenders.items():
            _time_once(fn, times, name)
    return {name: float(np.median(t)) for name, t in times.items()}


def _unique_inputs(n, distinct, rng):
    pool = rng.choice(np.iinfo(np.uint32).max, size=distinct, replace=False)
    return pool.astype(np.uint32)[rng.integers(0, distinct, size=n)]


def _numpy_unique(values):
    return np.unique(values, return_inverse=True)


def _check_unique(values):
    distinct, inverse = fast_unique(values)
    codes, uniques = pd.factorize(values)
    assert np.array_equal(distinct, uniques)
    assert np.array_equal(inverse, codes)
    np_distinct, np_inverse = _numpy_unique(values)
    assert np.array_equal(np_distinct[np_inverse], values)
    assert np.array_equal(np.sort(distinct), np_distinct)


def numpy_bundle(table_data, valid_indicators, indicators, features):
    """bundle_table in plain numpy.

    Each row's position on an indicator's axis is found by binary search in
    the sorted admitted values; the last position of a value admitted twice
    wins (stable sort, rightmost match). Rows with a value not admitted are
    dropped, then the feature rows are assigned to their cells in row order
    (numpy applies a one-dimensional integer index in order, so a later row
    overwrites an earlier one; the output check against vireo confirms it).
    """
    num_rows = next(iter(table_data.values())).size
    shape = [len(valid_indicators[name]) for name in indicators]
    shape.append(len(features))
    keep = np.ones(num_rows, dtype=bool)
    cell = np.zeros(num_rows, dtype=np.int64)
    for name in indicators:
        admitted = valid_indicators[name]
        column = table_data[name]
        if admitted.size == 0:
            keep[:] = False
            continue
        order = np.argsort(admitted, kind="stable")
        ordered = admitted[order]
        found = np.searchsorted(ordered, column, side="right") - 1
        np.maximum(found, 0, out=found)
        keep &= ordered[found] == column
        cell *= admitted.size
        cell += order[found]
    result = np.zeros(shape, dtype=np.float32)
    rows = np.column_stack([table_data[name] for name in features])
    result.reshape(-1, len(features))[cell[keep]] = rows[keep]
    return result


def _bundle_inputs(n, rng):
    def indicator(count):
        admitted = rng.choice(1 << 40, size=count + count // 20, replace=False)
        admitted = admitted.astype(np.int64) - (1 << 39)
        column = admitted[rng.integers(0, admitted.size, size=n)]
        # The last 5% of the values are not admitted; one value is admitted
        # twice, so its later position wins.
        admitted = admitted[:count].copy()
        admitted[count // 2] = admitted[count // 3]
        return admitted, column

    first_admitted, first = indicator(1000)
    second_admitted, second = indicator(100)
    table_data = {"a": first, "b": second}
    features = ["f0", "f1", "f2", "f3"]
    for name in features:
        table_data[name] = rng.standard_normal(n).astype(np.float32)
    valid = {"a": first_admitted, "b": second_admitted}
    return table_data, valid, ["a", "b"], features


def run(quick):
    n = 1_000_000 if quick else 10_000_000
    repeats = 3 if quick else 5
    rng = np.random.default_rng(SEED)
    results = []

    def record(workload, medians):
        base = medians["vireo"]
        for contender, median in medians.items():
            results.append({
                "workload": workload,
                "contender": contender,
                "median_s": median,
                "repeats": repeats,
                "ratio": None if contender == "vireo" else median / base,
            })

    for distinct in (1000, n // 10):
        values = _unique_inputs(n, distinct, rng)
        _check_unique(values)
        record(f"fast_unique n={n:,} distinct={distinct:,}", _measure({
            "vireo": lambda: fast_unique(values),
            "numpy.unique": lambda: _numpy_unique(values),
            "pandas.factorize": lambda: pd.factorize(values),
        }, repeats))

    args = _bundle_inputs(n, rng)
    expected = bundle_table(*args)
    assert np.array_equal(numpy_bundle(*args), expected)
    assert np.count_nonzero(expected) > 0
    record(f"bundle_table rows={n:,} indicators=2 features=4", _measure({
        "vireo": lambda: bundle_table(*args),
        "numpy searchsorted": lambda: numpy_bundle(*args),
    }, repeats))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="1 million elements instead of 10 million")
    results = run(parser.parse_args().quick)
    print(f"{'workload':<52} {'contender':<20} {'median ms':>10} "
          f"{'repeats':>7} {'vireo speedup':>14}")
    for row in results:
        ratio = "" if row["ratio"] is None else f"{row['ratio']:.2f}x"
        print(f"{row['workload']:<52} {row['contender']:<20} "
              f"{row['median_s'] * 1e3:>10.1f} {row['repeats']:>7} "
              f"{ratio:>14}")


if __name__ == "__main__":
    main()
