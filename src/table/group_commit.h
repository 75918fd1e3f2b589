// GroupCommit: commits the changes of many sub-tables together, so that the
// syncs of one call do not grow with the sub-tables and columns it touches.
//
// Each sub-table's own steps keep their order (see file.h); what the group
// changes is that each kind of step is taken for every sub-table before the
// one sync that all of them wait for:
//   1. every mess.lock is created, then the directories are made durable;
//   2. every column file is written and every META.pb replacement staged,
//      then all of those files are made durable;
//   3. every staged backup is renamed into place and its lock created, then
//      the directories are made durable: the commit point of all changes;
//   4. the new rows are published to readers, the replacements finished and
//      the markers removed.
// A failure before the commit point undoes every change (the files are cut
// back, the markers removed) and raises.
//
// Not thread-safe: one GroupCommit per call, and the caller serializes
// commits of one table.
#ifndef VIREO_TABLE_GROUP_COMMIT_H_
#define VIREO_TABLE_GROUP_COMMIT_H_

#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "src/table/env.h"
#include "src/table/sub_table.h"

namespace vireo {

class GroupCommit {
 public:
  explicit GroupCommit(Env* env) : env_(env) {}

  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // The pending change of `sub_table`, empty at first.
  SubTable::Change* ChangeOf(SubTable* sub_table);

  // Commits every pending change that adds rows, then forgets them all.
  // Throws what a step throws, after undoing every change when that was
  // before the commit point.
  void Commit();

 private:
  Env* const env_;
  std::vector<std::pair<SubTable*, SubTable::Change>> changes_;
  absl::flat_hash_map<SubTable*, size_t> position_;
};

}  // namespace vireo

#endif  // VIREO_TABLE_GROUP_COMMIT_H_
