"""make_table_meta and make_selector build the messages a table takes."""

import numpy as np
import pytest

import vireo
from vireo import proto


@pytest.fixture
def raw_quotes(tmp_path):
    """A table from `make_table_meta`: tags sym and venue, values px and qty,
    six rows."""
    meta = vireo.make_table_meta(
        tags=["sym", "venue"], values={"px": np.float64, "qty": "float32"},
        name="quotes", index_density=4)
    t = vireo.Table(str(tmp_path / "q"), meta)
    refs = dict(zip(["a", "b", "x", "y"],
                    t.mint_str_refs(["a", "b", "x", "y"])))
    sym = ["b", "b", "a", "a", "a", "b"]
    venue = ["x", "x", "x", "x", "y", "y"]
    t.append_data({
        "t": np.array([1, 2, 1, 2, 3, 5], dtype=np.int64),
        "sym": np.array([refs[s] for s in sym], dtype=np.uint32),
        "venue": np.array([refs[v] for v in venue], dtype=np.uint32),
        "px": np.arange(6, dtype=np.float64),
        "qty": np.ones(6, dtype=np.float32),
    })
    return t


def test_meta_describes_the_schema(raw_quotes):
    meta = proto.Table.FromString(raw_quotes.get_meta_wire())
    assert meta.name == "quotes" and meta.index_density == 4
    assert list(meta.schema.tag_column) == ["sym", "venue"]
    assert [(c.name, c.type) for c in meta.schema.value_column] == [
        ("px", proto.ColumnSchema.DOUBLE), ("qty", proto.ColumnSchema.FLOAT)]
    assert not meta.schema.HasField("time_column")


def test_meta_refuses_unsupported_dtypes():
    with pytest.raises(ValueError, match="column 'c': unsupported dtype"):
        vireo.make_table_meta(values={"c": np.complex64})


@pytest.mark.parametrize("kwargs,expected_px", [
    (dict(), [0, 1, 2, 3, 4, 5]),
    (dict(tags={"sym": "a"}), [2, 3, 4]),
    (dict(tags={"sym": ["a", "b"], "venue": "y"}), [4, 5]),
    (dict(start=2), [1, 3, 4, 5]),
    (dict(start=2, include_start=False), [4, 5]),
    (dict(end=2), [0, 2]),
    (dict(end=2, include_end=True), [0, 1, 2, 3]),
    (dict(last_n=1, tag_order=["venue", "sym"]), [3, 1, 4, 5]),
    (dict(last_n=1, start=100, tag_order=["sym"]), [3, 4, 1, 5]),
], ids=["all", "one_tag", "two_tags", "start", "start_excluded", "end",
        "end_included", "last_n_in_order", "last_n_ignores_bounds"])
def test_selector_chooses_rows(raw_quotes, kwargs, expected_px):
    result = raw_quotes.query(vireo.make_selector(["px"], **kwargs))
    assert result["px"].tolist() == expected_px
