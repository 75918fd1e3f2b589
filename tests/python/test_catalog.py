"""The tables under a directory: vireo.list_tables and `vireo ls`."""

import json
import os

import pandas as pd
import pytest

import vireo
from conftest import make_meta, run_python, run_vireo


@pytest.fixture
def root(tmp_path):
    """quotes (3 combinations, datetimes), archive/2025/ticks (int64 times,
    no rows), a directory without tables, and a hidden one holding a table
    (an import still being built)."""
    quotes = vireo.create(str(tmp_path / "quotes"), tags=["symbol"], values={"p": "float64"})
    quotes.write(pd.DataFrame({"t": pd.date_range("2026-01-02", periods=6, freq="h"),
                               "symbol": ["A", "B", "C"] * 2, "p": range(6)}))
    vireo.create(str(tmp_path / "archive" / "2025" / "ticks"), tags=[], values={"v": "int32"},
                 timestamps="int64")
    os.makedirs(tmp_path / "notes")
    vireo.create(str(tmp_path / ".quotes.vireo-import-1-abcdef12" / "quotes"), tags=[],
                 values={"v": "int32"})
    return tmp_path


def test_one_row_per_table_with_its_figures(root):
    listed = vireo.list_tables(root)
    assert list(listed.columns) == ["path", "combinations", "rows", "first", "last", "bytes",
                                    "error"]
    assert listed["path"].tolist() == ["archive/2025/ticks", "quotes"]
    ticks, quotes = (row for _, row in listed.iterrows())
    info = vireo.open(root / "quotes").info()
    assert (quotes["combinations"], quotes["rows"]) == (3, 6)
    assert (quotes["first"], quotes["last"]) == (info.first, info.last)
    assert quotes["first"] == pd.Timestamp("2026-01-02", tz="UTC")
    assert (ticks["rows"], ticks["first"], ticks["last"]) == (0, None, None)
    assert quotes["bytes"] > ticks["bytes"] > 0 and quotes["error"] is None
    # The root itself a table; a root without tables.
    assert vireo.list_tables(root / "quotes")["path"].tolist() == ["."]
    assert len(vireo.list_tables(root / "notes")) == 0
    with pytest.raises(FileNotFoundError):
        vireo.list_tables(root / "nope")


def test_figures_follow_writes_of_other_processes(root):
    before = vireo.list_tables(root).set_index("path")
    done = run_python("""
        import sys, numpy as np, vireo
        vireo.open(sys.argv[1]).write({"t": np.arange(100_000), "v": np.ones(100_000, np.int32)})
    """, str(root / "archive" / "2025" / "ticks"))
    assert done.returncode == 0, done.stderr
    after = vireo.list_tables(root).set_index("path")
    ticks = after.loc["archive/2025/ticks"]
    assert (ticks["rows"], ticks["first"], ticks["last"]) == (100_000, 0, 99_999)
    assert ticks["bytes"] >= before.loc["archive/2025/ticks", "bytes"] + 12 * 100_000


def test_a_table_that_cannot_be_read_is_listed_with_the_reason(root):
    newer = make_meta(format_version=99)
    with open(root / "quotes" / "META.pb", "wb") as f:
        f.write(newer.SerializeToString())
    listed = vireo.list_tables(root).set_index("path")
    assert "format version 99" in listed.loc["quotes", "error"]
    assert pd.isna(listed.loc["quotes", "rows"])
    assert listed.loc["archive/2025/ticks", "error"] is None


def test_the_ls_command(root):
    done = run_vireo("ls", str(root))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].split() == ["path", "combinations", "rows", "first", "last", "size",
                                "error"]
    assert lines[1].split()[:5] == ["archive/2025/ticks", "0", "0", "-", "-"]
    assert lines[2].split()[:4] == ["quotes", "3", "6", "2026-01-02"]
    doc = json.loads(run_vireo("ls", str(root), "--json").stdout)
    assert doc["root"] == str(root)
    quotes = doc["tables"][1]
    assert quotes["path"] == "quotes" and quotes["rows"] == 6 and quotes["error"] is None
    assert quotes["first"] == "2026-01-02T00:00:00+00:00" and quotes["bytes"] > 0
    assert doc["tables"][0]["first"] is None
    # A table that cannot be read is a finding; a missing root a usage error.
    with open(root / "quotes" / "META.pb", "wb") as f:
        f.write(make_meta(format_version=99).SerializeToString())
    done = run_vireo("ls", str(root))
    assert done.returncode == 1 and "format version 99" in done.stdout
    assert run_vireo("ls", str(root / "nope")).returncode == 2
