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
#include "tests/cpp/test_util.h"

namespace vireo {
namespace {

using test::Exists;
using test::ReadFileOrDie;
using test::TempDir;
using test::WriteFileOrDie;
using ::testing::HasSubstr;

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
    if (content.has_value()) {
      WriteFileOrDie(path, *content);
    } else {
      ::unlink(path.c_str());
    }
  }

  TempDir dir_;
  const std::string path_ = dir_.Join("META.pb");
  const std::string lock_ = path_ + ".lock";
  const std::string back_ = path_ + ".back";
};

TEST_F(ProtoIoTest, LockBytesAreTheDocumentedSix) {
  EXPECT_EQ(LockBytes(), std::string("\x0a\x04lock", 6));
  EXPECT_EQ(proto::Dummy().SerializeAsString(), "");
}

// What a reader finds in every state a replacement can stop in.
struct ReaderCase {
  const char* name;
  std::optional<std::string> target;
  std::optional<std::string> back;
  bool lock;
  // The name of the message read; nullopt when the reader finds nothing.
  std::optional<std::string> expected;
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
  const bool found = ReadProtoWithRecovery(path_, &read);

  ASSERT_EQ(found, c.expected.has_value());
  if (found) {
    EXPECT_EQ(read.SerializeAsString(), Named(*c.expected).SerializeAsString());
  }
}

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
        ReaderCase{"LockWithoutBackup", kOld, std::nullopt, true, std::nullopt},
        ReaderCase{"Nothing", std::nullopt, std::nullopt, false, std::nullopt}),
    [](const ::testing::TestParamInfo<ReaderCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(ProtoIoTest, ReadProtoMissingEmptyAndUnparsable) {
  proto::Table read;
  EXPECT_FALSE(ReadProto(path_, &read));

  WriteFileOrDie(path_, "");
  read.set_name("x");
  EXPECT_TRUE(ReadProto(path_, &read));
  EXPECT_EQ(read.ByteSizeLong(), 0u);

  WriteFileOrDie(path_, kGarbage);
  try {
    ReadProto(path_, &read);
    FAIL() << "garbage parsed";
  } catch (const google::protobuf::FatalException& e) {
    EXPECT_THAT(e.what(), HasSubstr("CHECK failed: "));
    EXPECT_THAT(e.what(), HasSubstr("Could not parse table meta at: " + path_));
  }
}

TEST_F(ProtoIoTest, WriteProtoReplacesContent) {
  WriteProto(path_, Named("a much longer name than the next one"));
  WriteProto(path_, Named("new"), /*sync=*/true);
  EXPECT_EQ(ReadFileOrDie(path_), kNew);
}

TEST_F(ProtoIoTest, AtomicWriteCreatesAndReplaces) {
  AtomicWriteProto(path_, Named("old"));
  EXPECT_EQ(ReadFileOrDie(path_), kOld);
  EXPECT_FALSE(Exists(lock_));
  EXPECT_FALSE(Exists(back_));

  AtomicWriteProto(path_, Named("new"));
  EXPECT_EQ(ReadFileOrDie(path_), kNew);
  EXPECT_FALSE(Exists(lock_));
  EXPECT_FALSE(Exists(back_));
  proto::Table read;
  ASSERT_TRUE(ReadProtoWithRecovery(path_, &read));
  EXPECT_EQ(read.name(), "new");
}

TEST_F(ProtoIoTest, AfterInterruptedReplacementOnlyTheTargetIsRewritten) {
  // Stopped after the lock was made, while the target was being written.
  WriteFileOrDie(back_, kOld);
  WriteFileOrDie(lock_, "");
  WriteFileOrDie(path_, kGarbage);
  // Second names for the companions: rewriting either in place would show
  // through them after the companions are removed.
  const std::string back_witness = dir_.Join("back_witness");
  const std::string lock_witness = dir_.Join("lock_witness");
  ASSERT_EQ(::link(back_.c_str(), back_witness.c_str()), 0);
  ASSERT_EQ(::link(lock_.c_str(), lock_witness.c_str()), 0);

  AtomicWriteProto(path_, Named("new"));

  EXPECT_EQ(ReadFileOrDie(path_), kNew);
  EXPECT_FALSE(Exists(lock_));
  EXPECT_FALSE(Exists(back_));
  EXPECT_EQ(ReadFileOrDie(back_witness), kOld);
  EXPECT_EQ(ReadFileOrDie(lock_witness), "");
}

TEST_F(ProtoIoTest, BackupWithoutLockIsIgnoredAndOverwritten) {
  WriteFileOrDie(path_, kOld);
  WriteFileOrDie(back_, kGarbage);

  proto::Table read;
  ASSERT_TRUE(ReadProtoWithRecovery(path_, &read));
  EXPECT_EQ(read.name(), "old");

  AtomicWriteProto(path_, Named("new"));
  EXPECT_EQ(ReadFileOrDie(path_), kNew);
  EXPECT_FALSE(Exists(lock_));
  EXPECT_FALSE(Exists(back_));
}

TEST_F(ProtoIoTest, FailureBeforeTheLockIsReportedAndChangesNothing) {
  WriteFileOrDie(path_, kOld);
  ASSERT_EQ(::mkdir(back_.c_str(), 0755), 0);  // the backup cannot be written

  EXPECT_THROW(AtomicWriteProto(path_, Named("new")), IoError);

  EXPECT_EQ(ReadFileOrDie(path_), kOld);
  EXPECT_FALSE(Exists(lock_));
  proto::Table read;
  ASSERT_TRUE(ReadProtoWithRecovery(path_, &read));
  EXPECT_EQ(read.name(), "old");
}

TEST_F(ProtoIoTest, MissingDirectoryIsReported) {
  const std::string path = dir_.Join("missing/META.pb");
  try {
    AtomicWriteProto(path, Named("new"));
    FAIL() << "wrote into a missing directory";
  } catch (const IoError& e) {
    EXPECT_EQ(e.error_number(), ENOENT);
    EXPECT_EQ(e.path(), path + ".back");
  }
  EXPECT_FALSE(Exists(dir_.Join("missing")));
}

TEST_F(ProtoIoTest, LockWithoutBackupEndsTheProcess) {
  WriteFileOrDie(path_, kOld);
  WriteFileOrDie(lock_, LockBytes());
  EXPECT_DEATH(AtomicWriteProto(path_, Named("new")),
               "Write routine failed. Cannot recover.");
}

TEST(MaybeCreateDirTest, CreatesMissingParents) {
  TempDir dir;
  const std::string path = dir.Join("a/b/c");
  EXPECT_TRUE(MaybeCreateDir(path));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Again, on what now exists.
  EXPECT_TRUE(MaybeCreateDir(path));
  EXPECT_TRUE(MaybeCreateDir(dir.path() + "/a/"));
}

TEST(MaybeCreateDirTest, ExistingFileCountsAsExisting) {
  TempDir dir;
  const std::string path = dir.Join("file");
  WriteFileOrDie(path, "content");
  EXPECT_TRUE(MaybeCreateDir(path));
  EXPECT_EQ(ReadFileOrDie(path), "content");
}

TEST(MaybeCreateDirTest, ParentThatIsAFileIsAnError) {
  TempDir dir;
  WriteFileOrDie(dir.Join("file"), "content");
  try {
    MaybeCreateDir(dir.Join("file/sub/dir"));
    FAIL() << "created a directory under a file";
  } catch (const IoError& e) {
    EXPECT_EQ(e.error_number(), ENOTDIR);
    EXPECT_THAT(e.path(), HasSubstr(dir.Join("file/sub")));
  }
  EXPECT_EQ(ReadFileOrDie(dir.Join("file")), "content");
}

}  // namespace
}  // namespace vireo
