/*
 * Maps a column type to its element width; the switch takes the plain integer, so a number that
 * matches no case reaches the throw below.
 */
#include "src/table/types.h"

#include <stdexcept>

namespace vireo {

int64_t GetTypeSize(proto::ColumnSchema::Type type) {
  switch (static_cast<uint32_t>(type)) {
    case proto::ColumnSchema::FLOAT:
      return 4;
    case proto::ColumnSchema::DOUBLE:
      return 8;
    case proto::ColumnSchema::INT32:
      return 4;
    case proto::ColumnSchema::INT64:
      return 8;
    case proto::ColumnSchema::BYTE:
      return 1;
    case proto::ColumnSchema::STRING_REF:
      return 4;
  }
  throw std::logic_error("unknown column type");
}

}  // namespace vireo
