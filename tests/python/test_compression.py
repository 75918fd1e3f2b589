"""Compressed sealed blocks through the Python layer and the command: a
compressed table reads back what was written and takes less room; compact()
and `vireo compact` seal a table made without compression, seen by another
object and another process; `vireo info` shows the bytes on disk; a
damaged block is reported, naming its file and block."""

import json
import os

import numpy as np
import pandas as pd
import pytest

import vireo
from vireo import proto
from vireo import tablefiles as tf
from vireo.api import BLOCK_ROWS
from vireo.check import check_table
from conftest import run_vireo as run

ROWS = 2 * BLOCK_ROWS + 1000


def quotes(first, rows, seed=0):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "t": np.arange(first, first + rows, dtype=np.int64) * 1000,
        "sym": np.where(np.arange(rows) % 3 == 0, "A", "B"),
        "price": np.round(100 + np.cumsum(rng.choice([-1, 0, 1], rows)) * 0.01, 2),
        "size": rng.integers(1, 500, rows).astype(np.int32)})


def make(path, compression, frames):
    table = vireo.create(path, tags=["sym"], values={"price": "float64", "size": "int32"},
                         timestamps="int64", compression=compression)
    for frame in frames:
        table.write(frame)
    return table


def sub_meta(path, sym):
    with open(os.path.join(path, f"sub,sym={sym}", "META.pb"), "rb") as f:
        return proto.SubTable.FromString(f.read())


def disk_bytes(path):
    return sum(os.path.getsize(os.path.join(root, name))
               for root, _dirs, files in os.walk(path) for name in files)


def same(got, expected):
    got = got.sort_values(["sym", "t"], kind="stable").reset_index(drop=True)
    expected = expected.sort_values(["sym", "t"], kind="stable").reset_index(drop=True)
    assert got["t"].tolist() == expected["t"].tolist()
    assert got["sym"].astype(str).tolist() == expected["sym"].tolist()
    assert np.array_equal(got["price"].to_numpy(), expected["price"].to_numpy())
    assert np.array_equal(got["size"].to_numpy(), expected["size"].to_numpy())


def test_a_compressed_table_reads_back_what_was_written_in_less_room(tmp_path):
    frames = [quotes(0, ROWS), quotes(ROWS, 500, seed=1)]
    whole = pd.concat(frames)
    packed, plain = str(tmp_path / "packed"), str(tmp_path / "plain")
    for path, compression in ((packed, "zstd"), (plain, None)):
        make(path, compression, frames).close()
    # The combination of B holds more than one block: those are sealed, the
    # rest stays raw until the next checkpoint that fills a block.
    sealed = sub_meta(packed, "B").sealed["price.bin"]
    rows_b = int(sub_meta(packed, "B").index.num_rows)
    assert sealed.rows == rows_b // BLOCK_ROWS * BLOCK_ROWS > 0
    assert not sub_meta(plain, "B").sealed
    assert tf.read_table_meta(packed).format_version == 7
    assert tf.read_table_meta(plain).format_version == 2
    assert disk_bytes(packed) < disk_bytes(plain)
    for name, row_size in (("t.bin", 8), ("price.bin", 8), ("size.bin", 4)):
        blocks = os.path.getsize(os.path.join(packed, "sub,sym=B", name + ".blk"))
        assert blocks < sealed.rows * row_size / 2, name
    table = vireo.open(packed)
    same(table.read(), whole)
    start, end = whole["t"].iloc[BLOCK_ROWS - 10], whole["t"].iloc[BLOCK_ROWS + 5000]
    inside = whole[(whole["t"] >= start) & (whole["t"] <= end)]
    same(table.read(start=start, end=end), inside)
    assert table.read(last_n=7, tags={"sym": "A"})["t"].tolist() == \
        whole[whole["sym"] == "A"]["t"].tolist()[-7:]
    # Cuts into sealed blocks: a delete and an update.
    table.delete(tags={"sym": "B"}, start=int(whole["t"].iloc[100]), end=int(end))
    kept = whole[~((whole["sym"] == "B") & (whole["t"] >= whole["t"].iloc[100])
                   & (whole["t"] <= end))]
    same(table.read(), kept)
    table.close()
    again = vireo.open(packed)
    same(again.read(), kept)
    again.close()
    assert check_table(packed).ok


def test_compact_seals_a_table_made_without_compression(tmp_path):
    path = str(tmp_path / "t")
    frame = quotes(0, ROWS)
    table = make(path, None, [frame])
    table.close()
    other = vireo.open(path)
    before = disk_bytes(path)
    # Another process.
    out = run("compact", path)
    assert out.returncode == 0, out.stderr
    assert "compacted" in out.stdout
    assert disk_bytes(path) < before / 2
    # The compact seals every row, the last block shorter.
    meta = sub_meta(path, "A")
    assert meta.sealed["t.bin"].rows == meta.index.num_rows
    assert tf.read_table_meta(path).compression.block_rows == BLOCK_ROWS
    same(other.read(), frame)
    # The object open before writes on; the table stays compressed.
    more = quotes(ROWS, BLOCK_ROWS, seed=2)
    other.write(more)
    other.compact()
    same(other.read(), pd.concat([frame, more]))
    other.close()
    info = run("info", "--json", path)
    assert info.returncode == 0, info.stderr
    storage = json.loads(info.stdout)["storage"]
    assert storage["compression"] == "zstd"
    assert storage["block_rows"] == BLOCK_ROWS
    assert storage["bytes_on_disk"] == disk_bytes(path)
    assert storage["raw_bytes"] == (ROWS + BLOCK_ROWS) * (8 + 8 + 4)
    assert 0 < storage["ratio_to_raw"] < 0.5
    text = run("info", path).stdout
    assert f"compression: zstd, sealed blocks of {BLOCK_ROWS:,} rows" in text, text


def test_a_damaged_block_is_reported_naming_file_and_block(tmp_path):
    path = str(tmp_path / "t")
    frame = quotes(0, ROWS)
    make(path, "zstd", [frame]).close()
    block = sub_meta(path, "B").sealed["price.bin"].block[0]
    damaged = os.path.join(path, "sub,sym=B", "price.bin.blk")
    with open(damaged, "r+b") as f:
        f.seek(block.offset + block.size // 2)
        byte = f.read(1)
        f.seek(block.offset + block.size // 2)
        f.write(bytes([byte[0] ^ 0x10]))
    table = vireo.open(path)
    with pytest.raises(RuntimeError, match=f"Block 0 of {damaged} .* does not match its "
                                           "checksum"):
        table.read(tags={"sym": "B"})
    # The other combination, and the rows after the damaged block, still read.
    same(table.read(tags={"sym": "A"}), frame[frame["sym"] == "A"])
    table.close()
    problems = [(p.where, p.message) for p in check_table(path).problems]
    assert problems == [("sub,sym=B/price.bin.blk",
                         f"block 0 (rows 0 to {BLOCK_ROWS:,}) does not match its checksum")]


def test_a_block_file_cut_short_names_the_first_block_it_lacks(tmp_path):
    # A cut inside the second block names that one; the rows of the first
    # still read.
    path = str(tmp_path / "t")
    frame = quotes(0, 4 * BLOCK_ROWS)
    make(path, "zstd", [frame]).close()
    blocks = sub_meta(path, "B").sealed["price.bin"].block
    assert len(blocks) >= 2 and blocks[1].offset == blocks[0].offset + blocks[0].size
    cut = os.path.join(path, "sub,sym=B", "price.bin.blk")
    os.truncate(cut, blocks[1].offset + blocks[1].size // 2)
    table = vireo.open(path)
    with pytest.raises(RuntimeError, match=f"Block file {cut} ends before block 1 "
                                           rf"\(bytes \[{blocks[1].offset}, "):
        table.read(tags={"sym": "B"})
    b = frame[frame["sym"] == "B"]
    first = table.read(tags={"sym": "B"}, end=int(b["t"].iloc[BLOCK_ROWS - 1]))
    same(first, b.iloc[:BLOCK_ROWS])
    table.close()


@pytest.mark.parametrize("compression", ["lz4", "", 1, True])
def test_an_unknown_compression_is_refused_creating_nothing(tmp_path, compression):
    path = str(tmp_path / "t")
    with pytest.raises(ValueError, match="compression must be one of zstd or None"):
        vireo.create(path, tags=[], values={"v": "float64"}, compression=compression)
    assert not os.path.exists(path)
