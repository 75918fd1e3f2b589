/* Preloaded into benchmark child processes (LD_PRELOAD). Counts the calls to
 * fsync, fdatasync and syncfs, and turns them into no-ops when
 * BENCH_SHIM_NOSYNC=1.
 * The no-op mode only serves to build large fixtures quickly (their files are
 * byte for byte the same); nothing is ever timed under it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

static long fsync_calls;
static long fdatasync_calls;
static long syncfs_calls;
static int no_sync = -1;

static int NoSync(void) {
  if (no_sync < 0) {
    const char* value = getenv("BENCH_SHIM_NOSYNC");
    no_sync = value != NULL && value[0] == '1';
  }
  return no_sync;
}

int fsync(int fd) {
  static int (*real)(int);
  __atomic_add_fetch(&fsync_calls, 1, __ATOMIC_RELAXED);
  if (NoSync()) return 0;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  __atomic_add_fetch(&fdatasync_calls, 1, __ATOMIC_RELAXED);
  if (NoSync()) return 0;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return real(fd);
}

int syncfs(int fd) {
  static int (*real)(int);
  __atomic_add_fetch(&syncfs_calls, 1, __ATOMIC_RELAXED);
  if (NoSync()) return 0;
  if (real == NULL) real = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");
  return real(fd);
}

long bench_shim_syncfs_calls(void) {
  return __atomic_load_n(&syncfs_calls, __ATOMIC_RELAXED);
}

long bench_shim_fsync_calls(void) {
  return __atomic_load_n(&fsync_calls, __ATOMIC_RELAXED);
}

long bench_shim_fdatasync_calls(void) {
  return __atomic_load_n(&fdatasync_calls, __ATOMIC_RELAXED);
}
