"""The `vireo` command, run as a subprocess: info, head, tail, check, demo,
progress bars and exit statuses."""

import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

import vireo
from conftest import run_on_terminal, run_vireo as run, snapshot


@pytest.fixture(scope="module")
def quotes(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("cli") / "quotes")
    table = vireo.create(path, tags=["symbol", "venue"],
                         values={"price": "float64", "size": "int32"})
    n = 30
    table.write(pd.DataFrame({
        "t": pd.date_range("2026-01-02 09:30", periods=n, freq="min", tz="UTC"),
        "symbol": ["AAPL", "MSFT", "GOOG"] * (n // 3),
        "venue": ["XNAS"] * (n // 2) + ["XNYS"] * (n // 2),
        "price": np.arange(n) + 0.5, "size": np.arange(n, dtype=np.int32)}))
    return path


def test_the_console_script_is_installed():
    script = shutil.which("vireo", path=os.path.dirname(sys.executable))
    assert script, "no vireo script next to the interpreter"
    out = subprocess.run([script, "--help"], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0
    for verb in ("info", "head", "tail", "check", "demo"):
        assert verb in out.stdout


def test_info(quotes):
    before = snapshot(quotes)
    out = run("info", quotes)
    assert out.returncode == 0, out.stderr
    text = out.stdout
    for part in (quotes, "datetime64[ns], UTC", "an entry every 4096 rows",
                 "price   value  float64", "size    value  int32", "symbol  tag    string",
                 "6 tag combinations, 30 rows", "left behind by an interrupted change: nothing"):
        assert part in text, text
    lines = text.splitlines()
    header = next(i for i, line in enumerate(lines) if line.startswith("symbol  venue"))
    assert lines[header + 1].split()[:3] == ["AAPL", "XNAS", "5"]
    # Aligned: every row of the combinations table starts its "rows" column
    # at the same place.
    ends = {len(line.split("  2026")[0]) for line in lines[header + 1:header + 7]}
    assert len(ends) == 1
    assert snapshot(quotes) == before


def test_info_json(quotes):
    out = run("info", quotes, "--json")
    assert out.returncode == 0, out.stderr
    doc = json.loads(out.stdout)
    assert doc["schema"] == {"time": "t", "tags": ["symbol", "venue"],
                             "values": {"price": "float64", "size": "int32"}}
    assert doc["timestamps"] == "datetime64[ns]"
    assert doc["rows"] == 30
    assert doc["first"] == "2026-01-02T09:30:00+00:00"
    assert len(doc["combinations"]) == 6
    assert doc["combinations"][0] == {
        "tags": {"symbol": "AAPL", "venue": "XNAS"}, "sub_table": "sub,symbol=AAPL,venue=XNAS",
        "rows": 5, "first": "2026-01-02T09:30:00+00:00", "last": "2026-01-02T09:42:00+00:00"}
    assert doc["leftovers"] == []


def test_info_lists_what_an_interrupted_change_left(quotes, tmp_path):
    copy = str(tmp_path / "copy")
    shutil.copytree(quotes, copy)
    open(os.path.join(copy, "sub,symbol=AAPL,venue=XNAS", "mess.lock"), "wb").close()
    out = run("info", copy, "--json")
    assert json.loads(out.stdout)["leftovers"] == ["sub,symbol=AAPL,venue=XNAS/mess.lock"]
    assert "sub,symbol=AAPL,venue=XNAS/mess.lock" in run("info", copy).stdout


def test_tail_and_head(quotes):
    out = run("tail", quotes, "-n", "2", "--tag", "symbol=MSFT", "--columns", "t,venue,price")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].split() == ["t", "venue", "price"]
    assert len(lines) == 5  # header, 2 rows each on XNAS and XNYS
    assert lines[1].split()[-2:] == ["XNAS", "10.5"]
    assert lines[-1].split()[-2:] == ["XNYS", "28.5"]
    out = run("head", quotes, "-n", "1", "--tag", "venue=XNYS", "--tag", "symbol=AAPL",
              "--tag", "symbol=GOOG")
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].split() == ["t", "symbol", "venue", "price", "size"]
    assert [line.split()[2] for line in lines[1:]] == ["AAPL", "GOOG"]


def test_tail_of_nothing(quotes):
    out = run("tail", quotes, "--tag", "symbol=NONE")
    assert out.returncode == 0
    assert out.stdout.splitlines() == ["t  symbol  venue  price  size", "(no rows)"]


@pytest.mark.parametrize("args,message", [
    (["tail", "{}", "--columns", "t,nope"], "no column 'nope'"),
    (["head", "{}", "--tag", "nope=1"], "'nope' is not a tag column"),
    (["head", "{}", "--tag", "symbol"], "expected name=value"),
    (["info", "{missing}"], "no vireo table"),
    (["tail", "{missing}"], "no vireo table"),
    (["check", "{missing}"], "no directory"),
])
def test_usage_errors_exit_2(quotes, tmp_path, args, message):
    missing = str(tmp_path / "missing")
    out = run(*[a.format(quotes, missing=missing) for a in args])
    assert out.returncode == 2
    assert message in out.stderr
    assert not os.path.exists(missing)


def test_check_of_a_sound_table(quotes):
    before = snapshot(quotes)
    out = run("check", quotes)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.startswith(f"ok: {quotes}: 6 sub-tables, 30 rows, no problems")
    out = run("check", quotes, "--json")
    doc = json.loads(out.stdout)
    assert doc["ok"] is True and doc["problems"] == [] and doc["rows"] == 30
    assert snapshot(quotes) == before


def test_check_of_a_damaged_table(quotes, tmp_path):
    copy = str(tmp_path / "copy")
    shutil.copytree(quotes, copy)
    sub = "sub,symbol=GOOG,venue=XNYS"
    with open(os.path.join(copy, sub, "price.bin"), "r+b") as f:
        f.truncate(3)
    with open(os.path.join(copy, "STR_REF.pb"), "wb") as f:
        f.write(b"\x0a\xff nonsense")
    before = snapshot(copy)
    out = run("check", copy)
    assert out.returncode == 1
    lines = out.stdout.splitlines()
    assert lines[0] == f"2 problems in {copy}:"
    assert lines[1].split() == ["where", "problem"]
    wheres = [line.split("  ")[0] for line in lines[2:4]]
    assert sorted(wheres) == ["STR_REF.pb", sub + "/price.bin"]
    assert lines[2].index("does not parse") == lines[1].index("problem") or \
        lines[3].index("holds 3 bytes") == lines[1].index("problem")
    doc = json.loads(run("check", copy, "--json").stdout)
    assert doc["ok"] is False
    assert {p["where"] for p in doc["problems"]} == {"STR_REF.pb", sub + "/price.bin"}
    assert snapshot(copy) == before


@pytest.mark.parametrize("extra,env,shown", [
    ([], {}, True),
    (["--quiet"], {}, False),
    ([], {"TQDM_DISABLE": "1"}, False),
])
def test_progress_only_on_a_terminal(quotes, extra, env, shown):
    stdout, terminal = run_on_terminal(["check", quotes, *extra], env)
    assert stdout.startswith("ok:")
    assert ("sub-tables" in terminal) == shown, terminal
    # Never on a pipe.
    assert run("check", quotes).stderr == ""


def test_demo(tmp_path):
    out = run("demo", str(tmp_path / "demo"), cwd=str(tmp_path))
    assert out.returncode == 0, out.stderr
    assert out.stderr == ""  # no progress bar on a pipe
    text = out.stdout
    assert "vireo demo: table demo/quotes (created)" in text
    assert "(10 new rows stored)" in text
    assert "next: try" in text
    table = vireo.open(str(tmp_path / "demo" / "quotes"))
    assert table.info().rows == 2_880_010
    assert run("check", str(tmp_path / "demo" / "quotes")).returncode == 0
    again = run("demo", "demo", cwd=str(tmp_path))
    assert "(reused)" in again.stdout
    assert vireo.open(str(tmp_path / "demo" / "quotes")).info().rows == 2_880_010


def test_demo_default_location(tmp_path):
    """Without DIR the demo uses ./demo_data, and replaces a table an older
    demo left there with another schema."""
    old = str(tmp_path / "demo_data" / "quotes")
    vireo.create(old, tags=["symbol", "venue"], values={"price": "float64"},
                 timestamps="int64")
    out = run("demo", cwd=str(tmp_path))
    assert out.returncode == 0, out.stderr
    assert "making it anew" in out.stdout
    assert vireo.open(old).schema.timestamps == "datetime64[ns]"
