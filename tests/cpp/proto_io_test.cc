/*
 * Tests how a protobuf message file is read and replaced with the help of a ".back" and a ".lock"
 * file beside it, and how directories are created. While the lock exists the backup is the version
 * to read; otherwise the target is. Some tests lay out such states by hand and check what the
 * reader or the next write makes of them. The power-loss test instead runs a real replacement in a
 * forked child, stops it at one file-system call after another, and reads the tree each crash
 * would leave.
 */
#include "src/table/proto_io.h"

#include <errno.h>
#include <gmock/gmock.h>
#include <google/protobuf/stubs/common.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "src/proto/table.pb.h"
#include "src/table/io_error.h"
#include "tests/cpp/fault_env.h"
#include "tests/cpp/test_util.h"

namespace vireo {
namespace {

using test::Exists;
using test::ReadFileOrDie;
using test::TempDir;
using test::WriteFileOrDie;
using ::testing::HasSubstr;

// The tag map gets a single entry because protobuf does not promise an order for map entries. With
// one entry the bytes depend on `name` alone, so tests can compare whole files.
proto::Table Named(const std::string& name) {
  proto::Table table;
  table.set_name(name);
  table.mutable_schema()->add_tag_column("host");
  proto::SubTableId* id = table.add_sub_table_id();
  id->set_id("sub,host=" + name);
  (*id->mutable_tag())["host"] = 1;
  id->add_str_tag(name);
  return table;
}

const std::string kOld = Named("old").SerializeAsString();
const std::string kNew = Named("new").SerializeAsString();
// No message parses from this.
const std::string kGarbage = "\xff";

std::string LockBytes() {
  proto::Dummy dummy;
  dummy.set_dummy("lock");
  return dummy.SerializeAsString();
}

class ProtoIoTest : public ::testing::Test {
 protected:
  // Puts `content` at `path`, or removes it when there is none.
  void Set(const std::string& path, const std::optional<std::string>& content) {
    // Empty content still makes a file; only nullopt means absence. The result of unlink is
    // ignored, as the file may not be there in the first place.
    if (content.has_value()) {
      WriteFileOrDie(path, *content);
    } else {
      ::unlink(path.c_str());
    }
  }

  Env* const env_ = Env::Default();
  // Must stay ahead of path_, and path_ ahead of lock_ and back_: members are initialized in the
  // order of declaration, and each of these names is built from an earlier member.
  TempDir dir_;
  const std::string path_ = dir_.Join("META.pb");
  const std::string lock_ = path_ + ".lock";
  const std::string back_ = path_ + ".back";
};

TEST_F(ProtoIoTest, LockBytesAreTheDocumentedSix) {
  // Two bytes of field header, the second being the length 4, and then the four letters make six.
  // The explicit size makes the comparison cover exactly those bytes.
  EXPECT_EQ(LockBytes(), std::string("\x0a\x04lock", 6));
  EXPECT_EQ(proto::Dummy().SerializeAsString(), "");
}

// What a reader finds in every state a replacement can stop in.
struct ReaderCase {
  // Becomes the suffix of the test's name, so it must be unique in the list and made of letters
  // and digits.
  const char* name;
  std::optional<std::string> target;
  std::optional<std::string> back;
  bool lock;
  // The name of the message read; nullopt when the reader finds nothing.
  std::optional<std::string> expected;
  // Whether the reader refuses the state.
  bool corrupt = false;
};

class ReaderStateTest : public ProtoIoTest,
                        public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(ReaderStateTest, ReadsTheCompleteVersion) {
  const ReaderCase& c = GetParam();
  Set(path_, c.target);
  Set(back_, c.back);
  Set(lock_, c.lock ? std::optional<std::string>(LockBytes()) : std::nullopt);

  proto::Table read;
  read.set_name("stale content must be cleared");
  if (c.corrupt) {
    // A lock always has a complete backup beside it; without one nothing
    // can be trusted, and reading the file as missing would lose it.
    try {
      ReadProtoWithRecovery(env_, path_, &read);
      FAIL() << "a lock without its backup was read";
    } catch (const CorruptionError& e) {
      // The error carries the target's path, which the caller asked for, while its text names the
      // backup that is absent.
      EXPECT_EQ(e.path(), path_);
      EXPECT_THAT(e.what(), HasSubstr(back_ + " is missing"));
    }
    return;
  }
  const bool found = ReadProtoWithRecovery(env_, path_, &read);

  ASSERT_EQ(found, c.expected.has_value());
  if (found) {
    // Comparing all the bytes, not just the name, also catches fields left over from before the
    // read or mixed in from the other version.
    EXPECT_EQ(read.SerializeAsString(), Named(*c.expected).SerializeAsString());
  }
}

// The states from Normal to Unlocking follow a replacement of old by new. The lock alone switches
// versions: BackupWritten and LockedTargetOld have the same target and backup, yet the first reads
// as old and the second as new. Once the lock is gone the target must already be complete, as in
// Unlocking.
INSTANTIATE_TEST_SUITE_P(
    States, ReaderStateTest,
    ::testing::Values(
        ReaderCase{"Normal", kOld, std::nullopt, false, "old"},
        ReaderCase{"BackupPartial", kOld, kNew.substr(0, 7), false, "old"},
        ReaderCase{"BackupWritten", kOld, kNew, false, "old"},
        ReaderCase{"LockedTargetOld", kOld, kNew, true, "new"},
        ReaderCase{"LockedTargetGarbage", kGarbage, kNew, true, "new"},
        ReaderCase{"LockedTargetPartial", kNew.substr(0, 7), kNew, true, "new"},
        ReaderCase{"LockedTargetMissing", std::nullopt, kNew, true, "new"},
        ReaderCase{"Unlocking", kNew, kNew, false, "new"},
        ReaderCase{"BackupGarbageNoLock", kOld, kGarbage, false, "old"},
        ReaderCase{"LockWithoutBackup", kOld, std::nullopt, true, std::nullopt,
                   true},
        ReaderCase{"LockWithoutAnything", std::nullopt, std::nullopt, true,
                   std::nullopt, true},
        ReaderCase{"Nothing", std::nullopt, std::nullopt, false, std::nullopt}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(ProtoIoTest, ReadProtoMissingEmptyAndUnparsable) {
  proto::Table read;
  EXPECT_FALSE(ReadProto(env_, path_, &read));

  // Zero bytes are the valid encoding of a message with no field set. An empty file therefore
  // counts as found, unlike a missing one, and must clear the name set before the read.
  WriteFileOrDie(path_, "");
  read.set_name("x");
  EXPECT_TRUE(ReadProto(env_, path_, &read));
  EXPECT_EQ(read.ByteSizeLong(), 0u);

  WriteFileOrDie(path_, kGarbage);
  try {
    ReadProto(env_, path_, &read);
    FAIL() << "garbage parsed";
  } catch (const CorruptionError& e) {
    EXPECT_EQ(e.path(), path_);
    EXPECT_THAT(e.what(), HasSubstr("CHECK failed: "));
    EXPECT_THAT(e.what(), HasSubstr("Could not parse table meta at: " + path_));
  }
}

TEST_F(ProtoIoTest, WriteProtoReplacesContent) {
  // The first message is longer on purpose: if the second write did not cut the file, the tail of
  // the first would remain after it.
  WriteProto(env_, path_, Named("a much longer name than the next one"));
  WriteProto(env_, path_, Named("new"), /*sync=*/true);
  EXPECT_EQ(ReadFileOrDie(path_), kNew);
}

TEST_F(ProtoIoTest, AtomicWriteCreatesAndReplaces) {
  AtomicWriteProto(env_, path_, Named("old"));
  EXPECT_EQ(ReadFileOrDie(path_), kOld);
  EXPECT_FALSE(Exists(lock_));
  EXPECT_FALSE(Exists(back_));

  AtomicWriteProto(env_, path_, Named("new"));
  EXPECT_EQ(ReadFileOrDie(path_), kNew);
  EXPECT_FALSE(Exists(lock_));
  EXPECT_FALSE(Exists(back_));
  proto::Table read;
  ASSERT_TRUE(ReadProtoWithRecovery(env_, path_, &read));
  EXPECT_EQ(read.name(), "new");
}

TEST_F(ProtoIoTest, AfterInterruptedReplacementOnlyTheTargetIsRewritten) {
  // Stopped after the lock was made, while the target was being written.
  WriteFileOrDie(back_, kOld);
  // Left empty rather than filled with LockBytes(), so that writing the usual lock content in
  // place would change the witness.
  WriteFileOrDie(lock_, "");
  WriteFileOrDie(path_, kGarbage);
  // Second names for the companions: rewriting either in place would show
  // through them after the companions are removed.
  const std::string back_witness = dir_.Join("back_witness");
  const std::string lock_witness = dir_.Join("lock_witness");
  ASSERT_EQ(::link(back_.c_str(), back_witness.c_str()), 0);
  ASSERT_EQ(::link(lock_.c_str(), lock_witness.c_str()), 0);

  AtomicWriteProto(env_, path_, Named("new"));

  EXPECT_EQ(ReadFileOrDie(path_), kNew);
  EXPECT_FALSE(Exists(lock_));
  EXPECT_FALSE(Exists(back_));
  // A hard link keeps the file's content reachable after its other name is unlinked, so the
  // witnesses show what the companions last held.
  EXPECT_EQ(ReadFileOrDie(back_witness), kOld);
  EXPECT_EQ(ReadFileOrDie(lock_witness), "");
}

TEST_F(ProtoIoTest, BackupWithoutLockIsIgnoredAndOverwritten) {
  WriteFileOrDie(path_, kOld);
  // Parsing this would throw, so reading "old" below shows that the reader does not depend on a
  // backup that has no lock.
  WriteFileOrDie(back_, kGarbage);

  proto::Table read;
  ASSERT_TRUE(ReadProtoWithRecovery(env_, path_, &read));
  EXPECT_EQ(read.name(), "old");

  AtomicWriteProto(env_, path_, Named("new"));
  EXPECT_EQ(ReadFileOrDie(path_), kNew);
  EXPECT_FALSE(Exists(lock_));
  EXPECT_FALSE(Exists(back_));
}

TEST_F(ProtoIoTest, FailureBeforeTheLockIsReportedAndChangesNothing) {
  WriteFileOrDie(path_, kOld);
  // A directory in the backup's place defeats both opening it for writing and renaming a file onto
  // it. Permission bits would not do, since root passes them.
  ASSERT_EQ(::mkdir(back_.c_str(), 0755), 0);  // the backup cannot be written

  EXPECT_THROW(AtomicWriteProto(env_, path_, Named("new")), IoError);

  EXPECT_EQ(ReadFileOrDie(path_), kOld);
  // A lock left here would make readers turn to a backup that was never completed, although the
  // old target is still whole.
  EXPECT_FALSE(Exists(lock_));
  proto::Table read;
  ASSERT_TRUE(ReadProtoWithRecovery(env_, path_, &read));
  EXPECT_EQ(read.name(), "old");
}

TEST_F(ProtoIoTest, MissingDirectoryIsReported) {
  const std::string path = dir_.Join("missing/META.pb");
  try {
    AtomicWriteProto(env_, path, Named("new"));
    FAIL() << "wrote into a missing directory";
  } catch (const IoError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    // The temporary file for the backup is the first thing that fails to open, so the error names
    // it and not the target.
    EXPECT_EQ(e.path(), path + ".back.tmp");
  }
  EXPECT_FALSE(Exists(dir_.Join("missing")));
}

// A power loss at any point of a replacement leaves a reader the old or the
// new content, and the new one once the replacement returned. Starting over
// the lock of an interrupted replacement matters most: its backup holds the
// older content, which must not come back once the new one was acknowledged.
class ReplacementPowerLossTest : public ::testing::TestWithParam<bool> {};

// Finds the end of the replacement by itself instead of relying on a known number of points. If
// the replacement passes 5 points, runs 0 to 4 are stopped and run 5 finishes, which sets `done`.
// A failure also ends the loop, so a broken run cannot repeat forever.
TEST_P(ReplacementPowerLossTest, ReaderGetsOldOrNewAndNewOnceDone) {
  const bool stale_lock = GetParam();
  TempDir temp;
  bool done = false;
  for (int64_t point = 0; !done && !HasFailure(); ++point) {
    SCOPED_TRACE("power loss before point " + std::to_string(point));
    // Each run needs its own pair: the child alters the root, and FaultEnv requires that the image
    // does not exist yet.
    const std::string root = temp.Join("r" + std::to_string(point));
    const std::string image = temp.Join("i" + std::to_string(point));
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    const std::string path = root + "/META.pb";
    // These files are written before the child makes its FaultEnv, so they count as durable from
    // the start. With a stale lock, only the backup holds a readable version at first.
    if (stale_lock) {
      WriteFileOrDie(path, kGarbage);
      WriteFileOrDie(path + ".back", kOld);
      WriteFileOrDie(path + ".lock", LockBytes());
    } else {
      WriteFileOrDie(path, kOld);
    }
    const test::ChildRun run = test::RunInChild(
        root, image, point, test::FaultEnv::Crash::kPowerLoss,
        [&path](Env* env) { AtomicWriteProto(env, path, Named("new")); });
    ASSERT_TRUE(run.ok) << run.error;
    // A child stopped at its point also exits with 0, so `ok` does not tell whether the work was
    // finished; `stopped` does.
    done = !run.stopped;
    proto::Table read;
    // Reads the image, not the root, where writes that were never synced would still be visible.
    // Finding nothing is a failure too: some version must survive at every point.
    ASSERT_TRUE(
        ReadProtoWithRecovery(Env::Default(), image + "/META.pb", &read));
    // Even after the work has returned, the image holds only durable data. Getting "new" here thus
    // shows that the replacement synced everything it needed before it returned.
    if (done) {
      EXPECT_EQ(read.name(), "new");
    } else {
      EXPECT_THAT(read.name(), testing::AnyOf("old", "new"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, ReplacementPowerLossTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "OverAStaleLock"
                                                         : "Normal");
                         });

TEST(MaybeCreateDirTest, CreatesMissingParents) {
  TempDir dir;
  const std::string path = dir.Join("a/b/c");
  EXPECT_TRUE(MaybeCreateDir(Env::Default(), path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Again, on what now exists.
  EXPECT_TRUE(MaybeCreateDir(Env::Default(), path));
  // The trailing slash must not matter, and the path is a parent that the first call made on its
  // way.
  EXPECT_TRUE(MaybeCreateDir(Env::Default(), dir.path() + "/a/"));
}

// A true result says only that something exists at the path, not that it is a directory, and what
// is there stays untouched.
TEST(MaybeCreateDirTest, ExistingFileCountsAsExisting) {
  TempDir dir;
  const std::string path = dir.Join("file");
  WriteFileOrDie(path, "content");
  EXPECT_TRUE(MaybeCreateDir(Env::Default(), path));
  EXPECT_EQ(ReadFileOrDie(path), "content");
}

TEST(MaybeCreateDirTest, ParentThatIsAFileIsAnError) {
  TempDir dir;
  WriteFileOrDie(dir.Join("file"), "content");
  try {
    MaybeCreateDir(Env::Default(), dir.Join("file/sub/dir"));
    FAIL() << "created a directory under a file";
  } catch (const IoError& e) {
    EXPECT_EQ(e.error_number(), ENOTDIR);
    // Matching a part of the path lets the error name either "file/sub" or "file/sub/dir",
    // whichever directory was tried.
    EXPECT_THAT(e.path(), HasSubstr(dir.Join("file/sub")));
  }
  EXPECT_EQ(ReadFileOrDie(dir.Join("file")), "content");
}

}  // namespace
}  // namespace vireo
