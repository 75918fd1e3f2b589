"""Type stub of the extension module vireo_cc (checked by mypy --strict in
`make test`)."""

from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

def show() -> str: ...
def fast_unique(
    values: npt.ArrayLike, /
) -> Tuple[npt.NDArray[np.uint32], npt.NDArray[np.uint32]]: ...
def bundle_table(
    table_data: Dict[str, npt.NDArray[Any]],
    valid_indicators: Dict[str, npt.NDArray[np.signedinteger[Any]]],
    indicators: List[str],
    features: List[str],
) -> npt.NDArray[np.float32]: ...

class AppendDataMode:
    """How an append treats rows that overlap the stored ones."""

    Append: AppendDataMode
    TruncateExisting: AppendDataMode
    TruncateExistingOverlap: AppendDataMode
    SkipOverlap: AppendDataMode
    __members__: Dict[str, AppendDataMode]
    def __init__(self, value: int) -> None: ...
    def __int__(self) -> int: ...
    def __index__(self) -> int: ...
    def __hash__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    @property
    def name(self) -> str: ...
    @property
    def value(self) -> int: ...

Append: AppendDataMode
TruncateExisting: AppendDataMode
TruncateExistingOverlap: AppendDataMode
SkipOverlap: AppendDataMode

class Table:
    """A table directory; `meta` is a serialized vireo.proto.Table for a new
    table, or None to open an existing one (a missing path is a ValueError,
    and nothing is created). A relative `path` keeps naming the directory it
    named when the table was opened, whatever later chdir calls do."""

    def __init__(self, path: str, meta: Optional[Union[bytes, str]], /) -> None: ...
    def print_meta(self) -> None: ...
    def get_meta_wire(self) -> bytes: ...
    def append_data(
        self,
        columns: Dict[str, npt.NDArray[Any]],
        append_data_mode: AppendDataMode = ...,
    ) -> None: ...
    def resolve_str_refs(
        self, str_refs: List[int], throw_if_not_found: bool = False
    ) -> List[Optional[str]]: ...
    def mint_str_refs(self, strings: List[str], /) -> List[int]: ...
    def query(self, selector: Optional[bytes], /) -> Dict[str, npt.NDArray[Any]]: ...
