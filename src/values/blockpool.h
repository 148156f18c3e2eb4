// SPDX-License-Identifier: MIT
// BlockPool: small fixed-size blocks for the shared objects of the value types (a Range's or a
// predicate's implementation object together with its reference count, made with allocate_shared).
// A large predicate list makes and drops hundreds of thousands of them per call; taking them from a
// free list of the calling thread costs a few instructions where the C library's malloc and free
// cost a hundred and more, and returns them in the order they were freed, which keeps a list's
// objects close together.
//
//   auto range = std::allocate_shared<RangeImpl>(detail::PoolAllocator<RangeImpl>(), 1, 2);
//
// Blocks come in size classes of 8 bytes up to kLargestBlock (a Range's object and count take 24,
// which a class of 16 would round up to 32); a larger request goes to operator
// new. Each thread keeps its own free list per class; a block may be freed on any thread and then
// joins that thread's list. A list that grows past kSpareBlocks gives a batch of kBatchBlocks to a
// shared stock (one lock per batch), from which an empty list refills before new blocks are carved
// from a slab, so blocks made on one thread and freed on another are reused and memory stays
// bounded by the most blocks alive at once. A thread's list goes to the stock when the thread ends.
// After a peak the pool gives slabs back to the C library: once the stock's free blocks exceed
// twice kStockBound (and twice what its last sweep could not give back), the slabs all of whose
// blocks are free in the stock are freed until it is back to the bound. A slab with a block in use,
// or in a thread's list, stays. So what the pool keeps after its values are released is the slabs
// of the blocks still in use or in threads' lists (kSpareBlocks per class per thread at most) and
// at most twice kStockBound of free blocks in the stock; more only where slabs that were partly in
// use at the last sweep came back whole after it, until the stock next grows or is drawn on.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#  define CHCONFIGI_POOL_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define CHCONFIGI_POOL_ASAN 1
#  endif
#endif

// mingw-w64 frees a thread's thread-local storage before it runs the destructors of its
// thread_local objects, so a thread's lists could not be handed back when the thread ends: on
// Windows every block goes between the caller and the shared stock, under its lock.
#if defined(_WIN32)
#  define CHCONFIGI_POOL_THREAD_LISTS 0
#else
#  define CHCONFIGI_POOL_THREAD_LISTS 1
#endif

// The thread's lists are reached with one instruction instead of a call of __tls_get_addr per
// block. The library is loaded with the program (or dlopen'ed into the few hundred bytes of static
// thread-local space the C library keeps spare for that); elsewhere the compiler's default applies.
#if defined(__ELF__) && defined(__GNUC__)
#  define CHCONFIGI_POOL_TLS_MODEL __attribute__((tls_model("initial-exec")))
#else
#  define CHCONFIGI_POOL_TLS_MODEL
#endif

namespace zyk::iface::chconfigi::detail {

class BlockPool {
 public:
  static constexpr std::size_t kGranularity = 8;
  static constexpr std::size_t kLargestBlock = 128;
  static constexpr std::size_t kClasses = kLargestBlock / kGranularity;
  static constexpr std::size_t kBatchBlocks = 1024;
  static constexpr std::size_t kSpareBlocks = 2 * kBatchBlocks;
  static constexpr std::size_t kSlabBytes = std::size_t{64} * 1024;
  // Free bytes the stock keeps after a peak (it gives slabs back once it holds twice as much): a
  // little more than the values of a list of 20,000 predicates take (3.4 MB), so that a server
  // answering lists of that size one after another reuses its slabs instead of freeing and carving
  // them on every call, and little next to what a list of 200,000 takes (27 MB).
  static constexpr std::size_t kStockBound = std::size_t{4} * 1024 * 1024;

  // `size` bytes, aligned to 16 when the size rounded up to 8 is a multiple of 16 (as the size of
  // every type aligned to 16 is), else to 8; throws std::bad_alloc when no memory is left.
  static void* Allocate(std::size_t size);
  // A block from Allocate with the same size; null is ignored.
  static void Free(void* block, std::size_t size) noexcept;

  // Blocks this thread has taken from the pool so far (not those of operator new): tests add them
  // to the heap allocations they count.
  static std::uint64_t ThreadBlocksTaken() noexcept;
  // Slabs carved so far by all threads, those given back since included.
  static std::size_t SlabsCarved();
  // Slabs the pool holds now: how much memory it has, kSlabBytes each.
  static std::size_t SlabsHeld();

  static constexpr std::size_t ClassOf(std::size_t size) { return size == 0 ? 0 : (size - 1) / kGranularity; }

  // A free block holds the link to the next one.
  struct FreeBlock {
    FreeBlock* next;
  };

  // One thread's free lists. Trivially destructible, so it stays usable while other thread-local
  // objects are destroyed; `ended` is set once the thread has handed its blocks to the stock.
  struct ThreadLists {
    FreeBlock* head[kClasses] = {};
    std::uint32_t count[kClasses] = {};
    std::uint64_t taken = 0;
    bool ended = false;
  };

  // The calling thread's lists; for this pool's own code.
  static constinit thread_local ThreadLists lists_ CHCONFIGI_POOL_TLS_MODEL;

 private:
  // Everything but taking a block from, or putting one on, a list that has one and has room.
  static void* AllocateSlow(std::size_t size);
  static void FreeSlow(void* block, std::size_t size) noexcept;
};

// Free blocks are poisoned under AddressSanitizer: there every block goes through the slow path.
inline void* BlockPool::Allocate(std::size_t size) {
#if CHCONFIGI_POOL_THREAD_LISTS && !defined(CHCONFIGI_POOL_ASAN)
  if (size <= kLargestBlock) {
    ThreadLists& lists = lists_;
    const std::size_t sizeClass = ClassOf(size);
    if (FreeBlock* block = lists.head[sizeClass]) {
      lists.head[sizeClass] = block->next;
      --lists.count[sizeClass];
      ++lists.taken;
      return block;
    }
  }
#endif
  return AllocateSlow(size);
}

inline void BlockPool::Free(void* block, std::size_t size) noexcept {
#if CHCONFIGI_POOL_THREAD_LISTS && !defined(CHCONFIGI_POOL_ASAN)
  if (block != nullptr && size <= kLargestBlock) {
    ThreadLists& lists = lists_;
    const std::size_t sizeClass = ClassOf(size);
    // A list that is empty may belong to a thread not yet registered for its end; a full one spills.
    if (!lists.ended && lists.count[sizeClass] != 0 && lists.count[sizeClass] < kSpareBlocks) {
      auto* freed = static_cast<FreeBlock*>(block);
      freed->next = lists.head[sizeClass];
      lists.head[sizeClass] = freed;
      ++lists.count[sizeClass];
      return;
    }
  }
#endif
  FreeSlow(block, size);
}

// A standard allocator over BlockPool, for std::allocate_shared.
template <typename T>
struct PoolAllocator {
  static_assert(alignof(T) <= 16, "PoolAllocator blocks are aligned to at most 16 bytes");
  using value_type = T;

  PoolAllocator() noexcept = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(BlockPool::Allocate(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept { BlockPool::Free(block, n * sizeof(T)); }

  template <typename U>
  bool operator==(const PoolAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace zyk::iface::chconfigi::detail
