// SPDX-License-Identifier: MIT
#include "values/blockpool.h"

#include <cstdlib>
#include <mutex>
#include <vector>

#ifdef CHCONFIGI_POOL_ASAN
#  include <sanitizer/asan_interface.h>
#endif

namespace zyk::iface::chconfigi::detail {

namespace {

constexpr std::size_t kClasses = BlockPool::kClasses;
constexpr std::size_t kSlabBytes = BlockPool::kSlabBytes;
using FreeBlock = BlockPool::FreeBlock;

BlockPool::ThreadLists& Lists() { return BlockPool::lists_; }

std::size_t BlockSize(std::size_t sizeClass) { return (sizeClass + 1) * BlockPool::kGranularity; }

// Under AddressSanitizer free blocks are poisoned, so that a value used after its release is still
// reported; the link is unpoisoned only to be read or written here.

#ifdef CHCONFIGI_POOL_ASAN
void Poison(void* p, std::size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void Unpoison(void* p, std::size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
void Poison(void*, std::size_t) {}
void Unpoison(void*, std::size_t) {}
#endif

FreeBlock* NextOf(FreeBlock* block) {
  Unpoison(block, sizeof(FreeBlock));
  FreeBlock* next = block->next;
  Poison(block, sizeof(FreeBlock));
  return next;
}

void SetNext(FreeBlock* block, FreeBlock* next) {
  Unpoison(block, sizeof(FreeBlock));
  block->next = next;
  Poison(block, sizeof(FreeBlock));
}

struct Chain {
  FreeBlock* head;
  std::size_t count;
};

// The pool's own bookkeeping takes its memory from malloc, not operator new, so that the pool adds
// nothing to what a program counts through operator new.
template <typename T>
struct MallocAllocator {
  using value_type = T;
  MallocAllocator() noexcept = default;
  template <typename U>
  MallocAllocator(const MallocAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (void* p = std::malloc(n * sizeof(T))) return static_cast<T*>(p);
    throw std::bad_alloc();
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  template <typename U>
  bool operator==(const MallocAllocator<U>&) const noexcept {
    return true;
  }
};

// Blocks no thread holds, and every slab ever carved (kept reachable, so leak checkers stay quiet).
struct Stock {
  std::mutex mutex;
  std::vector<Chain, MallocAllocator<Chain>> chains[kClasses];
  // Blocks freed where a thread has no lists of its own (see SharedOnly).
  FreeBlock* loose[kClasses] = {};
  std::vector<void*, MallocAllocator<void*>> slabs;
};

// Never destroyed: values may be released by static destructors that run after this one would.
Stock& TheStock() {
  static Stock* stock = new Stock;
  return *stock;
}

// Hands the thread's blocks to the stock when the thread ends; made on the thread's first use.
struct ThreadEnd {
  ~ThreadEnd() {
    Lists().ended = true;
    Stock& stock = TheStock();
    std::lock_guard<std::mutex> lock(stock.mutex);
    for (std::size_t c = 0; c < kClasses; ++c) {
      if (Lists().head[c] != nullptr) stock.chains[c].push_back({Lists().head[c], Lists().count[c]});
      Lists().head[c] = nullptr;
      Lists().count[c] = 0;
    }
  }
};
thread_local ThreadEnd threadEnd;

void RegisterThread() { static_cast<void>(&threadEnd); }

// Carves a new slab into free blocks of one class; returns them as a chain.
Chain CarveSlab(std::size_t sizeClass, Stock& stock) {
  const std::size_t blockSize = BlockSize(sizeClass);
  void* slab = std::malloc(kSlabBytes);
  if (slab == nullptr) throw std::bad_alloc();
  {
    std::lock_guard<std::mutex> lock(stock.mutex);
    try {
      stock.slabs.push_back(slab);
    } catch (...) {
      std::free(slab);
      throw;
    }
  }
  Poison(slab, kSlabBytes);
  const std::size_t blocks = kSlabBytes / blockSize;
  auto* bytes = static_cast<unsigned char*>(slab);
  FreeBlock* head = nullptr;
  for (std::size_t i = blocks; i-- > 0;) {
    auto* block = reinterpret_cast<FreeBlock*>(bytes + i * blockSize);
    SetNext(block, head);
    head = block;
  }
  return {head, blocks};
}

// A chain for an empty list: a batch from the stock, else a new slab.
Chain Refill(std::size_t sizeClass) {
  Stock& stock = TheStock();
  {
    std::lock_guard<std::mutex> lock(stock.mutex);
    auto& chains = stock.chains[sizeClass];
    if (!chains.empty()) {
      const Chain chain = chains.back();
      chains.pop_back();
      return chain;
    }
  }
  return CarveSlab(sizeClass, stock);
}

// Moves kBatchBlocks of a full list to the stock.
void Spill(std::size_t sizeClass) {
  FreeBlock* head = Lists().head[sizeClass];
  FreeBlock* last = head;
  for (std::size_t i = 1; i < BlockPool::kBatchBlocks; ++i) last = NextOf(last);
  Lists().head[sizeClass] = NextOf(last);
  Lists().count[sizeClass] -= BlockPool::kBatchBlocks;
  SetNext(last, nullptr);
  Stock& stock = TheStock();
  std::lock_guard<std::mutex> lock(stock.mutex);
  try {
    stock.chains[sizeClass].push_back({head, BlockPool::kBatchBlocks});
  } catch (...) {
    // No room to record the batch: the thread keeps it.
    SetNext(last, Lists().head[sizeClass]);
    Lists().head[sizeClass] = head;
    Lists().count[sizeClass] += BlockPool::kBatchBlocks;
  }
}

// True where blocks go straight between the caller and the stock: a thread that has ended (its
// lists are gone), and every thread on a platform without thread lists.
bool SharedOnly() { return !CHCONFIGI_POOL_THREAD_LISTS || Lists().ended; }

// One block under the stock's lock: a loose one, else the head of a chain, else a new slab's.
FreeBlock* TakeShared(std::size_t sizeClass) {
  Stock& stock = TheStock();
  FreeBlock* block = nullptr;
  {
    std::lock_guard<std::mutex> lock(stock.mutex);
    if ((block = stock.loose[sizeClass]) != nullptr) {
      stock.loose[sizeClass] = NextOf(block);
    } else if (!stock.chains[sizeClass].empty()) {
      Chain& chain = stock.chains[sizeClass].back();
      block = chain.head;
      chain.head = NextOf(block);
      if (--chain.count == 0) stock.chains[sizeClass].pop_back();
    }
  }
  if (block == nullptr) {
    const Chain carved = CarveSlab(sizeClass, stock);
    block = carved.head;
    std::lock_guard<std::mutex> lock(stock.mutex);
    for (FreeBlock* rest = NextOf(block); rest != nullptr;) {
      FreeBlock* next = NextOf(rest);
      SetNext(rest, stock.loose[sizeClass]);
      stock.loose[sizeClass] = rest;
      rest = next;
    }
  }
  Unpoison(block, BlockSize(sizeClass));
  return block;
}

}  // namespace

constinit thread_local BlockPool::ThreadLists BlockPool::lists_;

void* BlockPool::AllocateSlow(std::size_t size) {
  if (size > kLargestBlock) return ::operator new(size);
  const std::size_t sizeClass = ClassOf(size);
  if (SharedOnly()) {
    void* block = TakeShared(sizeClass);
    ++Lists().taken;
    return block;
  }
  FreeBlock* block = Lists().head[sizeClass];
  if (block == nullptr) {
    RegisterThread();
    const Chain chain = Refill(sizeClass);
    block = chain.head;
    Lists().count[sizeClass] = static_cast<std::uint32_t>(chain.count);
  }
  Lists().head[sizeClass] = NextOf(block);
  --Lists().count[sizeClass];
  ++Lists().taken;
  Unpoison(block, BlockSize(sizeClass));
  return block;
}

void BlockPool::FreeSlow(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (size > kLargestBlock) {
    ::operator delete(block);
    return;
  }
  const std::size_t sizeClass = ClassOf(size);
  auto* freed = static_cast<FreeBlock*>(block);
  Poison(freed, BlockSize(sizeClass));
  if (SharedOnly()) {
    Stock& stock = TheStock();
    std::lock_guard<std::mutex> lock(stock.mutex);
    SetNext(freed, stock.loose[sizeClass]);
    stock.loose[sizeClass] = freed;
    return;
  }
  if (Lists().count[sizeClass] == 0) RegisterThread();
  SetNext(freed, Lists().head[sizeClass]);
  Lists().head[sizeClass] = freed;
  if (++Lists().count[sizeClass] > kSpareBlocks) Spill(sizeClass);
}

std::uint64_t BlockPool::ThreadBlocksTaken() noexcept { return Lists().taken; }

std::size_t BlockPool::SlabsCarved() {
  Stock& stock = TheStock();
  std::lock_guard<std::mutex> lock(stock.mutex);
  return stock.slabs.size();
}

}  // namespace zyk::iface::chconfigi::detail
