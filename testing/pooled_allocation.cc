// SPDX-License-Identifier: Apache-2.0
// The unit test program's operator new and delete: a freed block of up to
// kPooledBytes is kept on a list of its size and handed out again, so that
// the heap is asked only for blocks of sizes not seen free before.  The
// simulations build a tree's names and maps anew for every run they check,
// and the starter's decisions build their paths.  Under Wine, msvcrt's
// malloc and free take Wine's heap, and that was over half of the unit
// tests' time: with the blocks kept they ran about 40% faster.  Natively
// the tree simulations run about a quarter faster with them.  Only this
// program is linked with it, and not under the sanitizers, whose own heap
// checks every block: kivo, and the programs the end-to-end tests start,
// allocate from the system's heap as before.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Each block is preceded by a header holding its size class (0 for a block
// too large to keep); the header keeps malloc's alignment.
constexpr size_t kPooledHeader = 16;
constexpr size_t kPooledClassBytes = 16;
constexpr size_t kPooledClasses = 32;
constexpr size_t kPooledBytes = (kPooledClasses - 1) * kPooledClassBytes;

struct PooledBlock {
  PooledBlock* next;
};

// Constant-initialised: a static constructor elsewhere may allocate before
// any of this file's own code runs.
PooledBlock* g_pooled_free[kPooledClasses];
std::atomic_flag g_pooled_lock = ATOMIC_FLAG_INIT;

// Holds the lists for one taking or giving back.  A test's threads seldom
// allocate at once, and then for moments: a spin costs less than a kernel
// object under Wine.
struct PooledLock {
  PooledLock() {
    while (g_pooled_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~PooledLock() { g_pooled_lock.clear(std::memory_order_release); }
  PooledLock(const PooledLock&) = delete;
  PooledLock& operator=(const PooledLock&) = delete;
};

// A new block of |bytes| from the heap, its header saying |size_class|.
void* pooled_from_heap(size_t bytes, size_t size_class) {
  auto* header = static_cast<size_t*>(std::malloc(kPooledHeader + bytes));
  if (!header)
    throw std::bad_alloc();
  *header = size_class;
  return reinterpret_cast<char*>(header) + kPooledHeader;
}

void* pooled_take(size_t bytes) {
  const size_t size_class = (bytes + kPooledClassBytes - 1) / kPooledClassBytes;
  if (bytes == 0 || size_class >= kPooledClasses)
    return pooled_from_heap(bytes == 0 ? 1 : bytes, 0);
  {
    const PooledLock lock;
    if (PooledBlock* block = g_pooled_free[size_class]) {
      g_pooled_free[size_class] = block->next;
      return block;
    }
  }
  return pooled_from_heap(size_class * kPooledClassBytes, size_class);
}

void pooled_give(void* block) {
  if (!block)
    return;
  auto* header = reinterpret_cast<size_t*>(static_cast<char*>(block) -
                                           kPooledHeader);
  if (*header == 0) {
    std::free(header);
    return;
  }
  const PooledLock lock;
  auto* kept = static_cast<PooledBlock*>(block);
  kept->next = g_pooled_free[*header];
  g_pooled_free[*header] = kept;
}

}  // namespace

// The nothrow forms of libstdc++ call these, and so take the pool too.
void* operator new(size_t bytes) { return pooled_take(bytes); }
void* operator new[](size_t bytes) { return pooled_take(bytes); }
void operator delete(void* block) noexcept { pooled_give(block); }
void operator delete[](void* block) noexcept { pooled_give(block); }
void operator delete(void* block, size_t) noexcept { pooled_give(block); }
void operator delete[](void* block, size_t) noexcept { pooled_give(block); }
