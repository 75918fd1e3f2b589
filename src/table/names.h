// Names that become paths, and the rules that keep every file of a table
// inside its directory: sub-table ids (directory names relative to the table
// directory) and column names (file name stems inside a sub-table
// directory). Also the index entry that identifies a sub-table in memory.
//
// With tag columns host and region and the values a (StrRef 1) and eu
// (StrRef 2), the id string is "sub,host=a,region=eu" and the index entry
// ",1,2". Neither is escaped; ids stored by earlier versions are used as
// they are stored.
#ifndef VIREO_TABLE_NAMES_H_
#define VIREO_TABLE_NAMES_H_

#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "src/table/types.h"

namespace vireo {

// The index entry: "," and the decimal StrRef, per tag column in order; ""
// without tag columns.
std::string IndexEntry(const std::vector<StrRef>& str_refs);

// Whether `id` names a directory strictly inside the table directory and no
// other sub-table's: every "/"-separated component is non-empty and neither
// "." nor "..", and there is no NUL byte. With `complete` false, the last
// component is still to be extended and is not judged.
bool IsSafeSubTableId(absl::string_view id, bool complete);

// Throws std::invalid_argument naming the sub-table unless
// IsSafeSubTableId(id, true).
void CheckSafeSubTableId(absl::string_view id);

// Throws std::invalid_argument naming the column unless `name` can be the
// stem of a column file: not empty, not "." or "..", no "/" and no NUL.
void CheckColumnName(absl::string_view name);

}  // namespace vireo

#endif  // VIREO_TABLE_NAMES_H_
