#include "src/table/group_commit.h"

#include <exception>
#include <string>

#include "src/table/file.h"
#include "src/table/io_error.h"
#include "src/table/proto_io.h"

namespace vireo {

SubTable::Change* GroupCommit::ChangeOf(SubTable* sub_table) {
  auto [it, added] = position_.emplace(sub_table, changes_.size());
  if (added) changes_.emplace_back(sub_table, SubTable::Change());
  return &changes_[it->second].second;
}

void GroupCommit::Commit() {
  std::vector<std::pair<SubTable*, SubTable::Change>> changes;
  for (auto& [sub_table, change] : changes_) {
    if (change.adds_rows()) changes.emplace_back(sub_table, std::move(change));
  }
  changes_.clear();
  position_.clear();
  if (changes.empty()) return;

  std::vector<std::string> dirs;
  std::vector<Replacement> replacements;
  size_t prepared = 0;
  try {
    // 1. Every marker, durable before any column file grows.
    for (auto& [sub_table, change] : changes) {
      dirs.push_back(sub_table->BeginChange());
    }
    SyncAll(env_, 0, {}, dirs);
    // 2. Every row and every new backup, durable before any commit. Synced
    // at once, the files need not stay open (a call may touch thousands).
    size_t count = 0;
    for (auto& [sub_table, change] : changes) count += change.pieces.size() + 1;
    const bool keep_open = !SyncsAtOnce(count);
    std::vector<File> written;
    for (auto& [sub_table, change] : changes) {
      sub_table->WriteChange(change, keep_open ? &written : nullptr);
    }
    replacements.reserve(changes.size());
    for (auto& [sub_table, change] : changes) {
      replacements.push_back(sub_table->StageCommit(change));
      if (!keep_open) replacements.back().CloseStaged();
    }
    std::vector<File*> files;
    for (File& file : written) files.push_back(&file);
    for (Replacement& replacement : replacements) {
      if (keep_open) files.push_back(&replacement.file());
    }
    SyncAll(env_, count, files,
            keep_open ? std::vector<std::string>() : std::vector{dirs[0]});
    // 3. The commit point of every change: the locks and the new backups,
    // durable together.
    for (; prepared < replacements.size(); ++prepared) {
      replacements[prepared].Prepare();
    }
    SyncAll(env_, 0, {}, dirs);
  } catch (const std::exception& error) {
    // Nothing is durable yet: take every change back. A lock that cannot be
    // taken back leaves a change readers see but that is not durable.
    for (size_t i = 0; i < replacements.size(); ++i) {
      if (i >= prepared) {
        replacements[i].Discard();
      } else if (!replacements[i].TakeBack()) {
        EndProcess(error.what());
      }
    }
    for (size_t i = 0; i < dirs.size(); ++i) {
      try {
        changes[i].first->UndoChange();
      } catch (const std::exception&) {
        // The original error is the one to report; the marker stays, and
        // the next append to the sub-table repairs it.
      }
    }
    throw;
  }
  // 4. Readers see the new rows; the companions and markers go. Nothing
  // here fails the call: what cannot be cleared is cleared by a later one.
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i].first->Publish(std::move(changes[i].second));
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    replacements[i].Finish();
    changes[i].first->EndChange();
  }
}

}  // namespace vireo
