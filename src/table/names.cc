/*
 * Builds the key of a sub-table from its tag values and decides which strings may become paths.
 * The two Check functions turn a refusal into std::invalid_argument, escaping the name so that a
 * NUL or control byte shows in the message.
 */
#include "src/table/names.h"

#include <algorithm>
#include <stdexcept>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"

namespace vireo {

std::string IndexEntry(const std::vector<StrRef>& str_refs) {
  std::string entry;
  // The comma keeps neighbours apart: 1, 23 gives ",1,23" while 12, 3 gives ",12,3".
  for (StrRef ref : str_refs) absl::StrAppend(&entry, ",", ref);
  return entry;
}

bool IsSafeSubTableId(absl::string_view id, bool complete) {
  if (id.find('\0') != absl::string_view::npos) return false;
  // Walks the path components without splitting (ids are checked by the
  // thousand when a table opens).
  size_t begin = 0;
  while (true) {
    // Without a further slash, find returns npos and min turns it into the end of the id.
    const size_t end = std::min(id.find('/', begin), id.size());
    const bool last = end == id.size();
    // An incomplete "a/.." passes because its last part may still grow, while "../a" fails on its
    // first.
    if (last && !complete) return true;
    const absl::string_view part = id.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") return false;
    if (last) return true;
    begin = end + 1;
  }
}

void CheckSafeSubTableId(absl::string_view id) {
  if (!IsSafeSubTableId(id, /*complete=*/true)) {
    throw std::invalid_argument(absl::StrFormat(
        "Sub table id '%s' is not a safe directory name: an empty, '.' or "
        "'..' path component or a NUL byte would place it outside the table "
        "directory or on another sub table",
        absl::CHexEscape(id)));
  }
}

void CheckColumnName(absl::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find('/') != absl::string_view::npos ||
      name.find('\0') != absl::string_view::npos) {
    throw std::invalid_argument(absl::StrFormat(
        "Column name '%s' cannot name a column file: it must not be empty, "
        "'.' or '..', nor contain '/' or a NUL byte",
        absl::CHexEscape(name)));
  }
}

}  // namespace vireo
