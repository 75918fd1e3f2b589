// StringRegistry: the table-wide interning of tag strings as StrRefs,
// numbered from 1 upward and stored in the table's STR_REF.pb as of the
// last checkpoint; strings minted since are in the table log.
//
// Thread-safety: safe for concurrent callers; `mutex_` guards both maps and
// is held exclusively while new strings are minted and written. It is never
// held while another lock of the table is taken.
#ifndef VIREO_TABLE_STRING_REGISTRY_H_
#define VIREO_TABLE_STRING_REGISTRY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "google/protobuf/repeated_ptr_field.h"
#include "src/table/env.h"
#include "src/table/types.h"

namespace vireo {

class StringRegistry {
 public:
  // The registry stored at `path` (read by Load); empty until then.
  StringRegistry(Env* env, std::string path);

  StringRegistry(const StringRegistry&) = delete;
  StringRegistry& operator=(const StringRegistry&) = delete;

  const std::string& path() const { return path_; }

  // Fills the registry from its file; a missing file is an empty registry.
  // Throws std::invalid_argument, keeping nothing, when the stored numbers
  // are not exactly 1..n with distinct strings, and CorruptionError for a
  // lock without its backup. Fatal check "Load string refs once at the
  // init." when called on a registry that is not empty.
  void Load() ABSL_LOCKS_EXCLUDED(mutex_);

  // Adds the strings that another writer minted since the registry was
  // read. Throws CorruptionError, keeping what it held, when the stored
  // file no longer holds a string this registry knows under the same
  // number, or numbers its entries other than 1..n.
  void Refresh() ABSL_LOCKS_EXCLUDED(mutex_);

  // Adds the strings a record `lsn` of the table log (at `log_path`)
  // minted, numbered from `first`, unless the file holds them already.
  // Throws CorruptionError, adding nothing more, for numbers that do not
  // follow the strings known or name other strings.
  void AddLogged(StrRef first,
                 const google::protobuf::RepeatedPtrField<std::string>& strings,
                 uint64_t lsn, const std::string& log_path)
      ABSL_LOCKS_EXCLUDED(mutex_);

  // Replaces the file with every string known, as of log record `lsn`
  // (a checkpoint). Writes nothing for a table that never had a string.
  // Throws IoError.
  void WriteFolded(uint64_t lsn) ABSL_LOCKS_EXCLUDED(mutex_);

  // The StrRef of each string, or kInvalidStrRef for one not interned.
  std::vector<StrRef> Find(const std::vector<std::string>& strings) const
      ABSL_LOCKS_EXCLUDED(mutex_);
  // The number of interned strings (the last StrRef minted).
  size_t size() const ABSL_LOCKS_EXCLUDED(mutex_);

  // The stored string of each StrRef, or null for an unknown one. The
  // pointers stay valid for the life of the registry.
  std::vector<const std::string*> Resolve(
      const std::vector<StrRef>& str_refs) const ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  // Constant after construction.
  Env* const env_;
  const std::string path_;

  mutable absl::Mutex mutex_;
  // The interned strings; node-based so that their addresses never change.
  absl::node_hash_map<StrRef, std::string> string_ref_map_
      ABSL_GUARDED_BY(mutex_);
  absl::flat_hash_map<std::string, StrRef> str_ref_index_
      ABSL_GUARDED_BY(mutex_);
  // The last log record the file holds the strings of.
  uint64_t folded_lsn_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace vireo

#endif  // VIREO_TABLE_STRING_REGISTRY_H_
