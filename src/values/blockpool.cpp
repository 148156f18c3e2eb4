// SPDX-License-Identifier: MIT
#include "values/blockpool.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <vector>

#ifdef CHCONFIGI_POOL_ASAN
#  include <sanitizer/asan_interface.h>
#endif
#if defined(_WIN32)
#  include <windows.h>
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

// Blocks no thread holds, and every slab the pool holds (kept reachable, so leak checkers stay
// quiet). Every change of the free blocks here goes through Added and Taken, under the lock.
struct Stock {
  std::mutex mutex;
  std::vector<Chain, MallocAllocator<Chain>> chains[kClasses];
  // Blocks freed where a thread has no lists of its own (see SharedOnly).
  FreeBlock* loose[kClasses] = {};
  // The blocks in chains and loose, per class, and their bytes over all classes.
  std::size_t freeBlocks[kClasses] = {};
  std::size_t freeBytes = 0;
  // The fewest free bytes since the last sweep (see SweepIfDue).
  std::size_t lowSinceSweep = 0;
  // The slabs held, per class of their blocks.
  std::vector<void*, MallocAllocator<void*>> slabs[kClasses];
  std::size_t carved = 0;
};

// Never destroyed: values may be released by static destructors that run after this one would.
Stock& TheStock() {
  static Stock* stock = new Stock;
  return *stock;
}

void Added(Stock& stock, std::size_t sizeClass, std::size_t blocks) {
  stock.freeBlocks[sizeClass] += blocks;
  stock.freeBytes += blocks * BlockSize(sizeClass);
}

void Taken(Stock& stock, std::size_t sizeClass, std::size_t blocks) {
  stock.freeBlocks[sizeClass] -= blocks;
  stock.freeBytes -= blocks * BlockSize(sizeClass);
  stock.lowSinceSweep = std::min(stock.lowSinceSweep, stock.freeBytes);
}

template <typename T>
using MallocVector = std::vector<T, MallocAllocator<T>>;

// Frees the slabs of one class all of whose blocks are free in the stock, highest addresses first
// (the C library can give the top of its heap back to the system at once), until the stock's free
// bytes are down to the bound; the other free blocks stay in the order they were freed, in chains
// of kBatchBlocks. Cost, under the stock's lock: sorting the class's S slabs (S log S), one walk
// over its free blocks (a miss in the cache for most of them: about 5 ns each here), a binary
// search among the slabs for each block not in the slab of the one before, a second pass relinking
// the blocks kept, and 12 bytes of scratch memory per free block. Throws std::bad_alloc only before
// it has changed anything.
void SweepClass(Stock& stock, std::size_t sizeClass) {
  const std::size_t blockSize = BlockSize(sizeClass);
  const std::size_t perSlab = kSlabBytes / blockSize;
  const std::size_t freeCount = stock.freeBlocks[sizeClass];
  auto& slabs = stock.slabs[sizeClass];
  if (freeCount < perSlab || slabs.empty()) return;
  std::sort(slabs.begin(), slabs.end(),
            [](void* a, void* b) { return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b); });
  MallocVector<void*> blocks;  // FreeBlock*
  MallocVector<std::uint32_t> slabOf;
  MallocVector<std::uint32_t> freeIn(slabs.size(), 0);
  blocks.reserve(freeCount);
  slabOf.reserve(freeCount);
  // Blocks freed one after the other mostly come from one slab: the last one found is tried first.
  std::uint32_t slab = 0;
  const auto note = [&](FreeBlock* block) {
    const auto address = reinterpret_cast<std::uintptr_t>(block);
    const auto start = reinterpret_cast<std::uintptr_t>(slabs[slab]);
    if (address < start || address >= start + kSlabBytes) {
      const auto after = std::upper_bound(slabs.begin(), slabs.end(), address, [](std::uintptr_t a, void* s) {
        return a < reinterpret_cast<std::uintptr_t>(s);
      });
      slab = static_cast<std::uint32_t>(after - slabs.begin() - 1);
    }
    blocks.push_back(block);
    slabOf.push_back(slab);
    ++freeIn[slab];
  };
  for (FreeBlock* block = stock.loose[sizeClass]; block != nullptr; block = NextOf(block)) note(block);
  for (const Chain& chain : stock.chains[sizeClass]) {
    FreeBlock* block = chain.head;
    for (std::size_t i = 0; i < chain.count; ++i, block = NextOf(block)) note(block);
  }

  // Which slabs go: freeIn[s] becomes kReleased for those.
  constexpr std::uint32_t kReleased = UINT32_MAX;
  std::size_t released = 0;
  for (std::size_t s = slabs.size();
       s-- > 0 && stock.freeBytes - released * perSlab * blockSize > BlockPool::kStockBound;) {
    if (freeIn[s] == perSlab) {
      freeIn[s] = kReleased;
      ++released;
    }
  }
  if (released == 0) return;
  const std::size_t kept = freeCount - released * perSlab;
  auto& chains = stock.chains[sizeClass];
  chains.reserve((kept + BlockPool::kBatchBlocks - 1) / BlockPool::kBatchBlocks);

  // Nothing below throws.
  chains.clear();
  stock.loose[sizeClass] = nullptr;
  FreeBlock* last = nullptr;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (freeIn[slabOf[i]] == kReleased) continue;
    auto* block = static_cast<FreeBlock*>(blocks[i]);
    if (chains.empty() || chains.back().count == BlockPool::kBatchBlocks) {
      if (last != nullptr) SetNext(last, nullptr);
      chains.push_back({block, 0});
    } else {
      SetNext(last, block);
    }
    ++chains.back().count;
    last = block;
  }
  if (last != nullptr) SetNext(last, nullptr);
  std::size_t held = 0;
  for (std::size_t s = 0; s < slabs.size(); ++s) {
    if (freeIn[s] == kReleased) {
      Unpoison(slabs[s], kSlabBytes);
      std::free(slabs[s]);
    } else {
      slabs[held++] = slabs[s];
    }
  }
  slabs.resize(held);
  Taken(stock, sizeClass, freeCount - kept);
}

// Gives slabs back once the stock's free blocks exceed twice the bound, and twice the fewest they
// were since the last sweep: a sweep costs a walk over the stock, which the blocks freed since
// (at least half of what it walks) pay for. In between the stock holds at most twice the bound, and
// a stock whose slabs all have a block in use is walked again only once it has doubled.
void SweepIfDue(Stock& stock) noexcept {
  if (stock.freeBytes <= 2 * std::max(BlockPool::kStockBound, stock.lowSinceSweep)) return;
  // The classes holding the most free bytes first.
  std::size_t order[kClasses];
  for (std::size_t c = 0; c < kClasses; ++c) order[c] = c;
  std::sort(std::begin(order), std::end(order), [&](std::size_t a, std::size_t b) {
    return stock.freeBlocks[a] * BlockSize(a) > stock.freeBlocks[b] * BlockSize(b);
  });
  for (std::size_t c : order) {
    if (stock.freeBytes <= BlockPool::kStockBound) break;
    try {
      SweepClass(stock, c);
    } catch (const std::bad_alloc&) {
      // No scratch memory for this class: its slabs stay until the next sweep.
    }
  }
  stock.lowSinceSweep = stock.freeBytes;
}

#if defined(_WIN32)
// The loader's own answer, looked up (the SDK headers do not declare it) as the library loads, so
// that asking takes no lock a thread ended at exit might hold.
using ShutdownQuery = BOOLEAN(WINAPI*)();
const auto shutdownInProgress = reinterpret_cast<ShutdownQuery>(
    reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
#endif

// On Windows the main thread's blocks are handed back while the libraries unload at process exit,
// after the system has ended the other threads wherever they were, perhaps inside the stock's lock.
bool ProcessIsEnding() {
#if defined(_WIN32)
  return shutdownInProgress != nullptr && shutdownInProgress() != 0;
#else
  return false;
#endif
}

// Hands the thread's blocks to the stock when the thread ends; made on the thread's first use. Not
// when the process is ending: nothing would use them.
struct ThreadEnd {
  ~ThreadEnd() {
    if (ProcessIsEnding()) {
      return;
    }
    Lists().ended = true;
    Stock& stock = TheStock();
    std::lock_guard<std::mutex> lock(stock.mutex);
    for (std::size_t c = 0; c < kClasses; ++c) {
      if (Lists().head[c] != nullptr) {
        stock.chains[c].push_back({Lists().head[c], Lists().count[c]});
        Added(stock, c, Lists().count[c]);
      }
      Lists().head[c] = nullptr;
      Lists().count[c] = 0;
    }
    SweepIfDue(stock);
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
      stock.slabs[sizeClass].push_back(slab);
      ++stock.carved;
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
      Taken(stock, sizeClass, chain.count);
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
    return;
  }
  Added(stock, sizeClass, BlockPool::kBatchBlocks);
  SweepIfDue(stock);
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
    if (block != nullptr) Taken(stock, sizeClass, 1);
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
    Added(stock, sizeClass, carved.count - 1);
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
    Added(stock, sizeClass, 1);
    SweepIfDue(stock);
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
  return stock.carved;
}

std::size_t BlockPool::SlabsHeld() {
  Stock& stock = TheStock();
  std::lock_guard<std::mutex> lock(stock.mutex);
  std::size_t held = 0;
  for (const auto& slabs : stock.slabs) held += slabs.size();
  return held;
}

}  // namespace zyk::iface::chconfigi::detail
