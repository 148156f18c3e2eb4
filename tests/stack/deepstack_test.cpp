// SPDX-License-Identifier: MIT
// A server whose implementation needs a deeper stack than the runtime's own asks for one
// (Settings::workerStackBytes): the threads that serve it have it, and those that served the
// process's servers before with a smaller stack make way for new ones.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include "chconfigi/chconfigi.h"
#include "ipc2/settings.h"
#include "stackdepth.h"

#if defined(_WIN32)
#  include <windows.h>
#else
#  include <pthread.h>
#endif

namespace deepstack_test {
namespace {

namespace ipc2 = zyk::proglibs::ipc2;
namespace cc = zyk::iface::chconfigi;

constexpr const char* kComponent = "CHCONFIGI";

using testsupport::UseStack;

// The size of the calling thread's stack (on Windows its reservation).
size_t ThisThreadStackBytes() {
#if defined(_WIN32)
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<size_t>(high - low);
#else
  size_t size = 0;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &size);
    pthread_attr_destroy(&attributes);
  }
  return size;
#endif
}

class EmptyBuilder final : public cc::IBuilder {
 public:
  void addNumericDomain(const std::string&, const cc::Range&) override {}
  void addSymbolicDomain(const std::string&, const cc::SymbolList&) override {}
  void addFlaggedSymbolicDomain(const std::string&, const cc::SymbolList&, bool) override {}
  void addContradiction(const std::vector<cc::Predicate>&, cc::ContradictionType, const std::string&,
                        const std::string&) override {}
  void close() override {}
};

// Its openBuilder goes `depth` bytes deep into the stack of the thread that serves it, and notes
// that thread's stack size.
class DeepService final : public cc::IContradictionConfiguration, public std::enable_shared_from_this<DeepService> {
 public:
  explicit DeepService(size_t depth) : depth_(depth) {}
  std::shared_ptr<cc::IBuilder> openBuilder() override {
    UseStack(depth_);
    stackBytes_ = ThisThreadStackBytes();
    return std::make_shared<EmptyBuilder>();
  }
  void Serve() { RegisterServer(shared_from_this()); }
  static void Withdraw() { UnregisterServer(); }
  size_t StackBytes() const { return stackBytes_; }

 private:
  size_t depth_;
  std::atomic<size_t> stackBytes_{0};
};

// Serves `service` on a free TCP port for `clients`, each of which opens a builder.
void ServeClients(const std::shared_ptr<DeepService>& service, int clients) {
  ipc2::SetEndpoint(kComponent, "tcp:127.0.0.1:0");
  service->Serve();
  ipc2::SetEndpoint(kComponent, ipc2::ServedEndpoint(kComponent));
  for (int client = 0; client < clients; ++client) {
    auto root = cc::IContradictionConfiguration::Connect();
    EXPECT_NE(root->openBuilder(), nullptr) << "client " << client;
  }
  DeepService::Withdraw();
  ipc2::SetEndpoint(kComponent, "");
}

TEST(WorkerStackSetting, AServerGetsTheDeeperStackItAsksFor) {
  constexpr size_t kDepth = size_t{1} << 20;
  // Four times the implementation's depth (sanitizers make its frames larger), and more than any
  // run before in this process asked for: the workers' size only grows.
  static size_t runs = 0;
  const size_t asked = 4 * kDepth + runs++ * 64 * 1024;
  // The process's threads first serve with a smaller stack (at first the runtime's own size).
  auto shallow = std::make_shared<DeepService>(0);
  ServeClients(shallow, 1);
  ASSERT_LT(shallow->StackBytes(), asked);

  const ipc2::Settings saved = ipc2::GetSettings();
  ipc2::Settings settings = saved;
  settings.workerStackBytes = static_cast<int64_t>(asked);
  ipc2::SetSettings(settings);
  auto deep = std::make_shared<DeepService>(kDepth);
  ServeClients(deep, 3);
  EXPECT_GE(deep->StackBytes(), asked);
  ipc2::SetSettings(saved);
}

}  // namespace
}  // namespace deepstack_test
