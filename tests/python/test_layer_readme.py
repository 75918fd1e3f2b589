"""The README's Python examples run, and print what the README shows; and
the layer on a real, public dataset."""

import contextlib
import io
import os
import re

import numpy as np
import pandas as pd
import pytest

import vireo

README = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")


def readme_examples():
    """[(code, [printed outputs shown after it])], grouped as scripts/run_tests.sh
    groups them for mypy: a block that does not start with an import continues
    the example before it."""
    with open(README) as f:
        text = f.read()
    examples = []
    for match in re.finditer(r"^```(\w*)\n(.*?)^```", text, re.S | re.M):
        language, body = match.groups()
        if language == "python":
            if not examples or body.startswith(("import ", "from ")):
                examples.append(["", []])
            examples[-1][0] += body
        elif language == "" and examples:
            examples[-1][1].append(body)
    return examples


def test_the_readme_examples_run_and_print_what_it_shows(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    examples = readme_examples()
    assert len(examples) >= 2
    for code, outputs in examples:
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile(code, "README.md", "exec"), {})
        for shown in outputs:
            assert shown in printed.getvalue(), printed.getvalue()


def test_a_public_dataset_round_trips(tmp_path):
    """Monthly prices of five stocks, 2000-2010 (vega-datasets' stocks.csv)."""
    vega_datasets = pytest.importorskip("vega_datasets")
    csv = os.path.join(os.path.dirname(vega_datasets.__file__), "_data", "stocks.csv")
    stocks = pd.read_csv(csv)
    stocks["date"] = pd.to_datetime(stocks["date"], format="%b %d %Y")
    assert len(stocks) == 560 and stocks["symbol"].nunique() == 5

    table = vireo.create(str(tmp_path / "stocks"), tags=["symbol"],
                         values={"price": "float64"}, time="date")
    assert table.write(stocks) == 560
    back = table.read()
    assert list(back.columns) == ["date", "symbol", "price"]
    expected = stocks.sort_values(["symbol", "date"], kind="stable").reset_index(drop=True)
    assert back["symbol"].astype(str).tolist() == expected["symbol"].tolist()
    assert back["date"].dt.tz_localize(None).tolist() == expected["date"].tolist()
    assert np.array_equal(back["price"].to_numpy(), expected["price"].to_numpy())

    # A window, per-symbol stats and the last row of each symbol agree with
    # pandas on the CSV.
    window = table.read(tags={"symbol": ["AAPL", "MSFT"]}, start="2008-01-01",
                        end="2008-12-01")
    mask = stocks["symbol"].isin(["AAPL", "MSFT"]) & \
        stocks["date"].between("2008-01-01", "2008-12-01")
    assert len(window) == int(mask.sum()) == 24
    means = window.groupby("symbol", observed=True)["price"].mean()
    assert np.allclose(means.to_numpy(),
                       stocks[mask].groupby("symbol")["price"].mean().to_numpy())
    last = table.tail(1)
    assert last["date"].dt.tz_localize(None).tolist() == \
        stocks.groupby("symbol")["date"].max().tolist()
    assert table.tags()["rows"].tolist() == stocks.groupby("symbol").size().tolist()
