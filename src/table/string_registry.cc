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
  const size_t count = stored.mapping_size();
  for (const auto& [key, value] : stored.mapping()) {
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
  const size_t count = stored.mapping_size();
  if (count < string_ref_map_.size()) {
    throw CorruptionError(
        path_, absl::StrFormat("String registry %s holds %d strings, fewer "
                               "than the %d this table read before",
                               path_, count, string_ref_map_.size()));
  }
  // Checked whole before anything is added.
  absl::flat_hash_set<absl::string_view> added;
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
}

std::vector<StrRef> StringRegistry::Mint(
    const std::vector<std::string>& strings,
    const std::function<void()>& before_write) {
  std::vector<StrRef> result;
  result.reserve(strings.size());
  size_t i = 0;
  {
    absl::ReaderMutexLock lock(&mutex_);
    for (; i < strings.size(); ++i) {
      auto it = str_ref_index_.find(strings[i]);
      if (it == str_ref_index_.end()) break;
      result.push_back(it->second);
    }
  }
  if (i == strings.size()) return result;

  before_write();
  absl::MutexLock lock(&mutex_);
  std::vector<StrRef> added;
  auto undo = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    for (StrRef ref : added) {
      str_ref_index_.erase(string_ref_map_.at(ref));
      string_ref_map_.erase(ref);
    }
  };
  for (; i < strings.size(); ++i) {
    auto it = str_ref_index_.find(strings[i]);
    if (it != str_ref_index_.end()) {
      result.push_back(it->second);
      continue;
    }
    if (string_ref_map_.size() >= kInvalidStrRef - 1) {
      undo();
      throw std::overflow_error(
          absl::StrFormat("String registry is full: %d strings are interned",
                          kInvalidStrRef - 1));
    }
    const auto next = static_cast<StrRef>(string_ref_map_.size() + 1);
    string_ref_map_[next] = strings[i];
    str_ref_index_[strings[i]] = next;
    added.push_back(next);
    result.push_back(next);
  }
  proto::StringRefMap registry;
  for (const auto& [key, value] : string_ref_map_) {
    (*registry.mutable_mapping())[key] = value;
  }
  try {
    AtomicWriteProto(env_, path_, registry);
  } catch (const IoError&) {
    undo();
    throw;
  }
  return result;
}

std::vector<StrRef> StringRegistry::Find(
    const std::vector<std::string>& strings) const {
  std::vector<StrRef> refs;
  refs.reserve(strings.size());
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
    resolved.push_back(it == string_ref_map_.end() ? nullptr : &it->second);
  }
  return resolved;
}

}  // namespace vireo
