// SPDX-License-Identifier: MIT
// The block pool under the value objects: every size it serves, reuse of freed blocks (also across
// threads and after a thread ends, so memory stays bounded by the blocks alive at once), and the
// objects it holds made and destroyed on different threads.
#include "values/blockpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chconfigi/predicate.h"
#include "chconfigi/range.h"

#if defined(__SANITIZE_ADDRESS__)
#  define POOL_TEST_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define POOL_TEST_ASAN 1
#  endif
#endif
#ifdef POOL_TEST_ASAN
#  include <sanitizer/asan_interface.h>
#endif

namespace zyk::iface::chconfigi {
namespace {

using detail::BlockPool;

TEST(BlockPool, ServesEverySizeAlignedAndWritable) {
  // 0 and the sizes around every class boundary, up to past the largest block (operator new).
  std::vector<std::size_t> sizes = {0, 1};
  for (std::size_t edge = BlockPool::kGranularity; edge <= BlockPool::kLargestBlock + BlockPool::kGranularity;
       edge += BlockPool::kGranularity) {
    sizes.insert(sizes.end(), {edge - 1, edge, edge + 1});
  }
  std::vector<std::pair<void*, std::size_t>> blocks;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    void* block = BlockPool::Allocate(size);
    ASSERT_NE(block, nullptr);
    // Sizes that round up to a multiple of 16 (those of every type aligned to 16) get 16.
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + 7) / 8 * 8;
    const std::size_t alignment = rounded % 16 == 0 ? 16 : 8;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u) << "alignment " << alignment;
    std::memset(block, 0xA5, size);
    blocks.emplace_back(block, size);
  }
  std::set<void*> distinct;
  for (const auto& [block, size] : blocks) distinct.insert(block);
  EXPECT_EQ(distinct.size(), blocks.size()) << "two live allocations share a block";
  for (const auto& [block, size] : blocks) BlockPool::Free(block, size);
  BlockPool::Free(nullptr, 32);
}

TEST(BlockPool, ReusesFreedBlocksBeforeCarvingNewOnes) {
  constexpr int kBlocks = 20000;  // several slabs and more than a thread keeps spare
  std::vector<void*> blocks(kBlocks);
  for (void*& block : blocks) block = BlockPool::Allocate(32);
  for (void* block : blocks) BlockPool::Free(block, 32);
  const std::size_t slabs = BlockPool::SlabsCarved();
  for (int round = 0; round < 5; ++round) {
    for (void*& block : blocks) block = BlockPool::Allocate(32);
    for (void* block : blocks) BlockPool::Free(block, 32);
  }
  EXPECT_EQ(BlockPool::SlabsCarved(), slabs);
}

// A producer thread allocates, a consumer frees: without the shared stock the consumer's lists would
// grow without end and the producer would carve a new slab for every block.
TEST(BlockPool, BlocksFreedOnAnotherThreadAreReused) {
  constexpr int kBlocks = 10000;
  constexpr int kRounds = 40;
  const std::size_t before = BlockPool::SlabsCarved();
  for (int round = 0; round < kRounds; ++round) {
    std::vector<void*> blocks(kBlocks);
    std::thread producer([&] {
      for (void*& block : blocks) block = BlockPool::Allocate(48);
    });
    producer.join();
    std::thread consumer([&] {
      for (void* block : blocks) BlockPool::Free(block, 48);
    });
    consumer.join();
  }
  const std::size_t perRound = kBlocks * 48 / BlockPool::kSlabBytes + 1;
  EXPECT_LE(BlockPool::SlabsCarved() - before, 4 * perRound) << "blocks freed on other threads are lost";
}

TEST(BlockPool, AThreadThatEndsGivesItsBlocksBack) {
  constexpr int kBlocks = BlockPool::kSpareBlocks;  // all of them stay in the thread's own list
  std::thread([] {
    std::vector<void*> blocks(kBlocks);
    for (void*& block : blocks) block = BlockPool::Allocate(112);
    for (void* block : blocks) BlockPool::Free(block, 112);
  }).join();
  const std::size_t slabs = BlockPool::SlabsCarved();
  std::vector<void*> blocks(kBlocks);
  for (void*& block : blocks) block = BlockPool::Allocate(112);
  EXPECT_EQ(BlockPool::SlabsCarved(), slabs);
  for (void* block : blocks) BlockPool::Free(block, 112);
}

// Made before the thread's first pool block, so destroyed after the pool has handed the thread's
// lists back: what it frees and makes then goes straight through the shared stock.
struct ReleasedAtThreadEnd {
  std::vector<Predicate> values;
  bool* intact = nullptr;
  ~ReleasedAtThreadEnd() {
    values.clear();
    NumericPredicate late("late", {Range(3, 4)});
    const NumericPredicate copy = late;
    *intact = copy.getIncludedValues() == std::vector<Range>{Range(3, 4)};
  }
};

TEST(BlockPool, ValuesReleasedWhileTheirThreadEndsAreHandled) {
#ifdef _WIN32
  GTEST_SKIP() << "mingw-w64 frees thread-local storage before thread_local destructors run";
#endif
  bool intact = false;
  std::thread([&] {
    thread_local ReleasedAtThreadEnd late;
    ReleasedAtThreadEnd& holder = late;
    holder.intact = &intact;
    for (int i = 0; i < 100; ++i) holder.values.push_back(NumericPredicate("n", {Range(i, i)}));
  }).join();
  EXPECT_TRUE(intact);
}

TEST(BlockPool, AllocateSharedOfALargeObjectUsesOperatorNew) {
  struct Large {
    unsigned char bytes[2 * BlockPool::kLargestBlock];
  };
  const std::uint64_t taken = BlockPool::ThreadBlocksTaken();
  auto large = std::allocate_shared<Large>(detail::PoolAllocator<Large>());
  std::memset(large->bytes, 1, sizeof large->bytes);
  EXPECT_EQ(BlockPool::ThreadBlocksTaken(), taken);
  auto small = std::allocate_shared<int>(detail::PoolAllocator<int>(), 7);
  EXPECT_EQ(BlockPool::ThreadBlocksTaken(), taken + 1);
}

#ifdef POOL_TEST_ASAN
TEST(BlockPool, FreedBlocksArePoisonedForAddressSanitizer) {
  void* block = BlockPool::Allocate(64);
  EXPECT_FALSE(__asan_region_is_poisoned(block, 64));
  BlockPool::Free(block, 64);
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(block) + 32));
}
#endif

// Appended rather than "n" + std::to_string(i), which g++ 12 warns about (-Wrestrict) at -O2.
std::string Named(const char* prefix, int i) {
  std::string name(prefix);
  name += std::to_string(i);
  return name;
}

// Values made on one thread, copied on a second and destroyed on a third, as a server's runtime
// threads hand arguments to user code: each copy stays intact, and nothing is freed twice.
TEST(BlockPool, ValuesCrossThreads) {
  std::vector<Predicate> made;
  std::thread([&] {
    for (int i = 0; i < 3000; ++i) {
      if (i % 2 == 0) {
        made.push_back(NumericPredicate(Named("n", i), {Range(i, i + 1), Range(-i, 0)}));
      } else {
        made.push_back(SymbolicPredicate(Named("s", i), {"a", "b"}));
      }
    }
  }).join();
  std::vector<Predicate> copies;
  std::thread([&] { copies = made; }).join();
  std::thread([&] { made.clear(); }).join();
  ASSERT_EQ(copies.size(), 3000u);
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    if (i % 2 == 0) {
      ASSERT_TRUE(copies[i].instanceOf<NumericPredicate>());
      EXPECT_EQ(copies[i].cast<NumericPredicate>().getIncludedValues(),
                (std::vector<Range>{Range(i, i + 1), Range(-i, 0)}));
    } else {
      ASSERT_TRUE(copies[i].instanceOf<SymbolicPredicate>());
      EXPECT_EQ(copies[i].getName(), Named("s", i));
    }
  }
}

}  // namespace
}  // namespace zyk::iface::chconfigi
