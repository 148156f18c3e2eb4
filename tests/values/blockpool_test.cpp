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

// After a peak the stock keeps at most twice the bound of free blocks, or twice what it could not
// give back at its last sweep: blocks of slabs still partly in use, or partly in the lists of the
// threads freeing them (up to four slabs of each class per such thread). The slabs those fill, plus
// two for blocks that do not fill a slab's bytes exactly, are all a release may leave behind.
// (Holds while the stock's other classes keep less than the bound, as the other tests leave them.)
std::size_t SlabsLeftAfterPeak(int freeingThreads, std::size_t classes) {
  return 2 * (BlockPool::kStockBound / BlockPool::kSlabBytes + 4 * freeingThreads * classes) + 2;
}

// Runs `job(index)` on `count` threads, at once or one after another, and waits for them (and so
// for their ends, which hand their lists to the stock).
template <typename Job>
void OnThreads(int count, const Job& job, bool atOnce = true) {
  std::vector<std::thread> threads;
  for (int t = 0; t < count; ++t) {
    threads.emplace_back(job, t);
    if (!atOnce) threads.back().join();
  }
  for (std::thread& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

// Where every block goes through the shared stock, threads allocating at once share each slab
// among them, and a slab freed by several threads may come back whole only after the stock's last
// sweep, which then keeps it (see blockpool.h): there the makers run one after another.
constexpr bool kMakersAtOnce = CHCONFIGI_POOL_THREAD_LISTS != 0;

struct PeakCase {
  const char* name;
  std::vector<std::size_t> sizes;  // taken in turn
  int makers;                      // threads that allocate, each as many blocks
  int freers;                      // other threads that free them, each the blocks of some makers
  std::size_t blocksPerMaker;
};

// Blocks made on several threads and freed on others, far more than the bound: once all are free,
// the slabs held drop back to the bound, however the blocks were spread over threads and classes.
TEST(BlockPool, SlabsGoBackOnceTheirBlocksAreFree) {
  const PeakCase cases[] = {
      {"one class, four threads each way", {48}, 4, 4, 150000},
      {"three classes, made on three, freed on two", {24, 64, 128}, 3, 2, 150000},
      {"one maker, one freer", {24}, 1, 1, 1200000},
  };
  for (const PeakCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t heldBefore = BlockPool::SlabsHeld();
    std::vector<std::vector<std::pair<void*, std::size_t>>> made(c.makers);
    OnThreads(
        c.makers,
        [&](int t) {
          made[t].reserve(c.blocksPerMaker);
          for (std::size_t i = 0; i < c.blocksPerMaker; ++i) {
            const std::size_t size = c.sizes[i % c.sizes.size()];
            made[t].emplace_back(BlockPool::Allocate(size), size);
          }
        },
        kMakersAtOnce);
    const std::size_t peak = BlockPool::SlabsHeld();
    const std::size_t left = SlabsLeftAfterPeak(c.freers, c.sizes.size());
    ASSERT_GT(peak, heldBefore + 2 * left) << "the case is too small to show anything";
    OnThreads(c.freers, [&](int t) {
      for (std::size_t m = t; m < made.size(); m += c.freers) {
        for (const auto& [block, size] : made[m]) BlockPool::Free(block, size);
      }
    });
    EXPECT_LE(BlockPool::SlabsHeld(), heldBefore + left) << "held at the peak: " << peak;
  }
}

// A peak of blocks handed out slab by slab (a new thread carves them in a run): all blocks of the
// first few slabs kept, none of the next ones, then one in every slab. Only slabs of the middle run
// may go, and the kept blocks keep what was written into them (under AddressSanitizer a read of a
// freed slab fails the test at once).
TEST(BlockPool, ASlabWithABlockInUseStays) {
  constexpr std::size_t kSize = 104;  // a class the value types do not use
  constexpr std::size_t kPerSlab = BlockPool::kSlabBytes / kSize;
  constexpr std::size_t kBlocks = 300 * kPerSlab;
  constexpr std::size_t kAllKept = 3 * kPerSlab;
  constexpr std::size_t kNoneKept = kAllKept + 150 * kPerSlab;
  std::vector<void*> blocks(kBlocks);
  std::thread([&] {
    for (void*& block : blocks) block = BlockPool::Allocate(kSize);
  }).join();
  std::vector<std::pair<std::uint64_t*, std::size_t>> kept;  // and the index written into it
  for (std::size_t i = 0; i < kBlocks; i += i < kAllKept ? 1 : kPerSlab) {
    if (i == kAllKept) i = kNoneKept;
    auto* words = static_cast<std::uint64_t*>(blocks[i]);
    std::fill(words, words + kSize / sizeof(std::uint64_t), i);
    kept.emplace_back(words, i);
    blocks[i] = nullptr;
  }
  std::thread([&] {
    for (void* block : blocks) BlockPool::Free(block, kSize);
  }).join();

  for (const auto& [words, i] : kept) {
    for (std::size_t w = 0; w < kSize / sizeof(std::uint64_t); ++w) {
      ASSERT_EQ(words[w], i) << "kept block " << i << ", word " << w;
    }
  }
  // Blocks of one slab lie within kSlabBytes of each other: kept blocks further apart are in as many
  // slabs at least, all of which must still be held.
  std::vector<std::uintptr_t> addresses;
  for (const auto& entry : kept) addresses.push_back(reinterpret_cast<std::uintptr_t>(entry.first));
  std::sort(addresses.begin(), addresses.end());
  std::size_t apart = 0;
  for (std::size_t i = 0, start = 0; i < addresses.size(); ++i) {
    if (i == 0 || addresses[i] >= addresses[start] + BlockPool::kSlabBytes) {
      ++apart;
      start = i;
    }
  }
  EXPECT_GE(BlockPool::SlabsHeld(), apart);
  std::thread([&] {
    for (const auto& entry : kept) BlockPool::Free(entry.first, kSize);
  }).join();
  // The stock holds this class's slabs free now, but gives them back only at its next sweep: a peak
  // of the class, so that the tests after this one find the stock as small as it was.
  std::thread([&] {
    for (void*& block : blocks) block = BlockPool::Allocate(kSize);
  }).join();
  std::thread([&] {
    for (void* block : blocks) BlockPool::Free(block, kSize);
  }).join();
}

// Values made and released in large numbers on several threads, so that slabs are given back and
// new ones carved, some of them kept throughout: every value, old or new, stays intact.
TEST(BlockPool, ValuesOutliveSlabsGivenBackAndNewOnesCarved) {
  constexpr int kCount = 100000;           // their blocks take well over twice the bound
  constexpr int kKeepEvery = kCount / 16;  // in few slabs, so that the others can go
  const auto make = [](int round, int i) {
    return NumericPredicate(Named("n", i), {Range(round, i), Range(-i, round), Range(i, i + round)});
  };
  const auto intact = [&](const Predicate& value, int round, int i) {
    return value.getName() == Named("n", i) && value.instanceOf<NumericPredicate>() &&
           value.cast<NumericPredicate>().getIncludedValues() ==
               std::vector<Range>{Range(round, i), Range(-i, round), Range(i, i + round)};
  };
  struct Kept {
    int round, i;
    Predicate value;
  };
  std::vector<Kept> kept;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t carvedBefore = BlockPool::SlabsCarved();
    const std::size_t heldBefore = BlockPool::SlabsHeld();
    std::vector<Predicate> values;
    std::thread([&] {
      for (int i = 0; i < kCount; ++i) values.push_back(make(round, i));
    }).join();
    for (int i = 0; i < kCount; i += kKeepEvery) kept.push_back({round, i, std::move(values[i])});
    std::thread([&] { values.clear(); }).join();
    const std::size_t carvedAfterRelease = BlockPool::SlabsCarved();
    // Fewer held than before and carved since: some slab went back.
    EXPECT_LT(BlockPool::SlabsHeld(), heldBefore + (carvedAfterRelease - carvedBefore)) << "no slab was given back";

    std::vector<Predicate> fresh;
    std::thread([&] {
      for (int i = 0; i < kCount; ++i) fresh.push_back(make(round + 10, i));
    }).join();
    EXPECT_GT(BlockPool::SlabsCarved(), carvedAfterRelease) << "no slab was carved anew";
    for (int i = 0; i < kCount; ++i) {
      if (!intact(fresh[i], round + 10, i)) FAIL() << "new value " << i << " changed";
    }
    std::thread([&] { fresh.clear(); }).join();
  }
  for (const Kept& k : kept) {
    EXPECT_TRUE(intact(k.value, k.round, k.i)) << "kept value " << k.i << " of round " << k.round;
  }
  // Released on a thread that ends, so that no block stays in this thread's lists, holding its slab.
  std::thread([&] { kept.clear(); }).join();
}

}  // namespace
}  // namespace zyk::iface::chconfigi
