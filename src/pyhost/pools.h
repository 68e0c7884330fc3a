// pyhost pools: an allocator for the interpreter's small objects that hands
// the pages of emptied pools back to the system.
#pragma once

#include <cstddef>

namespace pyhost {

// Serves the interpreter's small blocks (PyObject_Malloc and PyMem_Malloc,
// 512 bytes or less) from pools of 16 KiB of its own, over the allocator in
// place, which keeps every block allocated before and every larger one.
// Emptied pools are kept for reuse until release_empty_pools() (at most
// 64 MiB of them; beyond, a pool that empties goes back at once), where the
// interpreter's allocator keeps a pool's pages until its whole arena of
// 1 MiB is empty. One installation serves the process, whichever module
// made it. True once installed (by this call or an earlier one); false
// where the allocator in place is left alone: one the user chose
// (PYTHONMALLOC, the development mode), tracemalloc tracing (stopping it
// would put back an allocator that does not know these pools), a build with
// the sanitizers or the interpreter's debug build, pages larger than a pool,
// or no address space to reserve. Call it with the GIL held.
bool use_own_pools();

// Hands the pages of the emptied pools back to the system; nothing where the
// pools are not installed. Call it with the GIL held (it lets the GIL go
// while the pages go back).
void release_empty_pools();

// What the pools hold now: `resident`, the pools in use and those kept for
// reuse, and `used`, the blocks handed out (both in bytes).
struct PoolFigures {
  std::size_t resident = 0;
  std::size_t used = 0;
};
PoolFigures pool_figures();

}  // namespace pyhost
