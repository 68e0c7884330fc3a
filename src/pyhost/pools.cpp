// pyhost pools: the interpreter's small blocks in pools that give their pages
// back once empty.
//
// Why: the interpreter's own allocator carves its pools of 16 KiB out of
// arenas of 1 MiB and hands an arena back only when every pool in it is
// empty. A viewer that builds the readers of several archives at once and
// drops some of them leaves the kept readers' objects spread over many
// arenas: after a churn of mixed archives, 126 MiB of empty pools stayed
// resident among 336 MiB of live blocks. Here every pool stands alone, and
// once its last block is freed its pages can go back to the system. Emptied
// pools are kept for the next pools asked for, up to 64 MiB of them, until
// release_empty_pools() hands them all back (the viewer's cache asks once it
// has dropped readers): a parse frees and allocates about as much, and
// handing each pool's pages back as it emptied, to fault them in again, made
// parses up to 1.6 times slower.
//
// The pools lie in one reserved span of address space, so that a block is
// known for one of them by its address alone; the allocator in place keeps
// the blocks it handed out before and serves those larger than 512 bytes, as
// it does anyway (it hands them to the C allocator). Both the object and the
// memory domain are served here, since code frees with either what it got
// from the other. Like the interpreter's, these functions run with the GIL
// held and take no lock of their own.
#include "pyhost/pools.h"

#include <Python.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace pyhost {
namespace {

constexpr std::size_t kPool = 16 * 1024;
// A pool's header; its blocks start after it, aligned as the interpreter
// aligns its own (16 bytes).
constexpr std::size_t kHeader = 48;
constexpr std::size_t kAlign = 16;
constexpr std::size_t kSmall = 512;
constexpr std::size_t kClasses = kSmall / kAlign;
// The address space reserved for the pools (only pages in use are resident).
// Once it is used up, the allocator in place serves every block.
constexpr std::size_t kSpan = std::size_t{32} << 30;
// Empty pools kept with their pages, at most, between two releases.
constexpr std::size_t kKept = 4096;
// The name under which the installed pools are found in `sys`: each module
// links its own copy of this file, and one of them installs.
constexpr const char* kAttr = "_zerith_pools";
constexpr const char* kCapsule = "zerith pools";

struct Pool {
  void* free;     // the freed blocks, each holding the address of the next
  Pool* prev;     // in its class's list of pools with room
  Pool* next;     // in that list; among the kept empty pools, the next one
  std::uint32_t used;    // blocks handed out
  std::uint32_t carved;  // offset of the first block never handed out
  std::uint32_t size;    // the size of its blocks
  std::uint32_t linked;  // in its class's list of pools with room
};
static_assert(sizeof(Pool) <= kHeader && kHeader % kAlign == 0);

struct State {
  char* base = nullptr;
  char* fresh = nullptr;  // the first pool never used
  char* end = nullptr;
  Pool* open[kClasses] = {};  // per class, the pools with room
  Pool* kept = nullptr;       // empty pools whose pages are kept
  std::size_t kept_count = 0;
  std::uint32_t* released = nullptr;  // indexes of pools whose pages went back
  std::size_t released_count = 0;
  std::size_t pools_in_use = 0;
  std::size_t used_bytes = 0;
};

State state;

// The allocator each domain had, for the blocks that are not the pools'.
struct Domain {
  PyMemAllocatorEx old;
};
Domain domains[2];

// What the other modules' copies of this file call (through the capsule).
struct Api {
  void (*release)();
  PoolFigures (*figures)();
};

const Api* installed_api() {
  PyObject* capsule = PySys_GetObject(kAttr);  // borrowed
  if (!capsule) return nullptr;
  auto* api = static_cast<const Api*>(PyCapsule_GetPointer(capsule, kCapsule));
  if (!api) PyErr_Clear();
  return api;
}

inline bool owns(const void* block) {
  return reinterpret_cast<std::uintptr_t>(block) - reinterpret_cast<std::uintptr_t>(state.base) < kSpan;
}

inline Pool* pool_of(void* block) {
  return reinterpret_cast<Pool*>(reinterpret_cast<std::uintptr_t>(block) & ~(kPool - 1));
}

inline void link(Pool* pool, std::size_t cls) {
  pool->prev = nullptr;
  pool->next = state.open[cls];
  if (pool->next) pool->next->prev = pool;
  state.open[cls] = pool;
  pool->linked = 1;
}

inline void unlink(Pool* pool, std::size_t cls) {
  if (pool->prev) {
    pool->prev->next = pool->next;
  } else {
    state.open[cls] = pool->next;
  }
  if (pool->next) pool->next->prev = pool->prev;
  pool->linked = 0;
}

Pool* new_pool(std::size_t cls) {
  Pool* pool;
  if (state.kept) {
    pool = state.kept;
    state.kept = pool->next;
    --state.kept_count;
  } else if (state.released_count) {
    pool = reinterpret_cast<Pool*>(state.base + state.released[--state.released_count] * kPool);
  } else if (state.fresh < state.end) {
    pool = reinterpret_cast<Pool*>(state.fresh);
    state.fresh += kPool;
  } else {
    return nullptr;
  }
  pool->free = nullptr;
  pool->used = 0;
  pool->carved = kHeader;
  pool->size = static_cast<std::uint32_t>((cls + 1) * kAlign);
  link(pool, cls);
  ++state.pools_in_use;
  return pool;
}

// A block of 1 to 512 bytes, or null once the span is used up.
inline void* small_alloc(std::size_t n) {
  std::size_t cls = (n - 1) / kAlign;
  Pool* pool = state.open[cls];
  if (!pool && !(pool = new_pool(cls))) return nullptr;
  void* block = pool->free;
  if (block) {
    pool->free = *static_cast<void**>(block);
  } else {
    block = reinterpret_cast<char*>(pool) + pool->carved;
    pool->carved += pool->size;
  }
  ++pool->used;
  state.used_bytes += pool->size;
  if (!pool->free && pool->carved + pool->size > kPool) unlink(pool, cls);
  return block;
}

void release(Pool* pool) {
  if (state.kept_count < kKept) {
    pool->next = state.kept;
    state.kept = pool;
    ++state.kept_count;
    return;
  }
  ::madvise(pool, kPool, MADV_DONTNEED);
  state.released[state.released_count++] =
      static_cast<std::uint32_t>((reinterpret_cast<char*>(pool) - state.base) / kPool);
}

inline void small_free(void* block) {
  Pool* pool = pool_of(block);
  std::size_t cls = pool->size / kAlign - 1;
  *static_cast<void**>(block) = pool->free;
  pool->free = block;
  state.used_bytes -= pool->size;
  if (--pool->used == 0) {
    if (pool->linked) unlink(pool, cls);
    --state.pools_in_use;
    release(pool);
  } else if (!pool->linked) {
    link(pool, cls);
  }
}

inline bool small(std::size_t n) { return n - 1 < kSmall; }  // 0 is not

void* pool_malloc(void* ctx, std::size_t n) {
  if (small(n)) {
    if (void* block = small_alloc(n)) return block;
  }
  auto* domain = static_cast<Domain*>(ctx);
  return domain->old.malloc(domain->old.ctx, n);
}

void* pool_calloc(void* ctx, std::size_t count, std::size_t each) {
  if (each && count > SIZE_MAX / each) return nullptr;
  std::size_t n = count * each;
  if (small(n)) {
    if (void* block = small_alloc(n)) return std::memset(block, 0, n);
  }
  auto* domain = static_cast<Domain*>(ctx);
  return domain->old.calloc(domain->old.ctx, count, each);
}

void pool_free(void* ctx, void* block) {
  if (!block) return;
  if (owns(block)) return small_free(block);
  auto* domain = static_cast<Domain*>(ctx);
  domain->old.free(domain->old.ctx, block);
}

void* pool_realloc(void* ctx, void* block, std::size_t n) {
  if (!block) return pool_malloc(ctx, n);
  if (!owns(block)) {
    auto* domain = static_cast<Domain*>(ctx);
    return domain->old.realloc(domain->old.ctx, block, n);
  }
  std::size_t size = pool_of(block)->size;
  // Shrinking by a quarter or less, or growing within the block: it stays.
  if (n <= size && 4 * n > 3 * size) return block;
  void* moved = pool_malloc(ctx, n);
  if (!moved) return nullptr;
  std::memcpy(moved, block, std::min(n, size));
  small_free(block);
  return moved;
}

// Hands back the pages of every kept empty pool: the GIL is let go while the
// pages go back, the pools being in no list then.
void release_kept() {
  Pool* taken = state.kept;
  std::size_t count = state.kept_count;
  state.kept = nullptr;
  state.kept_count = 0;
  if (!count) return;
  std::uint32_t* indexes = static_cast<std::uint32_t*>(std::malloc(count * sizeof(std::uint32_t)));
  if (!indexes) {  // no room to note them: the pools stay kept
    state.kept = taken;
    state.kept_count = count;
    return;
  }
  Py_BEGIN_ALLOW_THREADS
  std::size_t n = 0;
  for (Pool* pool = taken; pool; ++n) {
    Pool* next = pool->next;
    indexes[n] = static_cast<std::uint32_t>((reinterpret_cast<char*>(pool) - state.base) / kPool);
    pool = next;
  }
  // Neighbouring pools go back together.
  std::sort(indexes, indexes + n);
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first;
    while (last + 1 < n && indexes[last + 1] == indexes[last] + 1) ++last;
    ::madvise(state.base + indexes[first] * kPool, (last - first + 1) * kPool, MADV_DONTNEED);
    first = last + 1;
  }
  Py_END_ALLOW_THREADS
  std::memcpy(state.released + state.released_count, indexes, count * sizeof(std::uint32_t));
  state.released_count += count;
  std::free(indexes);
}

PoolFigures own_figures() {
  return {(state.pools_in_use + state.kept_count) * kPool, state.used_bytes};
}

const Api api{release_kept, own_figures};

bool chosen_elsewhere() {
  const char* chosen = std::getenv("PYTHONMALLOC");
  if (chosen && *chosen) return true;
  PyObject* sys_flags = PySys_GetObject("flags");  // borrowed
  if (sys_flags) {
    PyObject* dev = PyObject_GetAttrString(sys_flags, "dev_mode");
    if (!dev) {
      PyErr_Clear();
    } else {
      int on = PyObject_IsTrue(dev);
      Py_DECREF(dev);
      if (on != 0) {
        PyErr_Clear();
        return true;
      }
    }
  }
  PyObject* tracemalloc = PyImport_ImportModule("tracemalloc");
  if (!tracemalloc) {
    PyErr_Clear();
    return true;
  }
  PyObject* tracing = PyObject_CallMethod(tracemalloc, "is_tracing", nullptr);
  Py_DECREF(tracemalloc);
  if (!tracing) {
    PyErr_Clear();
    return true;
  }
  int on = PyObject_IsTrue(tracing);
  Py_DECREF(tracing);
  PyErr_Clear();
  return on != 0;
}

}  // namespace

bool use_own_pools() {
#if defined(__SANITIZE_ADDRESS__) || defined(Py_DEBUG)
  return false;
#else
  if (installed_api()) return true;
  long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0 || kPool % static_cast<std::size_t>(page) != 0) return false;
  if (chosen_elsewhere()) return false;
  // One more pool's worth, so that the span starts on a pool's boundary.
  void* span = ::mmap(nullptr, kSpan + kPool, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1,
                      0);
  if (span == MAP_FAILED) return false;
  void* indexes = ::mmap(nullptr, kSpan / kPool * sizeof(std::uint32_t), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (indexes == MAP_FAILED) {
    ::munmap(span, kSpan + kPool);
    return false;
  }
  // Huge pages would make a pool's pages part of 2 MiB that go back only
  // together.
#ifdef MADV_NOHUGEPAGE
  ::madvise(span, kSpan + kPool, MADV_NOHUGEPAGE);
#endif
  auto start = (reinterpret_cast<std::uintptr_t>(span) + kPool - 1) & ~(kPool - 1);
  state.base = state.fresh = reinterpret_cast<char*>(start);
  state.end = state.base + kSpan;
  state.released = static_cast<std::uint32_t*>(indexes);
  PyObject* capsule = PyCapsule_New(const_cast<Api*>(&api), kCapsule, nullptr);
  if (!capsule || PySys_SetObject(kAttr, capsule) != 0) {
    Py_XDECREF(capsule);
    PyErr_Clear();
    ::munmap(span, kSpan + kPool);
    ::munmap(indexes, kSpan / kPool * sizeof(std::uint32_t));
    return false;
  }
  Py_DECREF(capsule);
  const PyMemAllocatorDomain which[2] = {PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
  for (int i = 0; i < 2; ++i) PyMem_GetAllocator(which[i], &domains[i].old);
  for (int i = 0; i < 2; ++i) {
    PyMemAllocatorEx ours{&domains[i], pool_malloc, pool_calloc, pool_realloc, pool_free};
    PyMem_SetAllocator(which[i], &ours);
  }
  return true;
#endif
}

void release_empty_pools() {
  if (const Api* pools = installed_api()) pools->release();
}

PoolFigures pool_figures() {
  const Api* pools = installed_api();
  return pools ? pools->figures() : PoolFigures{};
}

}  // namespace pyhost
