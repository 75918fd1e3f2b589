from google.protobuf.internal import containers as _containers
from google.protobuf.internal import enum_type_wrapper as _enum_type_wrapper
from google.protobuf import descriptor as _descriptor
from google.protobuf import message as _message
from typing import ClassVar as _ClassVar, Iterable as _Iterable, Mapping as _Mapping, Optional as _Optional, Union as _Union

DESCRIPTOR: _descriptor.FileDescriptor

class ColumnSchema(_message.Message):
    __slots__ = ["added_lsn", "boolean", "fill", "name", "type", "width"]
    class Type(int, metaclass=_enum_type_wrapper.EnumTypeWrapper):
        __slots__ = []
    ADDED_LSN_FIELD_NUMBER: _ClassVar[int]
    BOOLEAN_FIELD_NUMBER: _ClassVar[int]
    BYTE: ColumnSchema.Type
    DOUBLE: ColumnSchema.Type
    FILL_FIELD_NUMBER: _ClassVar[int]
    FLOAT: ColumnSchema.Type
    INT32: ColumnSchema.Type
    INT64: ColumnSchema.Type
    NAME_FIELD_NUMBER: _ClassVar[int]
    STRING_REF: ColumnSchema.Type
    TYPE_FIELD_NUMBER: _ClassVar[int]
    WIDTH_FIELD_NUMBER: _ClassVar[int]
    added_lsn: int
    boolean: bool
    fill: bytes
    name: str
    type: ColumnSchema.Type
    width: int
    def __init__(self, name: _Optional[str] = ..., type: _Optional[_Union[ColumnSchema.Type, str]] = ..., width: _Optional[int] = ..., boolean: bool = ..., added_lsn: _Optional[int] = ..., fill: _Optional[bytes] = ...) -> None: ...

class Compression(_message.Message):
    __slots__ = ["block_rows"]
    BLOCK_ROWS_FIELD_NUMBER: _ClassVar[int]
    block_rows: int
    def __init__(self, block_rows: _Optional[int] = ...) -> None: ...

class Dummy(_message.Message):
    __slots__ = ["dummy"]
    DUMMY_FIELD_NUMBER: _ClassVar[int]
    dummy: str
    def __init__(self, dummy: _Optional[str] = ...) -> None: ...

class Index(_message.Message):
    __slots__ = ["last_ts", "num_rows", "pos", "value"]
    LAST_TS_FIELD_NUMBER: _ClassVar[int]
    NUM_ROWS_FIELD_NUMBER: _ClassVar[int]
    POS_FIELD_NUMBER: _ClassVar[int]
    VALUE_FIELD_NUMBER: _ClassVar[int]
    last_ts: int
    num_rows: int
    pos: _containers.RepeatedScalarFieldContainer[int]
    value: _containers.RepeatedScalarFieldContainer[int]
    def __init__(self, value: _Optional[_Iterable[int]] = ..., pos: _Optional[_Iterable[int]] = ..., last_ts: _Optional[int] = ..., num_rows: _Optional[int] = ...) -> None: ...

class LogChange(_message.Message):
    __slots__ = ["has_inline", "id", "index_pos", "index_value", "inline_rows", "keep", "keep_last_ts", "last_ts", "new_num_rows"]
    HAS_INLINE_FIELD_NUMBER: _ClassVar[int]
    ID_FIELD_NUMBER: _ClassVar[int]
    INDEX_POS_FIELD_NUMBER: _ClassVar[int]
    INDEX_VALUE_FIELD_NUMBER: _ClassVar[int]
    INLINE_ROWS_FIELD_NUMBER: _ClassVar[int]
    KEEP_FIELD_NUMBER: _ClassVar[int]
    KEEP_LAST_TS_FIELD_NUMBER: _ClassVar[int]
    LAST_TS_FIELD_NUMBER: _ClassVar[int]
    NEW_NUM_ROWS_FIELD_NUMBER: _ClassVar[int]
    has_inline: bool
    id: str
    index_pos: _containers.RepeatedScalarFieldContainer[int]
    index_value: _containers.RepeatedScalarFieldContainer[int]
    inline_rows: _containers.RepeatedScalarFieldContainer[bytes]
    keep: int
    keep_last_ts: int
    last_ts: int
    new_num_rows: int
    def __init__(self, id: _Optional[str] = ..., keep: _Optional[int] = ..., keep_last_ts: _Optional[int] = ..., has_inline: bool = ..., inline_rows: _Optional[_Iterable[bytes]] = ..., index_value: _Optional[_Iterable[int]] = ..., index_pos: _Optional[_Iterable[int]] = ..., last_ts: _Optional[int] = ..., new_num_rows: _Optional[int] = ...) -> None: ...

class LogRecord(_message.Message):
    __slots__ = ["change", "first_string", "lsn", "new_string", "new_sub_table", "schema"]
    CHANGE_FIELD_NUMBER: _ClassVar[int]
    FIRST_STRING_FIELD_NUMBER: _ClassVar[int]
    LSN_FIELD_NUMBER: _ClassVar[int]
    NEW_STRING_FIELD_NUMBER: _ClassVar[int]
    NEW_SUB_TABLE_FIELD_NUMBER: _ClassVar[int]
    SCHEMA_FIELD_NUMBER: _ClassVar[int]
    change: _containers.RepeatedCompositeFieldContainer[LogChange]
    first_string: int
    lsn: int
    new_string: _containers.RepeatedScalarFieldContainer[str]
    new_sub_table: _containers.RepeatedCompositeFieldContainer[SubTableId]
    schema: Schema
    def __init__(self, lsn: _Optional[int] = ..., first_string: _Optional[int] = ..., new_string: _Optional[_Iterable[str]] = ..., new_sub_table: _Optional[_Iterable[_Union[SubTableId, _Mapping]]] = ..., change: _Optional[_Iterable[_Union[LogChange, _Mapping]]] = ..., schema: _Optional[_Union[Schema, _Mapping]] = ...) -> None: ...

class PinnedSubTable(_message.Message):
    __slots__ = ["cut_lsn", "id", "rows"]
    CUT_LSN_FIELD_NUMBER: _ClassVar[int]
    ID_FIELD_NUMBER: _ClassVar[int]
    ROWS_FIELD_NUMBER: _ClassVar[int]
    cut_lsn: int
    id: str
    rows: int
    def __init__(self, id: _Optional[str] = ..., rows: _Optional[int] = ..., cut_lsn: _Optional[int] = ...) -> None: ...

class QueryResult(_message.Message):
    __slots__ = ["column_binary_data", "column_schema", "num_rows", "string_ref_map"]
    class ColumnBinaryDataEntry(_message.Message):
        __slots__ = ["key", "value"]
        KEY_FIELD_NUMBER: _ClassVar[int]
        VALUE_FIELD_NUMBER: _ClassVar[int]
        key: str
        value: bytes
        def __init__(self, key: _Optional[str] = ..., value: _Optional[bytes] = ...) -> None: ...
    COLUMN_BINARY_DATA_FIELD_NUMBER: _ClassVar[int]
    COLUMN_SCHEMA_FIELD_NUMBER: _ClassVar[int]
    NUM_ROWS_FIELD_NUMBER: _ClassVar[int]
    STRING_REF_MAP_FIELD_NUMBER: _ClassVar[int]
    column_binary_data: _containers.ScalarMap[str, bytes]
    column_schema: _containers.RepeatedCompositeFieldContainer[ColumnSchema]
    num_rows: int
    string_ref_map: StringRefMap
    def __init__(self, num_rows: _Optional[int] = ..., column_schema: _Optional[_Iterable[_Union[ColumnSchema, _Mapping]]] = ..., column_binary_data: _Optional[_Mapping[str, bytes]] = ..., string_ref_map: _Optional[_Union[StringRefMap, _Mapping]] = ...) -> None: ...

class Schema(_message.Message):
    __slots__ = ["tag_column", "time_column", "value_column"]
    TAG_COLUMN_FIELD_NUMBER: _ClassVar[int]
    TIME_COLUMN_FIELD_NUMBER: _ClassVar[int]
    VALUE_COLUMN_FIELD_NUMBER: _ClassVar[int]
    tag_column: _containers.RepeatedScalarFieldContainer[str]
    time_column: str
    value_column: _containers.RepeatedCompositeFieldContainer[ColumnSchema]
    def __init__(self, time_column: _Optional[str] = ..., tag_column: _Optional[_Iterable[str]] = ..., value_column: _Optional[_Iterable[_Union[ColumnSchema, _Mapping]]] = ...) -> None: ...

class SealedBlock(_message.Message):
    __slots__ = ["codec", "crc", "offset", "size"]
    CODEC_FIELD_NUMBER: _ClassVar[int]
    CRC_FIELD_NUMBER: _ClassVar[int]
    OFFSET_FIELD_NUMBER: _ClassVar[int]
    SIZE_FIELD_NUMBER: _ClassVar[int]
    codec: int
    crc: int
    offset: int
    size: int
    def __init__(self, offset: _Optional[int] = ..., size: _Optional[int] = ..., codec: _Optional[int] = ..., crc: _Optional[int] = ...) -> None: ...

class SealedColumn(_message.Message):
    __slots__ = ["block", "block_file_end", "block_rows", "raw_file", "retired", "rows"]
    BLOCK_FIELD_NUMBER: _ClassVar[int]
    BLOCK_FILE_END_FIELD_NUMBER: _ClassVar[int]
    BLOCK_ROWS_FIELD_NUMBER: _ClassVar[int]
    RAW_FILE_FIELD_NUMBER: _ClassVar[int]
    RETIRED_FIELD_NUMBER: _ClassVar[int]
    ROWS_FIELD_NUMBER: _ClassVar[int]
    block: _containers.RepeatedCompositeFieldContainer[SealedBlock]
    block_file_end: int
    block_rows: int
    raw_file: str
    retired: _containers.RepeatedScalarFieldContainer[str]
    rows: int
    def __init__(self, rows: _Optional[int] = ..., block_rows: _Optional[int] = ..., block: _Optional[_Iterable[_Union[SealedBlock, _Mapping]]] = ..., block_file_end: _Optional[int] = ..., raw_file: _Optional[str] = ..., retired: _Optional[_Iterable[str]] = ...) -> None: ...

class Selector(_message.Message):
    __slots__ = ["column", "pinned", "pinned_view", "sub_table_selector", "time_selector"]
    COLUMN_FIELD_NUMBER: _ClassVar[int]
    PINNED_FIELD_NUMBER: _ClassVar[int]
    PINNED_VIEW_FIELD_NUMBER: _ClassVar[int]
    SUB_TABLE_SELECTOR_FIELD_NUMBER: _ClassVar[int]
    TIME_SELECTOR_FIELD_NUMBER: _ClassVar[int]
    column: _containers.RepeatedScalarFieldContainer[str]
    pinned: _containers.RepeatedCompositeFieldContainer[PinnedSubTable]
    pinned_view: bool
    sub_table_selector: SubTableSelector
    time_selector: TimeSelector
    def __init__(self, sub_table_selector: _Optional[_Union[SubTableSelector, _Mapping]] = ..., time_selector: _Optional[_Union[TimeSelector, _Mapping]] = ..., column: _Optional[_Iterable[str]] = ..., pinned_view: bool = ..., pinned: _Optional[_Iterable[_Union[PinnedSubTable, _Mapping]]] = ...) -> None: ...

class StringRefMap(_message.Message):
    __slots__ = ["folded_lsn", "mapping"]
    class MappingEntry(_message.Message):
        __slots__ = ["key", "value"]
        KEY_FIELD_NUMBER: _ClassVar[int]
        VALUE_FIELD_NUMBER: _ClassVar[int]
        key: int
        value: str
        def __init__(self, key: _Optional[int] = ..., value: _Optional[str] = ...) -> None: ...
    FOLDED_LSN_FIELD_NUMBER: _ClassVar[int]
    MAPPING_FIELD_NUMBER: _ClassVar[int]
    folded_lsn: int
    mapping: _containers.ScalarMap[int, str]
    def __init__(self, mapping: _Optional[_Mapping[int, str]] = ..., folded_lsn: _Optional[int] = ...) -> None: ...

class SubTable(_message.Message):
    __slots__ = ["cut_lsn", "first_row", "folded_lsn", "id", "index", "sealed"]
    class FirstRowEntry(_message.Message):
        __slots__ = ["key", "value"]
        KEY_FIELD_NUMBER: _ClassVar[int]
        VALUE_FIELD_NUMBER: _ClassVar[int]
        key: str
        value: int
        def __init__(self, key: _Optional[str] = ..., value: _Optional[int] = ...) -> None: ...
    class SealedEntry(_message.Message):
        __slots__ = ["key", "value"]
        KEY_FIELD_NUMBER: _ClassVar[int]
        VALUE_FIELD_NUMBER: _ClassVar[int]
        key: str
        value: SealedColumn
        def __init__(self, key: _Optional[str] = ..., value: _Optional[_Union[SealedColumn, _Mapping]] = ...) -> None: ...
    CUT_LSN_FIELD_NUMBER: _ClassVar[int]
    FIRST_ROW_FIELD_NUMBER: _ClassVar[int]
    FOLDED_LSN_FIELD_NUMBER: _ClassVar[int]
    ID_FIELD_NUMBER: _ClassVar[int]
    INDEX_FIELD_NUMBER: _ClassVar[int]
    SEALED_FIELD_NUMBER: _ClassVar[int]
    cut_lsn: int
    first_row: _containers.ScalarMap[str, int]
    folded_lsn: int
    id: SubTableId
    index: Index
    sealed: _containers.MessageMap[str, SealedColumn]
    def __init__(self, id: _Optional[_Union[SubTableId, _Mapping]] = ..., index: _Optional[_Union[Index, _Mapping]] = ..., folded_lsn: _Optional[int] = ..., cut_lsn: _Optional[int] = ..., first_row: _Optional[_Mapping[str, int]] = ..., sealed: _Optional[_Mapping[str, SealedColumn]] = ...) -> None: ...

class SubTableId(_message.Message):
    __slots__ = ["id", "str_tag", "tag"]
    class TagEntry(_message.Message):
        __slots__ = ["key", "value"]
        KEY_FIELD_NUMBER: _ClassVar[int]
        VALUE_FIELD_NUMBER: _ClassVar[int]
        key: str
        value: int
        def __init__(self, key: _Optional[str] = ..., value: _Optional[int] = ...) -> None: ...
    ID_FIELD_NUMBER: _ClassVar[int]
    STR_TAG_FIELD_NUMBER: _ClassVar[int]
    TAG_FIELD_NUMBER: _ClassVar[int]
    id: str
    str_tag: _containers.RepeatedScalarFieldContainer[str]
    tag: _containers.ScalarMap[str, int]
    def __init__(self, id: _Optional[str] = ..., tag: _Optional[_Mapping[str, int]] = ..., str_tag: _Optional[_Iterable[str]] = ...) -> None: ...

class SubTableSelector(_message.Message):
    __slots__ = ["tag_order", "tag_selector"]
    TAG_ORDER_FIELD_NUMBER: _ClassVar[int]
    TAG_SELECTOR_FIELD_NUMBER: _ClassVar[int]
    tag_order: _containers.RepeatedScalarFieldContainer[str]
    tag_selector: _containers.RepeatedCompositeFieldContainer[TagSelector]
    def __init__(self, tag_selector: _Optional[_Iterable[_Union[TagSelector, _Mapping]]] = ..., tag_order: _Optional[_Iterable[str]] = ...) -> None: ...

class Table(_message.Message):
    __slots__ = ["compression", "folded_lsn", "format_version", "index_density", "name", "schema", "sub_table_id"]
    COMPRESSION_FIELD_NUMBER: _ClassVar[int]
    FOLDED_LSN_FIELD_NUMBER: _ClassVar[int]
    FORMAT_VERSION_FIELD_NUMBER: _ClassVar[int]
    INDEX_DENSITY_FIELD_NUMBER: _ClassVar[int]
    NAME_FIELD_NUMBER: _ClassVar[int]
    SCHEMA_FIELD_NUMBER: _ClassVar[int]
    SUB_TABLE_ID_FIELD_NUMBER: _ClassVar[int]
    compression: Compression
    folded_lsn: int
    format_version: int
    index_density: int
    name: str
    schema: Schema
    sub_table_id: _containers.RepeatedCompositeFieldContainer[SubTableId]
    def __init__(self, name: _Optional[str] = ..., schema: _Optional[_Union[Schema, _Mapping]] = ..., sub_table_id: _Optional[_Iterable[_Union[SubTableId, _Mapping]]] = ..., index_density: _Optional[int] = ..., format_version: _Optional[int] = ..., folded_lsn: _Optional[int] = ..., compression: _Optional[_Union[Compression, _Mapping]] = ...) -> None: ...

class TableVersion(_message.Message):
    __slots__ = ["format_version"]
    FORMAT_VERSION_FIELD_NUMBER: _ClassVar[int]
    format_version: int
    def __init__(self, format_version: _Optional[int] = ...) -> None: ...

class TagSelector(_message.Message):
    __slots__ = ["name", "value"]
    NAME_FIELD_NUMBER: _ClassVar[int]
    VALUE_FIELD_NUMBER: _ClassVar[int]
    name: str
    value: _containers.RepeatedScalarFieldContainer[str]
    def __init__(self, name: _Optional[str] = ..., value: _Optional[_Iterable[str]] = ...) -> None: ...

class TimeSelector(_message.Message):
    __slots__ = ["end", "include_end", "include_start", "last_n", "pinned_cut_lsn", "pinned_rows", "start"]
    END_FIELD_NUMBER: _ClassVar[int]
    INCLUDE_END_FIELD_NUMBER: _ClassVar[int]
    INCLUDE_START_FIELD_NUMBER: _ClassVar[int]
    LAST_N_FIELD_NUMBER: _ClassVar[int]
    PINNED_CUT_LSN_FIELD_NUMBER: _ClassVar[int]
    PINNED_ROWS_FIELD_NUMBER: _ClassVar[int]
    START_FIELD_NUMBER: _ClassVar[int]
    end: int
    include_end: bool
    include_start: bool
    last_n: int
    pinned_cut_lsn: int
    pinned_rows: int
    start: int
    def __init__(self, start: _Optional[int] = ..., include_start: bool = ..., end: _Optional[int] = ..., include_end: bool = ..., last_n: _Optional[int] = ..., pinned_rows: _Optional[int] = ..., pinned_cut_lsn: _Optional[int] = ...) -> None: ...
