// StringRegistry: the table-wide interning of tag strings as StrRefs,
// numbered from 1 upward and stored in the table's STR_REF.pb.
//
// Thread-safety: safe for concurrent callers; `mutex_` guards both maps and
// is held exclusively while new strings are minted and written. It is never
// held while another lock of the table is taken.
#ifndef VIREO_TABLE_STRING_REGISTRY_H_
#define VIREO_TABLE_STRING_REGISTRY_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"
#include "absl/synchronization/mutex.h"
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

  // Interns `strings`, returning one StrRef per input, in order. New strings
  // get the next numbers and are durable on return; `before_write` runs
  // first when there are any. Throws std::overflow_error when the registry
  // would run out of numbers, and IoError when it cannot be written (or what
  // `before_write` throws); all change nothing.
  std::vector<StrRef> Mint(const std::vector<std::string>& strings,
                           const std::function<void()>& before_write)
      ABSL_LOCKS_EXCLUDED(mutex_);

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
};

}  // namespace vireo

#endif  // VIREO_TABLE_STRING_REGISTRY_H_
