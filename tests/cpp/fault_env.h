// FaultEnv: an Env for tests that stops the process at a chosen file-system
// call and leaves behind the directory tree that a crash at that moment
// would leave.
//
// Every call that changes the file system or makes something durable (an
// open that may create or empty a file, write, truncate, fdatasync, fsync,
// syncfs, unlink, rename, link, mkdir) is a numbered point. When point
// `stop_at` is reached, before its call runs, the tree under `root` is rebuilt
// under `image` and the process ends with _exit(0), as a process that died
// there:
//
//   kPowerLoss: the image holds only what was durable. A file's content is
//     what it held at its last fdatasync or fsync (empty if never synced); a
//     directory's entries are those it held at its last fsync (creations,
//     removals, renames and links since then are lost). Everything present
//     when the Env was made counts as durable.
//   kProcessKill: the image is the tree as it is: everything written
//     survives a killed process.
//
// Files are told apart by identity, not by inode number, so that a number
// reused after a removal does not carry the old file's durable content.
// Meant for a forked child: the parent reads the image. Not thread-safe.
#ifndef VIREO_TESTS_CPP_FAULT_ENV_H_
#define VIREO_TESTS_CPP_FAULT_ENV_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include "src/table/env.h"

namespace vireo {
namespace test {

class FaultEnv : public Env {
 public:
  enum class Crash { kPowerLoss, kProcessKill };

  // `root` must exist; `image` must not. A negative `stop_at` never stops.
  FaultEnv(std::string root, std::string image, int64_t stop_at, Crash crash)
      : root_(std::move(root)),
        image_(std::move(image)),
        stop_at_(stop_at),
        crash_(crash) {
    SnapshotAsDurable(root_);
  }

  // Number of points passed so far.
  int64_t points() const { return points_; }

  // Runs `work` in a forked process through this Env: a second process
  // writing to the same tree, its calls numbered after this one's. When it
  // reaches the point it leaves the image and this process ends too, as if
  // both died there; when it ends first, this Env goes on from the points
  // it passed and what it made durable. Throws when `work` failed.
  void RunInOtherProcess(const std::function<void()>& work) {
    const std::string state = image_ + ".other";
    const pid_t pid = ::fork();
    if (pid == 0) {
      int code = 0;
      try {
        work();
        SaveState(state);
      } catch (const std::exception& e) {
        std::ofstream(state + ".error") << e.what();
        code = 1;
      }
      ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::ifstream in(state + ".error");
      throw std::runtime_error("the other process failed: " +
                               std::string(std::istreambuf_iterator<char>(in),
                                           std::istreambuf_iterator<char>()));
    }
    if (!std::filesystem::exists(state)) ::_exit(0);  // it stopped
    LoadState(state);
    std::filesystem::remove(state);
  }

  // Writes the image as if the process died now.
  void WriteImage() {
    if (crash_ == Crash::kProcessKill) {
      std::filesystem::copy(root_, image_,
                            std::filesystem::copy_options::recursive);
    } else {
      BuildDurable(IdOf(root_), image_);
    }
  }

  int Open(const std::string& path, int flags, mode_t mode) override {
    const bool mutating = (flags & (O_CREAT | O_TRUNC)) != 0;
    if (mutating) Point();
    struct stat before;
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    const int fd = Env::Open(path, flags, mode);
    if (fd >= 0) {
      fd_path_[fd] = path;
      if (!existed) NewIdentity(path);
    }
    return fd;
  }
  int Close(int fd) override {
    fd_path_.erase(fd);
    return Env::Close(fd);
  }
  ssize_t PWrite(int fd, const char* data, size_t size, off_t offset) override {
    Point();
    return Env::PWrite(fd, data, size, offset);
  }
  int Ftruncate(int fd, off_t size) override {
    Point();
    return Env::Ftruncate(fd, size);
  }
  // Durability is recorded, not asked of the disk: the image is what counts.
  int Fdatasync(int fd) override { return Sync(fd); }
  int Fsync(int fd) override { return Sync(fd); }
  // Everything under the root becomes durable.
  int Syncfs(int) override {
    Point();
    SnapshotAsDurable(root_);
    return 0;
  }
  int Unlink(const std::string& path) override {
    Point();
    return Env::Unlink(path);
  }
  int Rename(const std::string& from, const std::string& to) override {
    Point();
    return Env::Rename(from, to);
  }
  int Link(const std::string& from, const std::string& to) override {
    Point();
    return Env::Link(from, to);
  }
  int Mkdir(const std::string& path, mode_t mode) override {
    Point();
    const int rc = Env::Mkdir(path, mode);
    if (rc == 0) NewIdentity(path);
    return rc;
  }

 private:
  struct Entry {
    int64_t id;
    bool is_dir;
  };
  using Entries = std::map<std::string, Entry>;

  void Point() {
    if (points_++ == stop_at_) {
      WriteImage();
      ::_exit(0);
    }
  }

  int64_t NewIdentity(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return -1;
    return id_of_ino_[st.st_ino] = next_id_++;
  }

  int64_t IdOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return -1;
    auto it = id_of_ino_.find(st.st_ino);
    if (it != id_of_ino_.end()) return it->second;
    return NewIdentity(path);
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Entries ListNow(const std::string& dir) {
    Entries entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string path = entry.path().string();
      entries[entry.path().filename().string()] =
          Entry{IdOf(path), entry.is_directory()};
    }
    return entries;
  }

  void SnapshotAsDurable(const std::string& dir) {
    const Entries entries = ListNow(dir);
    durable_entries_[IdOf(dir)] = entries;
    for (const auto& [name, entry] : entries) {
      const std::string path = dir + "/" + name;
      if (entry.is_dir) {
        SnapshotAsDurable(path);
      } else {
        durable_content_[entry.id] = ReadAll(path);
      }
    }
  }

  int Sync(int fd) {
    Point();
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    auto it = fd_path_.find(fd);
    if (S_ISDIR(st.st_mode)) {
      if (it != fd_path_.end()) {
        durable_entries_[IdOf(it->second)] = ListNow(it->second);
      }
    } else {
      auto known = id_of_ino_.find(st.st_ino);
      const int64_t id = known != id_of_ino_.end()
                             ? known->second
                             : (id_of_ino_[st.st_ino] = next_id_++);
      durable_content_[id] = ReadAll("/proc/self/fd/" + std::to_string(fd));
    }
    return 0;
  }

  // The counts and the durable state, for another process's Env.
  void SaveState(const std::string& path) const {
    std::ofstream out(path, std::ios::binary);
    auto put = [&out](int64_t n) {
      out.write(reinterpret_cast<const char*>(&n), sizeof(n));
    };
    auto put_string = [&](const std::string& s) {
      put(static_cast<int64_t>(s.size()));
      out.write(s.data(), static_cast<std::streamsize>(s.size()));
    };
    put(points_);
    put(next_id_);
    put(static_cast<int64_t>(id_of_ino_.size()));
    for (const auto& [ino, id] : id_of_ino_) {
      put(static_cast<int64_t>(ino));
      put(id);
    }
    put(static_cast<int64_t>(durable_entries_.size()));
    for (const auto& [id, entries] : durable_entries_) {
      put(id);
      put(static_cast<int64_t>(entries.size()));
      for (const auto& [name, entry] : entries) {
        put_string(name);
        put(entry.id);
        put(entry.is_dir ? 1 : 0);
      }
    }
    put(static_cast<int64_t>(durable_content_.size()));
    for (const auto& [id, content] : durable_content_) {
      put(id);
      put_string(content);
    }
    if (!out.good()) throw std::runtime_error("cannot write " + path);
  }

  void LoadState(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    auto get = [&in]() {
      int64_t n = 0;
      in.read(reinterpret_cast<char*>(&n), sizeof(n));
      return n;
    };
    auto get_string = [&]() {
      std::string s(static_cast<size_t>(get()), '\0');
      in.read(s.data(), static_cast<std::streamsize>(s.size()));
      return s;
    };
    points_ = get();
    next_id_ = get();
    id_of_ino_.clear();
    for (int64_t n = get(); n > 0; --n) {
      const auto ino = static_cast<ino_t>(get());
      id_of_ino_[ino] = get();
    }
    durable_entries_.clear();
    for (int64_t n = get(); n > 0; --n) {
      Entries& entries = durable_entries_[get()];
      for (int64_t k = get(); k > 0; --k) {
        const std::string name = get_string();
        Entry& entry = entries[name];
        entry.id = get();
        entry.is_dir = get() != 0;
      }
    }
    durable_content_.clear();
    for (int64_t n = get(); n > 0; --n) {
      const int64_t id = get();
      durable_content_[id] = get_string();
    }
    if (!in.good()) throw std::runtime_error("cannot read " + path);
  }

  void BuildDurable(int64_t dir_id, const std::string& out) {
    std::filesystem::create_directory(out);
    auto it = durable_entries_.find(dir_id);
    if (it == durable_entries_.end()) return;
    for (const auto& [name, entry] : it->second) {
      const std::string path = out + "/" + name;
      if (entry.is_dir) {
        BuildDurable(entry.id, path);
      } else {
        std::ofstream file(path, std::ios::binary);
        auto content = durable_content_.find(entry.id);
        if (content != durable_content_.end()) file << content->second;
      }
    }
  }

  const std::string root_;
  const std::string image_;
  const int64_t stop_at_;
  const Crash crash_;
  int64_t points_ = 0;
  int64_t next_id_ = 0;
  std::map<ino_t, int64_t> id_of_ino_;
  std::map<int, std::string> fd_path_;
  std::map<int64_t, Entries> durable_entries_;
  std::map<int64_t, std::string> durable_content_;
};

struct ChildRun {
  bool ok = false;       // the child ended as planned
  bool stopped = false;  // it was stopped at its point
  int64_t points = 0;    // points passed, when it was not stopped
  std::string error;     // what went wrong, when not ok
};

// Runs `work` in a forked child, through a FaultEnv over `root` that stops
// at point `stop_at` and leaves its image at `image`; when the work ends
// first, the image is written then.
inline ChildRun RunInChild(const std::string& root, const std::string& image,
                           int64_t stop_at, FaultEnv::Crash crash,
                           const std::function<void(Env*)>& work) {
  const std::string report = image + ".report";
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    try {
      FaultEnv env(root, image, stop_at, crash);
      work(&env);
      std::ofstream(report) << env.points();
      env.WriteImage();
    } catch (const std::exception& e) {
      std::ofstream(report) << "error: " << e.what();
      code = 1;
    }
    ::_exit(code);
  }
  ChildRun run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::ifstream in(report);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.error = text.empty() ? "child died" : text;
    return run;
  }
  run.ok = true;
  run.stopped = text.empty();
  if (!run.stopped) run.points = std::stoll(text);
  return run;
}

}  // namespace test
}  // namespace vireo

#endif  // VIREO_TESTS_CPP_FAULT_ENV_H_
