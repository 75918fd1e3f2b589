// StoredValues: the value columns of one batch in the form they are stored.
// A string value column (a STRING_REF value column) stores the StrRef of
// each row's string, or kMissingString for a row without one. A batch may
// give such a column as StrRefs already, or as positions in a list of
// strings (the same form as tag columns given with their strings); those
// positions are translated here into StrRefs, in buffers this object owns.
// A position of kInvalidStrRef (-1 as a signed 32-bit number) is a row
// without a string. Boolean columns are checked to hold 0 or 1 only.
//
// Everything is checked before the batch writes anything; strings new to
// the table get the numbers the registry will give them when the batch's
// new strings are minted, so that a refused batch mints nothing.
//
// Lives for one append; not thread-safe.
#ifndef VIREO_TABLE_STORED_VALUES_H_
#define VIREO_TABLE_STORED_VALUES_H_

#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "src/table/buffer.h"
#include "src/table/schema.h"
#include "src/table/string_registry.h"
#include "src/table/types.h"

namespace vireo {

class StoredValues {
 public:
  using ColumnSpans = absl::flat_hash_map<std::string, ColumnSpan>;
  using Strings = absl::flat_hash_map<std::string, std::vector<std::string>>;

  // The batch `columns` (one span of the right size per column of `schema`,
  // checked by the caller), with `strings` (or null) naming the columns
  // given as positions. Checks, throwing std::invalid_argument naming the
  // column (and the row and value where one is at fault): that `strings`
  // names only tag and string value columns; that every string value column
  // not in `strings` holds kMissingString or StrRefs of `registry`; that
  // every boolean column holds 0 or 1.
  // REQUIRES: `registry` is up to date (the caller holds the write lock).
  StoredValues(const Schema& schema, const ColumnSpans& columns,
               const Strings* strings, const StringRegistry& registry);

  StoredValues(const StoredValues&) = delete;
  StoredValues& operator=(const StoredValues&) = delete;

  // Translates the string value columns given as positions into StrRefs:
  // a string the registry has takes its StrRef; a new one takes its number
  // in `provisional` (strings new to the batch, with the numbers they will
  // be minted as), or else the number `*next`, which is then added to
  // `provisional` and `new_strings` and incremented. Throws
  // std::invalid_argument naming the column, row and position for a
  // position past the column's strings. Does nothing without `strings`.
  void Translate(const StringRegistry& registry,
                 absl::flat_hash_map<std::string, StrRef>* provisional,
                 StrRef* next, std::vector<std::string>* new_strings);

  // The batch as stored: the given spans, the translated columns' spans
  // over this object's buffers. Valid while this object lives.
  const ColumnSpans& spans() const { return spans_; }

 private:
  const Schema& schema_;
  const Strings* const strings_;
  ColumnSpans spans_;
  // The translated columns' StrRefs.
  std::vector<Buffer> buffers_;
};

}  // namespace vireo

#endif  // VIREO_TABLE_STORED_VALUES_H_
