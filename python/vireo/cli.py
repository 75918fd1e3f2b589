"""The `vireo` command (also `python -m vireo`).

    vireo ls ROOT [--json]              the tables under a directory
    vireo info PATH [--json]            schema, tag combinations, bytes on disk, leftovers
    vireo compact PATH [--json]         seal every full block of rows, compressed
    vireo head PATH [-n N] [--tag name=value ...] [--columns a,b]
    vireo tail PATH [-n N] [--tag name=value ...] [--columns a,b]
    vireo check PATH [--json]           read-only integrity check
    vireo delete PATH [--tag name=value ...] [--start T] [--end T] [--all] [--yes] [--json]
    vireo export PATH OUT_DIR [--partition-by a,b] [--tag name=value ...]
                 [--start T] [--end T] [--coerce-timestamps ns|us] [--json]
    vireo import SOURCE PATH --time t --tags a,b [--mode append] [--json]
    vireo demo [DIR]                    the demo (default ./demo_data)

Exit status: 0 on success, 1 when `check` finds problems (or `info` cannot
read the table, or `compact` cannot write it, or `ls` a table under its root), when `import` or
`export` refuses the data or cannot write, or `delete` cannot, 2 on a
usage error or a missing table (or root), 3 when `delete` was not
confirmed. Progress bars go to
stderr, only when it is a terminal; `--quiet` or TQDM_DISABLE=1 turn them
off.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import Any, Dict, Iterable, List, Optional, Sequence, TypeVar

import pandas as pd

import vireo
from vireo import tablefiles as tf
from vireo.api import ColumnNotFoundError, schema_from_meta, format_time
from vireo.check import check_table

T = TypeVar("T")


# ---------------------------------------------------------------------------
# Output helpers


def progress_enabled(quiet: bool) -> bool:
    """Progress bars only on a terminal, and not when asked to be quiet."""
    disabled = os.environ.get("TQDM_DISABLE", "").strip().lower()
    if quiet or disabled not in ("", "0", "false", "no"):
        return False
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def progress(items: Iterable[T], total: int, desc: str, quiet: bool) -> Iterable[T]:
    if not progress_enabled(quiet):
        return items
    from tqdm import tqdm
    return tqdm(items, total=total, desc=desc, file=sys.stderr, leave=False,
                dynamic_ncols=True)


def format_table(headers: Optional[Sequence[str]], rows: Sequence[Sequence[Any]],
                 right: Sequence[bool] = ()) -> str:
    """An aligned text table (without a header line when `headers` is None);
    columns flagged in `right` are right-aligned."""
    cells = ([[str(h) for h in headers]] if headers is not None else []) + \
        [[str(c) for c in row] for row in rows]
    if not cells:
        return ""
    width = len(cells[0])
    widths = [max(len(r[i]) for r in cells) for i in range(width)]
    flags = list(right) + [False] * (width - len(right))
    lines = []
    for row in cells:
        parts = [c.rjust(w) if f else c.ljust(w) for c, w, f in zip(row, widths, flags)]
        lines.append("  ".join(parts).rstrip())
    return "\n".join(lines)


def _fail(message: str, status: int = 2) -> int:
    print(f"vireo: {message}", file=sys.stderr)
    return status


# ---------------------------------------------------------------------------
# vireo info


def _time_json(value: Optional[int], timestamps: str) -> Any:
    if value is None:
        return None
    if timestamps == "datetime64[ns]":
        return pd.Timestamp(value, unit="ns", tz="UTC").isoformat()
    return value


def _disk_bytes(path: str) -> int:
    """Bytes of every file under the table directory."""
    total = 0
    for root, _dirs, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except FileNotFoundError:  # removed by a checkpoint meanwhile
                pass
    return total


def _raw_row_bytes(meta: Any) -> int:
    """Bytes of one row in raw column files: the time column and every value
    column (tag values are not stored per row)."""
    return 8 + sum(tf.TYPE_SIZES.get(c.type, 4) * max(c.width, 1)
                   for c in tf.value_columns(meta.schema))


def _storage(path: str, meta: Any, rows: int) -> Dict[str, Any]:
    disk = _disk_bytes(path)
    raw = rows * _raw_row_bytes(meta)
    block_rows = int(meta.compression.block_rows) if meta.HasField("compression") else 0
    return {"bytes_on_disk": disk, "raw_bytes": raw,
            "ratio_to_raw": round(disk / raw, 4) if raw else None,
            "compression": "zstd" if block_rows else None,
            "block_rows": block_rows or None}


def cmd_info(args: argparse.Namespace) -> int:
    path = os.path.abspath(args.path)
    if not tf.table_exists(path):
        return _fail(f"no vireo table at {args.path}")
    try:
        meta = tf.read_table_meta(path)
        try:
            timestamps = tf.timestamps_setting(path)
        except tf.FileProblem:
            timestamps = "int64"
        # The engine sees the rows the table log holds, too.
        raw = vireo.Table(path, None)
        try:
            meta.ParseFromString(raw.get_meta_wire())
            combos = tf.engine_combinations(raw)
        finally:
            raw.close()
    except (tf.FileProblem, ValueError, OSError, RuntimeError) as e:
        return _fail(f"cannot read the table: {e} (run `vireo check {args.path}`)", 1)
    schema = schema_from_meta(meta, timestamps)
    combos.sort(key=lambda c: c.tags)
    leftovers = tf.leftovers(path, meta)
    rows = sum(c.rows for c in combos)
    firsts = [c.first for c in combos if c.first is not None]
    lasts = [c.last for c in combos if c.last is not None]
    if args.json:
        doc: Dict[str, Any] = {
            "path": path, "name": meta.name, "timestamps": timestamps,
            "index_density": int(meta.index_density),
            "schema": {"time": schema.time, "tags": list(schema.tags),
                       "values": schema.value_types},
            "rows": rows, "first": _time_json(min(firsts) if firsts else None, timestamps),
            "last": _time_json(max(lasts) if lasts else None, timestamps),
            "combinations": [{"tags": dict(zip(schema.tags, c.tags)), "sub_table": c.sub_table,
                              "rows": c.rows, "first": _time_json(c.first, timestamps),
                              "last": _time_json(c.last, timestamps)} for c in combos],
            "leftovers": leftovers,
            "storage": _storage(path, meta, rows),
        }
        print(json.dumps(doc, indent=2))
        return 0
    time_kind = "datetime64[ns], UTC" if timestamps == "datetime64[ns]" else "int64"
    print(format_table(None, [
        ["table", path], ["name", meta.name or "-"], ["timestamps", time_kind],
        ["time index", f"an entry every {meta.index_density} rows"]]))
    print()
    columns = [[schema.time, "time", time_kind]]
    columns += [[t, "tag", "string"] for t in schema.tags]
    columns += [[n, "value", t] for n, t in schema.value_types.items()]
    print(format_table(["column", "role", "type"], columns))
    print()
    span = f", {format_time(min(firsts), timestamps)} to {format_time(max(lasts), timestamps)}" \
        if firsts and lasts else ""
    print(f"{len(combos):,} tag combination{'' if len(combos) == 1 else 's'}, "
          f"{rows:,} rows{span}")
    if combos:
        print(format_table(
            [*schema.tags, "rows", "first", "last"],
            [[*c.tags, f"{c.rows:,}", format_time(c.first, timestamps),
              format_time(c.last, timestamps)] for c in combos],
            right=[False] * len(schema.tags) + [True]))
    print()
    storage = _storage(path, meta, rows)
    ratio = f"{storage['ratio_to_raw']:.2f}x" if storage["ratio_to_raw"] is not None else "-"
    sealing = f"zstd, sealed blocks of {storage['block_rows']:,} rows" \
        if storage["compression"] else "none"
    print(f"on disk: {storage['bytes_on_disk']:,} bytes, {ratio} its {storage['raw_bytes']:,} "
          f"raw bytes (compression: {sealing})")
    print()
    if leftovers:
        print("left behind by an interrupted change:")
        for name in leftovers:
            print(f"  {name}")
    else:
        print("left behind by an interrupted change: nothing")
    return 0


# ---------------------------------------------------------------------------
# vireo compact


def cmd_compact(args: argparse.Namespace) -> int:
    path = os.path.abspath(args.path)
    if not tf.table_exists(path):
        return _fail(f"no vireo table at {args.path}")
    try:
        table = vireo.open(path)
    except (ValueError, OSError, RuntimeError) as e:
        return _fail(f"cannot open the table: {e}", 1)
    try:
        before = _disk_bytes(path)
        table.compact()
        after = _disk_bytes(path)
    except (ValueError, OSError, RuntimeError) as e:
        return _fail(f"cannot compact the table: {e}", 1)
    finally:
        table.close()
    if args.json:
        print(json.dumps({"path": path, "bytes_before": before, "bytes_after": after}, indent=2))
    else:
        print(f"compacted {path}: {before:,} bytes on disk before, {after:,} after")
    return 0


# ---------------------------------------------------------------------------
# vireo ls


def _shown(value: Any) -> Any:
    """A figure of `list_tables` for JSON: ISO text for a Timestamp, an int
    for a number, None for a missing one."""
    if value is None or value is pd.NA or (isinstance(value, float) and value != value):
        return None
    if isinstance(value, pd.Timestamp):
        return value.isoformat()
    return int(value)


def cmd_ls(args: argparse.Namespace) -> int:
    try:
        frame = vireo.list_tables(args.root)
    except FileNotFoundError:
        return _fail(f"no directory at {args.root}")
    tables = [{"path": row.path, "combinations": _shown(row.combinations),
               "rows": _shown(row.rows), "first": _shown(row.first),
               "last": _shown(row.last), "bytes": _shown(row.bytes), "error": row.error}
              for row in frame.itertuples(index=False)]
    status = 1 if any(t["error"] is not None for t in tables) else 0
    if args.json:
        print(json.dumps({"root": os.path.abspath(args.root), "tables": tables}, indent=2))
        return status
    if not tables:
        print(f"no vireo table under {args.root}")
        return 0
    lines = []
    for table, first, last in zip(tables, frame["first"], frame["last"]):
        if table["error"] is not None:
            lines.append([table["path"], "-", "-", "-", "-", "-", table["error"]])
        else:
            lines.append([table["path"], f"{table['combinations']:,}", f"{table['rows']:,}",
                          "-" if first is None else str(first),
                          "-" if last is None else str(last), _size(int(table["bytes"])), ""])
    print(format_table(["path", "combinations", "rows", "first", "last", "size", "error"],
                       lines, right=[False, True, True, False, False, True]))
    return status


# ---------------------------------------------------------------------------
# vireo head / tail


def _tag_filter(pairs: Optional[List[str]]) -> Dict[str, List[str]]:
    out: Dict[str, List[str]] = {}
    for pair in pairs or []:
        name, sep, value = pair.partition("=")
        if not sep or not name:
            raise ValueError(f"--tag {pair!r}: expected name=value")
        out.setdefault(name, []).append(value)
    return out


def cmd_rows(args: argparse.Namespace) -> int:
    try:
        table = vireo.open(args.path)
    except FileNotFoundError:
        return _fail(f"no vireo table at {args.path}")
    columns = None if args.columns is None else \
        [c.strip() for c in args.columns.split(",") if c.strip()]
    try:
        tags = _tag_filter(args.tag)
        read = table.head if args.command == "head" else table.tail
        frame = read(args.n, tags=tags, columns=columns)
    except (ColumnNotFoundError, ValueError, TypeError) as e:
        return _fail(str(e))
    if len(frame) == 0:
        print(format_table(list(frame.columns), []))
        print("(no rows)")
        return 0
    with pd.option_context("display.max_rows", None, "display.max_columns", None,
                           "display.width", None, "display.max_colwidth", None):
        print(frame.to_string(index=False))
    return 0


# ---------------------------------------------------------------------------
# vireo check


def cmd_check(args: argparse.Namespace) -> int:
    path = os.path.abspath(args.path)
    try:
        report = check_table(
            path, lambda items, total: progress(items, total, "sub-tables", args.quiet))
    except FileNotFoundError:
        return _fail(f"no directory at {args.path}")
    if args.json:
        print(json.dumps(report.to_dict(), indent=2))
        return 0 if report.ok else 1
    if report.ok:
        print(f"ok: {path}: {report.sub_tables:,} sub-table"
              f"{'' if report.sub_tables == 1 else 's'}, {report.rows:,} rows, no problems")
    else:
        count = len(report.problems)
        print(f"{count} problem{'' if count == 1 else 's'} in {path}:")
        print(format_table(["where", "problem"],
                           [[f.where, f.message] for f in report.problems]))
    if report.notes:
        print()
        print("notes (not problems):")
        print(format_table(["where", "note"], [[f.where, f.message] for f in report.notes]))
    return 0 if report.ok else 1


# ---------------------------------------------------------------------------
# vireo delete


def _confirmed(question: str) -> bool:
    """Asks on the terminal; anything but y or yes is a no."""
    print(f"{question} [y/N] ", end="", file=sys.stderr, flush=True)
    try:
        answer = sys.stdin.readline()
    except KeyboardInterrupt:
        print(file=sys.stderr)
        return False
    return answer.strip().lower() in ("y", "yes")


def cmd_delete(args: argparse.Namespace) -> int:
    try:
        table = vireo.open(args.path)
    except FileNotFoundError:
        return _fail(f"no vireo table at {args.path}")
    if not (args.tag or args.start or args.end or args.all):
        table.close()
        return _fail("say what to delete: --tag, --start or --end, or --all for every row")
    with table:
        try:
            tags = _tag_filter(args.tag)
            start, end = _time_arg(args.start), _time_arg(args.end)
            if not args.yes and sys.stdin.isatty():
                # What would go, counted as `read` chooses it.
                rows = table.read(table.schema.time, tags=tags, start=start, end=end,
                                  output="numpy")[table.schema.time]
                if len(rows) == 0:
                    print(f"no rows match in {table.path}: nothing to delete")
                    return 0
                what = ", ".join(f"{k}={'|'.join(v)}" for k, v in tags.items()) or \
                    "every combination"
                span = "" if start is None and end is None else \
                    f", times {args.start or '...'} to {args.end or '...'}"
                if not _confirmed(f"delete {len(rows):,} rows ({what}{span}) from "
                                  f"{table.path}?"):
                    print("nothing deleted", file=sys.stderr)
                    return 3
            removed = table.delete(tags, start, end)
        except (ColumnNotFoundError, ValueError, TypeError) as e:
            return _fail(str(e))
        except OSError as e:
            return _fail(f"cannot delete: {e}", 1)
    if args.json:
        print(json.dumps({"path": table.path, "rows_deleted": removed}, indent=2))
    else:
        print(f"deleted {removed:,} row{'' if removed == 1 else 's'} from {table.path}")
    return 0


# ---------------------------------------------------------------------------
# vireo export / vireo import


def _names(text: Optional[str]) -> Optional[List[str]]:
    """A comma-separated list of names ("" is an empty list)."""
    if text is None:
        return None
    return [name.strip() for name in text.split(",") if name.strip()]


def _size(count: int) -> str:
    value = float(count)
    for unit in ("B", "kB", "MB", "GB"):
        if value < 1000 or unit == "GB":
            return f"{value:.0f} {unit}" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1000
    return f"{count} B"


def _time_arg(text: Optional[str]) -> Any:
    """A time given on the command line: an integer when it is one, else
    the text (an ISO time)."""
    if text is not None and text.strip().lstrip("-").isdigit():
        return int(text)
    return text


def cmd_export(args: argparse.Namespace) -> int:
    from vireo.parquet import DataError
    try:
        table = vireo.open(args.path)
    except FileNotFoundError:
        return _fail(f"no vireo table at {args.path}")
    try:
        summary = table.to_parquet(
            args.out_dir, partition_by=_names(args.partition_by), columns=_names(args.columns),
            tags=_tag_filter(args.tag), start=_time_arg(args.start), end=_time_arg(args.end),
            coerce_timestamps=args.coerce_timestamps, max_rows_per_file=args.max_rows_per_file,
            overwrite=args.overwrite, progress=progress_enabled(args.quiet))
    except DataError as e:
        return _fail(str(e), 1)
    except (ColumnNotFoundError, ValueError, TypeError) as e:
        return _fail(str(e))
    except FileExistsError as e:
        # The layer's words name its keyword; the command's flag is --overwrite.
        return _fail(f"{e.filename}: {(e.strerror or '').replace('overwrite=True', '--overwrite')}")
    except OSError as e:
        return _fail(f"cannot write the dataset: {e}", 1)
    if args.json:
        print(json.dumps(summary.to_dict(), indent=2))
        return 0
    layout = f"partitioned by {', '.join(summary.partition_by)}" if summary.partition_by \
        else "not partitioned"
    print(f"exported {summary.rows:,} rows to {summary.path}: {summary.files:,} file"
          f"{'' if summary.files == 1 else 's'}, {_size(summary.bytes)}, {layout}")
    return 0


def cmd_import(args: argparse.Namespace) -> int:
    from vireo.parquet import DataError
    tags = _names(args.tags) or []
    try:
        summary = vireo.from_parquet(args.source, args.path, time=args.time, tags=tags,
                                     mode=args.mode, values=_names(args.values),
                                     allow_nan=args.allow_nan,
                                     progress=progress_enabled(args.quiet))
    except DataError as e:
        return _fail(str(e), 1)
    except FileNotFoundError as e:
        return _fail(f"{e.filename}: {e.strerror}")
    except FileExistsError as e:
        return _fail(f"{e.filename}: {e.strerror}")
    except (ColumnNotFoundError, ValueError, TypeError) as e:
        return _fail(str(e))
    except OSError as e:
        return _fail(f"cannot write the table: {e}", 1)
    if args.json:
        print(json.dumps(summary.to_dict(), indent=2))
        return 0
    kept = "" if summary.rows == summary.source_rows else \
        f" ({summary.source_rows - summary.rows:,} overlapping rows skipped)"
    print(f"imported {summary.rows:,} rows from {summary.files:,} file"
          f"{'' if summary.files == 1 else 's'} into "
          f"{'a new' if summary.created else 'the'} table {summary.path}{kept}")
    return 0


# ---------------------------------------------------------------------------
# vireo demo


def cmd_demo(args: argparse.Namespace) -> int:
    from vireo import demo
    demo.main(args.dir, quiet=args.quiet)
    return 0


# ---------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vireo", description="List, look at, check, export, import and try vireo "
                                  "tables.",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    def add(name: str, help_text: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help_text, description=help_text)
        sub.add_argument("-q", "--quiet", action="store_true",
                         help="no progress bar (also: TQDM_DISABLE=1)")
        return sub

    ls = add("ls", "the tables under a directory: tag combinations, rows, first and last "
                   "time, size on disk")
    ls.add_argument("root", metavar="ROOT")
    ls.add_argument("--json", action="store_true", help="machine-readable output")
    ls.set_defaults(func=cmd_ls)
    info = add("info", "schema, tag combinations (rows, first and last time), bytes on "
                       "disk and their ratio to raw, and files left behind by an "
                       "interrupted change")
    info.add_argument("path", metavar="PATH")
    info.add_argument("--json", action="store_true", help="machine-readable output")
    info.set_defaults(func=cmd_info)
    compact = add("compact", "seal every full block of rows of every tag combination, "
                             "compressed (a table created without compression seals from "
                             "then on)")
    compact.add_argument("path", metavar="PATH")
    compact.add_argument("--json", action="store_true", help="machine-readable summary")
    compact.set_defaults(func=cmd_compact)
    for name, what in (("head", "first"), ("tail", "last")):
        rows = add(name, f"the {what} rows of each tag combination")
        rows.add_argument("path", metavar="PATH")
        rows.add_argument("-n", type=int, default=5, metavar="N",
                          help="rows per tag combination (default 5)")
        rows.add_argument("--tag", action="append", metavar="NAME=VALUE",
                          help="keep combinations with this tag value (repeat: several "
                               "values of one tag are alternatives, several tags must all "
                               "match)")
        rows.add_argument("--columns", metavar="A,B", help="columns to show, in order")
        rows.set_defaults(func=cmd_rows)
    check = add("check", "read-only integrity check: exit 1 and a report of every problem")
    check.add_argument("path", metavar="PATH")
    check.add_argument("--json", action="store_true", help="machine-readable output")
    check.set_defaults(func=cmd_check)
    delete = add("delete", "remove rows: whole tag combinations, or a range of times of "
                           "them (asks first on a terminal)")
    delete.add_argument("path", metavar="PATH")
    delete.add_argument("--tag", action="append", metavar="NAME=VALUE",
                        help="delete in combinations with this tag value (as for head and "
                             "tail; without --tag, in every combination)")
    delete.add_argument("--start", metavar="TIME",
                        help="first time deleted (included; ISO or an integer)")
    delete.add_argument("--end", metavar="TIME",
                        help="last time deleted (included; ISO or an integer)")
    delete.add_argument("--all", action="store_true",
                        help="delete every row of every combination (needed without --tag, "
                             "--start and --end)")
    delete.add_argument("-y", "--yes", action="store_true",
                        help="do not ask for confirmation")
    delete.add_argument("--json", action="store_true", help="machine-readable summary")
    delete.set_defaults(func=cmd_delete)
    export = add("export", "write rows as a hive-partitioned Parquet dataset (written under a "
                           "hidden name, then renamed into place)")
    export.add_argument("path", metavar="PATH")
    export.add_argument("out_dir", metavar="OUT_DIR", help="the dataset directory (must not "
                        "exist, or be empty, unless --overwrite)")
    export.add_argument("--partition-by", metavar="A,B",
                        help="tag columns that become directory levels (default: every "
                             "exported tag column; \"\" for none)")
    export.add_argument("--columns", metavar="A,B", help="columns to export, in order")
    export.add_argument("--tag", action="append", metavar="NAME=VALUE",
                        help="keep combinations with this tag value (as for head and tail)")
    export.add_argument("--start", metavar="TIME", help="first time (included; ISO or an integer)")
    export.add_argument("--end", metavar="TIME", help="last time (included; ISO or an integer)")
    export.add_argument("--coerce-timestamps", choices=["ns", "us"], default="ns",
                        help="time resolution in the files: ns (exact, the default) or us "
                             "(for readers without nanoseconds)")
    export.add_argument("--max-rows-per-file", type=int, default=4 << 20, metavar="N",
                        help="rows per file at most (default 4194304; row groups of 131072)")
    export.add_argument("--overwrite", action="store_true",
                        help="replace an earlier dataset at OUT_DIR")
    export.add_argument("--json", action="store_true", help="machine-readable summary")
    export.set_defaults(func=cmd_export)
    imp = add("import", "load a Parquet file, directory or hive-partitioned dataset into a "
                        "table (created when missing)")
    imp.add_argument("source", metavar="SOURCE")
    imp.add_argument("path", metavar="PATH")
    imp.add_argument("--time", required=True, metavar="COLUMN", help="the time column")
    imp.add_argument("--tags", required=True, metavar="A,B",
                     help="the tag columns (\"\" for none)")
    imp.add_argument("--values", metavar="A,B",
                     help="the value columns (default: every other column of the files)")
    imp.add_argument("--mode", default="append",
                     choices=["append", "truncate", "truncate_overlap", "skip_overlap"],
                     help="how imported combinations meet the rows already stored "
                          "(default: append, refusing older rows)")
    imp.add_argument("--allow-nan", action=argparse.BooleanOptionalAction, default=True,
                     help="store nulls and NaN of float columns as NaN (the default); "
                          "--no-allow-nan refuses them")
    imp.add_argument("--json", action="store_true", help="machine-readable summary")
    imp.set_defaults(func=cmd_import)
    demo = add("demo", "the demo: a table of synthetic quotes, written and read back")
    demo.add_argument("dir", metavar="DIR", nargs="?", default=None,
                      help="where to put the demo's table (default ./demo_data)")
    demo.set_defaults(func=cmd_demo)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        status: int = args.func(args)
        sys.stdout.flush()
    except BrokenPipeError:  # `vireo head ... | head`
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 0
    return status


if __name__ == "__main__":
    sys.exit(main())
