/*
 * Checks the string and boolean values of one batch and rewrites string columns given as list
 * positions into StrRefs. The constructor copies the spans and checks what needs no translation;
 * Translate then checks positions as it converts them and points the copied spans at buffers held
 * here. Translate runs at most once, since a second pass would take the stored StrRefs for
 * positions.
 */
#include "src/table/stored_values.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "absl/strings/str_format.h"

namespace vireo {
namespace {

// Tag columns are STRING_REF too, so the kind is tested as well as the type.
bool IsStringValue(const Column& column) {
  return column.kind == Column::Kind::kValue &&
         column.type == proto::ColumnSchema::STRING_REF;
}

// Copies the bytes out, so the span data need not be aligned for a StrRef.
StrRef LoadRef(const char* data, int64_t row) {
  StrRef ref;
  std::memcpy(&ref, data + row * sizeof(StrRef), sizeof(ref));
  return ref;
}

// Refuses a StrRef that is neither kMissingString nor one of the `known`
// numbers the registry holds (1..known).
void CheckRefs(const Column& column, const ColumnSpan& span, size_t known) {
  // Counts elements, not rows: at width 2, element 5 is reported as row 2. With known at 3, refs 0
  // to 3 pass and 4 is refused.
  const int64_t elements = span.size / static_cast<int64_t>(sizeof(StrRef));
  for (int64_t i = 0; i < elements; ++i) {
    const StrRef ref = LoadRef(span.data, i);
    if (ref > known) {
      throw std::invalid_argument(absl::StrFormat(
          "String value column '%s' holds StrRef %d at row %d, but the "
          "table's registry numbers %d strings (0 is a missing string)",
          column.name, ref, i / column.width, known));
    }
  }
}

void CheckBooleans(const Column& column, const ColumnSpan& span) {
  // Read as unsigned, so a byte of 0xFF is refused as 255 instead of passing as -1.
  const auto* bytes = reinterpret_cast<const uint8_t*>(span.data);
  for (int64_t i = 0; i < span.size; ++i) {
    if (bytes[i] > 1) {
      throw std::invalid_argument(absl::StrFormat(
          "Boolean column '%s' holds %d at row %d; a boolean is 0 or 1",
          column.name, bytes[i], i / column.width));
    }
  }
}

}  // namespace

StoredValues::StoredValues(const Schema& schema, const ColumnSpans& columns,
                           const Strings* strings,
                           const StringRegistry& registry)
    : schema_(schema), strings_(strings), spans_(columns) {
  if (strings != nullptr) {
    for (const auto& [name, values] : *strings) {
      const Column* column = schema.Find(name);
      if (column == nullptr ||
          (column->kind != Column::Kind::kTag && !IsStringValue(*column))) {
        throw std::invalid_argument(absl::StrFormat(
            "Strings are given for column '%s', which is neither a tag "
            "column nor a string value column",
            name));
      }
    }
  }
  const size_t known = registry.size();
  for (const Column* column : schema.data_columns()) {
    const ColumnSpan& span = columns.at(column->name);
    if (column->boolean) CheckBooleans(*column, span);
    // Columns listed in strings hold positions, not StrRefs; Translate checks their range instead.
    if (IsStringValue(*column) &&
        (strings == nullptr || !strings->contains(column->name))) {
      CheckRefs(*column, span, known);
    }
  }
}

void StoredValues::Translate(
    const StringRegistry& registry,
    absl::flat_hash_map<std::string, StrRef>* provisional, StrRef* next,
    std::vector<std::string>* new_strings) {
  if (strings_ == nullptr) return;
  for (const Column* column : schema_.data_columns()) {
    if (!IsStringValue(*column)) continue;
    auto given = strings_->find(column->name);
    if (given == strings_->end()) continue;
    const std::vector<std::string>& strings = given->second;
    std::vector<StrRef> refs = registry.Find(strings);
    for (size_t k = 0; k < strings.size(); ++k) {
      if (refs[k] != kInvalidStrRef) continue;
      // emplace keeps an existing entry, so a string repeated in the list or met in an earlier
      // column shares one number. With *next at 8, a new and b registered as 3, the list a, b, a
      // yields refs 8, 3, 8 and leaves *next at 9. A listed string gets its number even when no
      // row refers to it.
      auto [it, added] = provisional->emplace(strings[k], *next);
      if (added) {
        new_strings->push_back(strings[k]);
        ++*next;
      }
      refs[k] = it->second;
    }
    ColumnSpan& span = spans_.at(column->name);
    const int64_t elements = span.size / static_cast<int64_t>(sizeof(StrRef));
    // Not zeroed (every element is written), and reusing the pages of a
    // buffer freed before where there is one.
    Buffer& buffer = buffers_.emplace_back(
        AllocateBuffer(elements * static_cast<int64_t>(sizeof(StrRef))));
    auto* stored = reinterpret_cast<StrRef*>(buffer.get());
    for (int64_t i = 0; i < elements; ++i) {
      const StrRef position = LoadRef(span.data, i);
      // Tested before the range, which the marker for no string would fail.
      if (position == kInvalidStrRef) {
        stored[i] = kMissingString;
      } else if (position < refs.size()) {
        stored[i] = refs[position];
      } else {
        throw std::invalid_argument(absl::StrFormat(
            "String value column '%s' refers to string %d at row %d, but %d "
            "strings were given",
            column->name, position, i / column->width, refs.size()));
      }
    }
    // The size stays, as one StrRef replaces one position.
    span.data = reinterpret_cast<const char*>(stored);
  }
}

}  // namespace vireo
