// SPDX-License-Identifier: MIT
// The reference server's memory over many closed sessions, in live heap bytes: the operator new and
// delete below count what is allocated and not yet freed, so that a recorder which kept written
// sessions shows as growth, with no timing and no process measurement involved.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "chconfigi/range.h"
#include "server.h"

namespace {

std::atomic<long long> liveBytes{0};

// Each block carries its size in front, so that delete knows what it gives back.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* Allocate(std::size_t size) noexcept {
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<std::size_t*>(block) = size;
  liveBytes.fetch_add(static_cast<long long>(size), std::memory_order_relaxed);
  return block + kHeader;
}

void Free(void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  liveBytes.fetch_sub(static_cast<long long>(*reinterpret_cast<std::size_t*>(block)), std::memory_order_relaxed);
  std::free(block);
}

void* AllocateOrThrow(std::size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }

namespace chconfigi_tool {
namespace {

namespace cc = zyk::iface::chconfigi;

// What serve does for each session of a client that opens a builder, makes its calls and closes it.
void ServeClosedSessions(const std::shared_ptr<SessionLog>& log, int sessions) {
  for (int i = 0; i < sessions; ++i) {
    auto builder = std::make_shared<RecordingBuilder>(log);
    for (int call = 0; call < 5; ++call) builder->addNumericDomain("domain", cc::Range(call, i));
    builder->close();
  }
}

// Once a serve --out /dev/null grew by every session it had written (6.5 MB to 608 MB over
// 2,000,000 calls); now what 20,000 sessions (120,000 calls) leave behind is what 100 did.
TEST(RecordingMemory, StaysFlatOverManyClosedSessions) {
  size_t written = 0;
  auto log = std::make_shared<SessionLog>([&written](const std::string& line) { written += line.size(); });
  ServeClosedSessions(log, 100);
  const long long before = liveBytes.load();
  ServeClosedSessions(log, 20000);
  const long long grown = liveBytes.load() - before;
  EXPECT_LT(grown, 16 * 1024) << "live heap bytes grew by " << grown << " over 20,000 closed sessions";
  EXPECT_EQ(log->ClosedCount(), 20100u);
  EXPECT_GT(written, 20100u * 100);
}

}  // namespace
}  // namespace chconfigi_tool
