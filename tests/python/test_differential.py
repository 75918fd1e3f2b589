"""Random batches under every append mode, checked after each step against a
small model of the rows each sub-table must hold, and again after the table
is reopened."""

import random

import numpy as np
import pytest

import vireo
from vireo import proto
from conftest import create_table, selector

MODES = [vireo.Append, vireo.TruncateExisting, vireo.TruncateExistingOverlap,
         vireo.SkipOverlap]
# TruncateExisting empties a sub-table; drawn less often, so that sub-tables
# grow past several index entries.
MODE_WEIGHTS = [4, 1, 3, 4]
HOSTS = ["b", "a", "B"]
REGIONS = ["eu", "us"]
DENSITY = 3
STEPS = 120
NO_TIMESTAMP = -(2**63)
OUT_OF_RANGE = "Out of range timestamp"
SKIPPED_OVERLAP = "Overlap was skipped"
TAG_ORDERS = [(), ("host",), ("region",), ("host", "region"),
              ("region", "host")]


class Model:
    """The rows (t, v) each sub-table must hold, by (host, region), and the
    order in which the sub-tables were created."""

    def __init__(self):
        self.rows = {}
        self.created = []

    def append(self, batch, mode):
        """Applies `batch` (a list of (combo, t, v)) as the store must, run by
        run. Returns None, or the start of the error message expected from
        the first run that fails: then the whole call is refused and nothing
        changes."""
        saved = ({combo: list(rows) for combo, rows in self.rows.items()},
                 list(self.created))
        begin = 0
        for i in range(1, len(batch) + 1):
            if i == len(batch) or batch[i][0] != batch[begin][0]:
                run = batch[begin:i]
                error = self._append_run(run[0][0], [r[1:] for r in run], mode)
                if error:
                    self.rows, self.created = saved
                    return error
                begin = i
        return None

    def _append_run(self, combo, run, mode):
        if combo not in self.rows:
            self.rows[combo] = []
            self.created.append(combo)
        rows = self.rows[combo]
        if mode == vireo.TruncateExisting:
            rows.clear()
        latest = rows[-1][0] if rows else NO_TIMESTAMP
        if mode == vireo.TruncateExistingOverlap and run[0][0] <= latest:
            rows[:] = [r for r in rows if r[0] < run[0][0]]
            latest = rows[-1][0] if rows else NO_TIMESTAMP
        accepted = []
        for t, v in run:
            if t < latest:
                if mode != vireo.SkipOverlap:
                    return OUT_OF_RANGE
                if accepted:
                    return SKIPPED_OVERLAP
                continue
            if t == latest and mode == vireo.SkipOverlap and not accepted:
                continue
            accepted.append((t, v))
            latest = t
        rows.extend(accepted)
        return None

    def expected(self, combos, start=None, end=None, include_start=True,
                 include_end=False, last_n=None):
        """[(combo, t, v)] that a query over `combos`, in this order,
        returns."""
        out = []
        for combo in combos:
            rows = self.rows[combo]
            ts = np.array([r[0] for r in rows], dtype=np.int64)
            if last_n is not None:
                begin, stop = len(rows) - min(len(rows), last_n), len(rows)
            else:
                begin, stop = 0, len(rows)
                if start is not None:
                    begin = int(np.searchsorted(
                        ts, start, "left" if include_start else "right"))
                if end is not None:
                    stop = int(np.searchsorted(
                        ts, end, "right" if include_end else "left"))
            out += [(combo, *r) for r in rows[begin:stop]]
        return out


def ordered(combos, tag_order):
    """`combos` sorted stably by the named tags' bytes."""
    names = ("host", "region")
    return sorted(combos, key=lambda c: tuple(c[names.index(n)].encode()
                                              for n in tag_order))


def random_batch(rng, model, next_v):
    """Rows of a few runs whose timestamps start near the sub-table's latest
    one, so that overlaps and rows out of order are common."""
    batch = []
    if rng.random() < 0.03:
        return batch
    for _ in range(rng.randint(1, 4)):
        combo = (rng.choice(HOSTS), rng.choice(REGIONS))
        rows = model.rows.get(combo)
        t = rows[-1][0] if rows else rng.randint(0, 30)
        t += rng.randint(-8, 3) if rng.random() < 0.4 else rng.randint(0, 3)
        for _ in range(rng.randint(1, 8)):
            batch.append((combo, t, float(next_v)))
            next_v += 1
            t += (-rng.randint(1, 3) if rng.random() < 0.04
                  else rng.choice([0, 0, 1, 2, 5]))
    return batch


def to_columns(batch, refs):
    return {
        "t": np.array([r[1] for r in batch], dtype=np.int64),
        "host": np.array([refs[r[0][0]] for r in batch], dtype=np.uint32),
        "region": np.array([refs[r[0][1]] for r in batch], dtype=np.uint32),
        "v": np.array([r[2] for r in batch], dtype=np.float64),
        "w": np.array([-int(r[2]) for r in batch], dtype=np.int32),
    }


def random_time_fields(rng, model):
    ts = [r[0] for rows in model.rows.values() for r in rows] or [0]
    lo, hi = min(ts) - 2, max(ts) + 2
    fields = {}
    if rng.random() < 0.7:
        fields["start"] = rng.randint(lo, hi)
    if rng.random() < 0.7:
        fields["end"] = rng.randint(lo, hi)
    fields["include_start"] = rng.random() < 0.5
    fields["include_end"] = rng.random() < 0.5
    return fields


def query(table, tags=(), tag_order=(), **time_fields):
    return table.query(selector(("t", "v", "w", "host", "region"), tags=tags,
                                tag_order=tag_order, **time_fields))


def assert_result(result, expected, refs, context):
    if not expected:
        assert result == {}, context
        return
    assert result.keys() == {"t", "v", "w", "host", "region"}, context
    got = list(zip(result["host"].tolist(), result["region"].tolist(),
                   result["t"].tolist(), result["v"].tolist(),
                   result["w"].tolist()))
    want = [(refs[c[0]], refs[c[1]], t, v, -int(v)) for c, t, v in expected]
    assert got == want, context


def check(table, model, refs, rng, context):
    # Every row, sub-tables in creation order.
    assert_result(query(table), model.expected(model.created), refs,
                  f"{context}: all rows")
    for _ in range(3):
        fields = random_time_fields(rng, model)
        tag_order = rng.choice(TAG_ORDERS)
        assert_result(
            query(table, tag_order=tag_order, **fields),
            model.expected(ordered(model.created, tag_order), **fields), refs,
            f"{context}: {fields} order {tag_order}")
    last_n = rng.randint(0, 6)
    tag_order = rng.choice(TAG_ORDERS)
    assert_result(
        query(table, tag_order=tag_order, last_n=last_n),
        model.expected(ordered(model.created, tag_order), last_n=last_n),
        refs, f"{context}: last_n {last_n} order {tag_order}")
    # Some hosts and regions, in a total order.
    hosts = rng.sample(HOSTS, rng.randint(1, len(HOSTS)))
    regions = rng.sample(REGIONS, rng.randint(1, len(REGIONS)))
    fields = random_time_fields(rng, model)
    chosen = [c for c in model.created if c[0] in hosts and c[1] in regions]
    assert_result(
        query(table, tags=[("host", hosts), ("region", regions)],
              tag_order=("region", "host"), **fields),
        model.expected(ordered(chosen, ("region", "host")), **fields), refs,
        f"{context}: hosts {hosts} regions {regions} {fields}")


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_appends_match_model(tmp_path, seed):
    rng = random.Random(seed)
    path = tmp_path / "table"
    table = create_table(path, tags=("host", "region"),
                         values=(("v", proto.ColumnSchema.DOUBLE),
                                 ("w", proto.ColumnSchema.INT32)),
                         index_density=DENSITY)
    refs = dict(zip(HOSTS + REGIONS, table.mint_str_refs(HOSTS + REGIONS)))
    model = Model()
    next_v = 0
    outcomes = {"ok": 0, OUT_OF_RANGE: 0, SKIPPED_OVERLAP: 0}
    for step in range(STEPS):
        batch = random_batch(rng, model, next_v)
        next_v += len(batch)
        mode = rng.choices(MODES, MODE_WEIGHTS)[0]
        context = f"seed {seed} step {step} mode {mode.name} batch {batch}"
        expected_error = model.append(batch, mode)
        try:
            table.append_data(to_columns(batch, refs), mode)
            error = None
        except ValueError as e:
            error = str(e)
        if expected_error is None:
            assert error is None, f"{context}: unexpected error {error}"
        else:
            assert error is not None and error.startswith(expected_error), (
                f"{context}: expected '{expected_error}', got {error}")
        outcomes[expected_error or "ok"] += 1

        check(table, model, refs, rng, context)
        if step % 10 == 9:
            table = vireo.Table(str(path), None)
            check(table, model, refs, rng, f"{context} (reopened)")

    # The run exercised what it is meant to.
    assert all(count > 0 for count in outcomes.values()), outcomes
    assert sum(len(rows) > 0 for rows in model.rows.values()) >= 4
