// Buffer: the memory that carries one column of a query result out of the
// engine, handed to numpy without a copy (src/pywrap/convert.h).
//
// Buffers below 256 KiB come from malloc. Larger ones are mappings of their
// own, obtained as the process-wide BufferPolicy says, and freed ones are
// kept for reuse: up to a process-wide number of bytes, the buffers freed
// last are held, their pages still faulted in, and a later buffer that fits
// one of them takes it. Reading a file into memory that is faulted in costs
// the copy alone; fresh memory costs a fault and a zero-fill of every page
// besides, and on a virtual machine whose host took freed memory back, a
// fault that the host must serve too (see bench/README.md, "Result
// memory").
//
// Thread-safety: every function here is safe to call from any thread, and a
// buffer may be freed by another thread than the one that obtained it.
#ifndef VIREO_TABLE_BUFFER_H_
#define VIREO_TABLE_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vireo {

// Frees a buffer made by AllocateBuffer: a large one is kept for reuse when
// the bytes kept allow it (see SetKeptBufferBytes), else given back.
struct BufferDeleter {
  void operator()(char* data) const;
};
using Buffer = std::unique_ptr<char[], BufferDeleter>;

// How AllocateBuffer obtains the fresh memory of a large buffer (256 KiB and
// more) when no kept buffer fits. The choice is process-wide; buffers made
// under one policy stay valid and are freed correctly after it changes.
enum class BufferPolicy {
  // Its own mapping, in 4 KiB pages (MADV_NOHUGEPAGE), faulted in before it
  // is filled (MADV_POPULATE_WRITE where the kernel has it). The default:
  // its cost varies least with what the host did with freed memory.
  kSmallPages,
  // Its own mapping, aligned to and advised for 2 MiB pages
  // (MADV_HUGEPAGE), faulted in as it is filled. Fewer faults; but where
  // the host takes freed memory back (a virtual machine reporting free
  // pages), a huge page faulted in after a pause of a few seconds can cost
  // several milliseconds.
  kHugePages,
  // malloc, as any other allocation of the process; such buffers are never
  // kept (malloc reuses memory its own way).
  kMalloc,
};

// The policy of buffers made from now on, and the current one.
void SetBufferPolicy(BufferPolicy policy);
BufferPolicy GetBufferPolicy();

// The name of a policy ("small-pages", "huge-pages", "malloc"), and the
// policy of a name (nothing for an unknown name).
const char* BufferPolicyName(BufferPolicy policy);
std::optional<BufferPolicy> ParseBufferPolicy(const std::string& name);

// The bytes of freed large buffers kept for reuse at most (their whole
// mappings counted), from now on; buffers kept beyond it are given back at
// once, the oldest first. 0 keeps none. The default is
// kDefaultKeptBufferBytes, or a sixteenth of the machine's memory when that
// is less.
void SetKeptBufferBytes(uint64_t bytes);
uint64_t GetKeptBufferBytes();
inline constexpr uint64_t kDefaultKeptBufferBytes = uint64_t{512} << 20;

// What is kept now: the buffers and their bytes.
struct KeptBuffers {
  size_t buffers = 0;
  uint64_t bytes = 0;
};
KeptBuffers GetKeptBuffers();

// An uninitialised buffer of `size` bytes (no zero-fill: it is about to be
// overwritten whole), 16-byte aligned. A large one is a kept buffer that
// holds `size` and that `size` fills at least half of, when there is one
// (under either mapping policy), else fresh memory obtained as the current
// policy says. Throws std::bad_alloc.
Buffer AllocateBuffer(int64_t size);

}  // namespace vireo

#endif  // VIREO_TABLE_BUFFER_H_
