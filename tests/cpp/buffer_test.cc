#include "src/table/buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace vireo {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

// The settings are process-wide: each test starts with nothing kept and
// leaves the settings as it found them.
class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    policy_ = GetBufferPolicy();
    limit_ = GetKeptBufferBytes();
    SetKeptBufferBytes(0);
    SetKeptBufferBytes(limit_);
  }
  void TearDown() override {
    SetBufferPolicy(policy_);
    SetKeptBufferBytes(limit_);
  }

  BufferPolicy policy_;
  uint64_t limit_;
};

// Fills a buffer whole and checks it: the memory must be the buffer's own.
void FillAndCheck(char* data, int64_t size, char value, const char* what) {
  std::memset(data, value, static_cast<size_t>(size));
  EXPECT_EQ(data[0], value) << what;
  EXPECT_EQ(data[size - 1], value) << what;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 16, 0u) << what;
}

TEST_F(BufferTest, AFreedLargeBufferIsReusedByOneItFits) {
  for (BufferPolicy policy :
       {BufferPolicy::kSmallPages, BufferPolicy::kHugePages}) {
    const char* name = BufferPolicyName(policy);
    SetBufferPolicy(policy);
    Buffer first = AllocateBuffer(8 * kMiB);
    FillAndCheck(first.get(), 8 * kMiB, 1, name);
    const char* address = first.get();
    first.reset();
    EXPECT_EQ(GetKeptBuffers().buffers, 1u) << name;
    EXPECT_GE(GetKeptBuffers().bytes, static_cast<uint64_t>(8 * kMiB)) << name;

    // Less than half of it: fresh memory, the kept buffer stays.
    Buffer small = AllocateBuffer(3 * kMiB);
    EXPECT_NE(small.get(), address) << name;
    EXPECT_EQ(GetKeptBuffers().buffers, 1u) << name;
    // More than it holds (its mapping has room for 10 MiB at most): fresh
    // memory too.
    Buffer large = AllocateBuffer(12 * kMiB);
    EXPECT_NE(large.get(), address) << name;
    // What it holds, at least half full: the same memory.
    Buffer again = AllocateBuffer(5 * kMiB);
    EXPECT_EQ(again.get(), address) << name;
    EXPECT_EQ(GetKeptBuffers().buffers, 0u) << name;
    FillAndCheck(again.get(), 5 * kMiB, 2, name);
    FillAndCheck(small.get(), 3 * kMiB, 3, name);
    FillAndCheck(large.get(), 12 * kMiB, 4, name);
    EXPECT_EQ(again.get()[0], 2) << name;
    // Nothing kept for the next policy.
    small.reset();
    large.reset();
    again.reset();
    SetKeptBufferBytes(0);
    SetKeptBufferBytes(limit_);
  }
}

TEST_F(BufferTest, KeptBytesStayWithinTheLimitOldestGivenBackFirst) {
  SetBufferPolicy(BufferPolicy::kSmallPages);
  SetKeptBufferBytes(12 * kMiB);
  std::vector<Buffer> buffers;
  std::vector<const char*> addresses;
  for (int i = 0; i < 3; ++i) {
    buffers.push_back(AllocateBuffer(4 * kMiB));
    addresses.push_back(buffers.back().get());
  }
  // Each mapping holds 4 MiB and a page: two fit in 12 MiB, not three.
  for (Buffer& buffer : buffers) buffer.reset();
  EXPECT_EQ(GetKeptBuffers().buffers, 2u);
  EXPECT_LE(GetKeptBuffers().bytes, static_cast<uint64_t>(12 * kMiB));
  // The first freed went back; the last two are taken, newest or not.
  Buffer a = AllocateBuffer(4 * kMiB);
  Buffer b = AllocateBuffer(4 * kMiB);
  EXPECT_NE(a.get(), addresses[0]);
  EXPECT_NE(b.get(), addresses[0]);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(GetKeptBuffers().buffers, 0u);

  // A buffer larger than the limit is given back; a limit of 0 keeps none.
  Buffer huge = AllocateBuffer(16 * kMiB);
  huge.reset();
  EXPECT_EQ(GetKeptBuffers().buffers, 0u);
  a.reset();
  EXPECT_EQ(GetKeptBuffers().buffers, 1u);
  SetKeptBufferBytes(0);
  EXPECT_EQ(GetKeptBuffers().buffers, 0u);
  EXPECT_EQ(GetKeptBuffers().bytes, 0u);
  b.reset();
  EXPECT_EQ(GetKeptBuffers().buffers, 0u);
}

TEST_F(BufferTest, SmallAndMallocBuffersAreNeverKept) {
  SetBufferPolicy(BufferPolicy::kSmallPages);
  Buffer small = AllocateBuffer(kMiB / 4 - 1);
  FillAndCheck(small.get(), kMiB / 4 - 1, 5, "below 256 KiB");
  small.reset();
  Buffer empty = AllocateBuffer(0);
  empty.reset();
  SetBufferPolicy(BufferPolicy::kMalloc);
  Buffer large = AllocateBuffer(4 * kMiB);
  FillAndCheck(large.get(), 4 * kMiB, 6, "malloc");
  large.reset();
  EXPECT_EQ(GetKeptBuffers().buffers, 0u);
  EXPECT_THROW(AllocateBuffer(-1), std::bad_alloc);
}

}  // namespace
}  // namespace vireo
