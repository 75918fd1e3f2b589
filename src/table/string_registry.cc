/*
 * Keeps two maps in step, number to string and string to number, and fills them from a stored
 * proto file and from table log records. `folded_lsn_` joins the two sources: Load and Refresh
 * take it from the file, and AddLogged skips records at or below it. WriteFolded stores the
 * strings with a new value and then adopts it. Lookups take the lock shared and change nothing.
 */
#include "src/table/string_registry.h"

#include <stdexcept>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "src/proto/table.pb.h"
#include "src/table/check.h"
#include "src/table/io_error.h"
#include "src/table/proto_io.h"

namespace vireo {

StringRegistry::StringRegistry(Env* env, std::string path)
    : env_(env), path_(std::move(path)) {}

void StringRegistry::Load() {
  proto::StringRefMap stored;
  if (!ReadProtoWithRecovery(env_, path_, &stored)) return;
  absl::MutexLock lock(&mutex_);
  VIREO_CHECK(string_ref_map_.empty()) << "Load string refs once at the init.";
  folded_lsn_ = stored.folded_lsn();
  const size_t count = stored.mapping_size();
  for (const auto& [key, value] : stored.mapping()) {
    // Map keys are unique, so n keys that all lie in 1..n must be exactly 1..n: with three entries
    // numbered 1, 2 and 4, the 4 exceeds the count and fails. The emplace runs last, only for a
    // number in range, and fails when the string already has another number.
    if (key == 0 || key > count || !str_ref_index_.emplace(value, key).second) {
      string_ref_map_.clear();
      str_ref_index_.clear();
      throw std::invalid_argument(absl::StrFormat(
          "String registry %s is corrupt: its %d entries must number 1..%d "
          "with distinct strings, but StrRef %d ('%s') breaks that",
          path_, count, count, key, absl::CHexEscape(value)));
    }
    string_ref_map_[key] = value;
  }
}

void StringRegistry::Refresh() {
  proto::StringRefMap stored;
  ReadProtoWithRecovery(env_, path_, &stored);  // missing: no strings
  absl::MutexLock lock(&mutex_);
  // It may hold fewer strings than known: those the log holds.
  const size_t count = stored.mapping_size();
  // Checked whole before anything is added.
  absl::flat_hash_set<absl::string_view> added;
  // A known number must keep its string. A new one needs a string found neither in the index nor
  // earlier in this file, which is what `added` detects: new entries 2 and 3 both holding 'b' fail
  // at the second one visited.
  for (const auto& [key, value] : stored.mapping()) {
    auto known = string_ref_map_.find(key);
    const bool fits =
        key != 0 && key <= count &&
        (known == string_ref_map_.end()
             ? !str_ref_index_.contains(value) && added.insert(value).second
             : known->second == value);
    if (!fits) {
      throw CorruptionError(
          path_, absl::StrFormat("String registry %s changed under this "
                                 "table: StrRef %d ('%s') does not fit what "
                                 "it held before",
                                 path_, key, absl::CHexEscape(value)));
    }
  }
  for (const auto& [key, value] : stored.mapping()) {
    if (string_ref_map_.contains(key)) continue;
    string_ref_map_[key] = value;
    str_ref_index_[value] = key;
  }
  // With no file, `stored` keeps its defaults and this becomes 0, so AddLogged examines records
  // again that it would have skipped.
  folded_lsn_ = stored.folded_lsn();
}

void StringRegistry::AddLogged(
    StrRef first,
    const google::protobuf::RepeatedPtrField<std::string>& strings,
    uint64_t lsn, const std::string& log_path) {
  absl::MutexLock lock(&mutex_);
  if (lsn <= folded_lsn_ || strings.empty()) return;
  for (int k = 0; k < strings.size(); ++k) {
    const StrRef ref = first + static_cast<StrRef>(k);
    auto known = string_ref_map_.find(ref);
    auto number = str_ref_index_.find(strings[k]);
    // A new number must be the next one: with 5 strings known, 6 fits and 7 does not. The size
    // grows as the loop adds, so a record starting at 6 may go on to 7. A known number with the
    // same string also fits, so replaying a record is harmless.
    const bool fits = known == string_ref_map_.end()
                          ? ref == string_ref_map_.size() + 1 &&
                                number == str_ref_index_.end()
                          : known->second == strings[k];
    if (!fits) {
      throw CorruptionError(
          log_path,
          absl::StrFormat("Record %d of %s numbers '%s' %d, which does not "
                          "fit the %d strings of the table",
                          lsn, log_path, absl::CHexEscape(strings[k]), ref,
                          string_ref_map_.size()));
    }
    if (known != string_ref_map_.end()) continue;
    string_ref_map_[ref] = strings[k];
    str_ref_index_[strings[k]] = ref;
  }
}

// The strings are copied under a shared lock and the file is written with no lock held, so lookups
// need not wait for the disk.
void StringRegistry::WriteFolded(uint64_t lsn) {
  proto::StringRefMap registry;
  {
    absl::ReaderMutexLock lock(&mutex_);
    // An empty registry with a nonzero `folded_lsn_` is still written, which moves the stored
    // record number on.
    if (string_ref_map_.empty() && folded_lsn_ == 0) return;
    for (const auto& [key, value] : string_ref_map_) {
      (*registry.mutable_mapping())[key] = value;
    }
  }
  registry.set_folded_lsn(lsn);
  AtomicWriteProto(env_, path_, registry);
  absl::MutexLock lock(&mutex_);
  // Reached only once the write has succeeded; if it throws, the old value stays and later records
  // are not skipped.
  folded_lsn_ = lsn;
}

std::vector<StrRef> StringRegistry::Find(
    const std::vector<std::string>& strings) const {
  std::vector<StrRef> refs;
  refs.reserve(strings.size());
  // One lock spans the whole batch, so all answers reflect the same state of the registry.
  absl::ReaderMutexLock lock(&mutex_);
  for (const std::string& s : strings) {
    auto it = str_ref_index_.find(s);
    refs.push_back(it == str_ref_index_.end() ? kInvalidStrRef : it->second);
  }
  return refs;
}

size_t StringRegistry::size() const {
  absl::ReaderMutexLock lock(&mutex_);
  return string_ref_map_.size();
}

std::vector<const std::string*> StringRegistry::Resolve(
    const std::vector<StrRef>& str_refs) const {
  std::vector<const std::string*> resolved;
  resolved.reserve(str_refs.size());
  absl::ReaderMutexLock lock(&mutex_);
  for (StrRef ref : str_refs) {
    auto it = string_ref_map_.find(ref);
    // The pointer is used after the lock is released, so code that adds strings must never erase
    // or reassign an existing entry; Refresh and AddLogged skip known numbers.
    resolved.push_back(it == string_ref_map_.end() ? nullptr : &it->second);
  }
  return resolved;
}

}  // namespace vireo
