// SPDX-License-Identifier: MIT
// Round-trip workloads through the whole binding: a server process that registers a service whose
// builders do nothing but count, and this client process, over a Unix socket. Each workload runs
// for a fixed time; every call is timed on its own, and the report gives the median and 90th
// percentile per call and the calls per second of wall time. After each workload the server's
// counts are fetched through a pipe and compared with the calls made, since a builder call on a
// lost connection returns normally and would otherwise be timed as if it had been served.
// WORKLOADS.md says what each workload is for.
//
//   chconfigi_workloads [seconds-per-workload]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chconfigi/chconfigi.h"
#include "ipc2/error.h"
#include "ipc2/settings.h"

#include "benchvalues.h"

namespace ipc2 = zyk::proglibs::ipc2;
using namespace zyk::iface::chconfigi;
using Clock = std::chrono::steady_clock;

using benchvalues::MixedPredicates;

namespace {

// What the server has received so far; written by the runtime's threads, read on request.
struct Received {
  std::atomic<int64_t> builderCalls{0};
  std::atomic<int64_t> predicates{0};
};
Received received;

class CountingBuilder final : public IBuilder {
 public:
  void addNumericDomain(const std::string&, const Range&) override { Count(); }
  void addSymbolicDomain(const std::string&, const SymbolList&) override { Count(); }
  void addFlaggedSymbolicDomain(const std::string&, const SymbolList&, bool) override { Count(); }
  void addContradiction(const std::vector<Predicate>& predicates, ContradictionType, const std::string&,
                        const std::string&) override {
    received.predicates.fetch_add(static_cast<int64_t>(predicates.size()), std::memory_order_relaxed);
    Count();
  }
  void close() override { Count(); }

 private:
  static void Count() { received.builderCalls.fetch_add(1, std::memory_order_relaxed); }
};

class BenchService final : public IContradictionConfiguration, public std::enable_shared_from_this<BenchService> {
 public:
  std::shared_ptr<IBuilder> openBuilder() override { return std::make_shared<CountingBuilder>(); }
  void start() { RegisterServer(shared_from_this()); }
};

struct Counts {
  int64_t builderCalls = 0;
  int64_t predicates = 0;
};

// Serves until killed. Every byte read from `requests` is answered with the counts on `replies`.
[[noreturn]] void Server(const std::string& endpoint, int requests, int replies) {
  ipc2::SetEndpoint("CHCONFIGI", endpoint);
  auto service = std::make_shared<BenchService>();
  service->start();
  char request;
  while (read(requests, &request, 1) == 1) {
    const Counts counts{received.builderCalls.load(), received.predicates.load()};
    if (write(replies, &counts, sizeof(counts)) != sizeof(counts)) {
      break;
    }
  }
  _exit(0);
}

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

// openBuilder gives an empty pointer on a lost connection; no workload goes on without a builder.
std::shared_ptr<IBuilder> OpenBuilder(IContradictionConfiguration& service) {
  auto builder = service.openBuilder();
  if (!builder) {
    throw std::runtime_error("openBuilder gave no builder");
  }
  return builder;
}

std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

class Bench {
 public:
  Bench(std::chrono::duration<double> duration, int requests, int replies)
      : duration_(duration), requests_(requests), replies_(replies) {}

  // Times `call` on `threads` threads at once until the duration has passed. Each call adds
  // `expectedCalls` builder calls and `expectedPredicates` predicates on the server.
  bool Run(const char* name, int threads, int64_t expectedCalls, int64_t expectedPredicates,
           const std::function<std::function<void()>()>& makeCall) {
    // Every thread gets its own call (its own builder); making them is not timed.
    std::vector<std::function<void()>> calls;
    for (int t = 0; t < threads; ++t) {
      calls.push_back(makeCall());
    }
    for (auto& call : calls) {
      for (int i = 0; i < 20; ++i) {
        call();  // warm up: pools, page faults, the server's threads
      }
    }
    const Counts before = ServerCounts();
    std::vector<std::vector<double>> times(static_cast<size_t>(threads));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    Clock::time_point start;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        auto& mine = times[static_cast<size_t>(t)];
        mine.reserve(1 << 16);
        ready.fetch_add(1);
        while (!go.load()) {
          std::this_thread::yield();
        }
        const auto end = start + std::chrono::duration_cast<Clock::duration>(duration_);
        try {
          for (auto now = Clock::now(); now < end;) {
            calls[static_cast<size_t>(t)]();
            const auto after = Clock::now();
            mine.push_back(std::chrono::duration<double, std::micro>(after - now).count());
            now = after;
          }
        } catch (const std::exception& error) {
          std::fprintf(stderr, "%s: a call failed: %s\n", name, error.what());
          failed.store(true);
        }
      });
    }
    while (ready.load() < threads) {
      std::this_thread::yield();
    }
    start = Clock::now();
    go.store(true);
    for (auto& worker : workers) {
      worker.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    calls.clear();  // drops the builders (their release is not timed)

    std::vector<double> all;
    for (const auto& mine : times) {
      all.insert(all.end(), mine.begin(), mine.end());
    }
    const Counts after = ServerCounts();
    const auto made = static_cast<int64_t>(all.size());
    const int64_t served = after.builderCalls - before.builderCalls;
    const int64_t predicates = after.predicates - before.predicates;
    std::printf("%-34s %8d %10lld %10.2f %10.2f %12.0f\n", name, threads, static_cast<long long>(made),
                Percentile(all, 0.5), Percentile(all, 0.9), static_cast<double>(made) / elapsed);
    std::fflush(stdout);
    if (failed.load() || countsLost_) {
      return false;
    }
    if (served != made * expectedCalls || predicates != made * expectedPredicates) {
      std::fprintf(stderr, "%s: %lld calls made, but the server got %lld builder calls and %lld predicates\n", name,
                   static_cast<long long>(made), static_cast<long long>(served), static_cast<long long>(predicates));
      return false;
    }
    return true;
  }

 private:
  Counts ServerCounts() {
    Counts counts;
    const char request = 1;
    if (write(requests_, &request, 1) != 1 || read(replies_, &counts, sizeof(counts)) != sizeof(counts)) {
      std::fprintf(stderr, "the server's counts cannot be read (has the server gone?)\n");
      countsLost_ = true;
    }
    return counts;
  }

  std::chrono::duration<double> duration_;
  int requests_;
  int replies_;
  bool countsLost_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 1.5;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: chconfigi_workloads [seconds-per-workload > 0]\n");
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("chconfigibench-" + std::to_string(getpid()));
  std::filesystem::create_directory(dir);
  const std::string endpoint = "unix:" + (dir / "chconfigi.sock").string();

  int toServer[2];
  int fromServer[2];
  if (pipe(toServer) != 0 || pipe(fromServer) != 0) {
    std::perror("pipe");
    return 1;
  }
  // The server is forked before this process starts any thread.
  // A server that has gone must show as a failed write to its pipe, not end this process.
  std::signal(SIGPIPE, SIG_IGN);
  const pid_t server = fork();
  if (server == 0) {
    close(toServer[1]);
    close(fromServer[0]);
    Server(endpoint, toServer[0], fromServer[1]);
  }
  close(toServer[0]);
  close(fromServer[1]);

  ipc2::SetEndpoint("CHCONFIGI", endpoint);
  std::shared_ptr<IContradictionConfiguration> service;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!service && Clock::now() < deadline) {
    try {
      service = IContradictionConfiguration::Connect();
    } catch (const ipc2::ConnectError&) {
      std::this_thread::yield();
    }
  }
  int status = 0;
  if (!service) {
    std::fprintf(stderr, "no server answered on %s\n", endpoint.c_str());
    status = 1;
  } else {
    std::printf("chconfigi round trips, client and server in two processes over a Unix socket, %.1f s each\n", seconds);
    std::printf("machine: %u hardware threads, load average %s\n", std::thread::hardware_concurrency(),
                LoadAverage().c_str());
    std::printf("%-34s %8s %10s %10s %10s %12s\n", "workload", "threads", "calls", "median us", "p90 us", "calls/s");
    Bench bench(std::chrono::duration<double>(seconds), toServer[1], fromServer[0]);
    const std::vector<Predicate> ten = MixedPredicates(10);
    const std::vector<Predicate> thousand = MixedPredicates(1000);
    const Range range(0, 120);
    bool ok = true;
    // A failed call must not leave the server running.
    try {
      // A session: its own connection and handshake, one builder, its close, and both releases.
      ok = ok && bench.Run("session (connect..close, drop)", 1, 1, 0, [] {
        return [] {
          auto session = IContradictionConfiguration::Connect();
          auto builder = OpenBuilder(*session);
          builder->close();
        };
      });
      ok = ok && bench.Run("addNumericDomain", 1, 1, 0, [&] {
        auto builder = OpenBuilder(*service);
        return [builder, &range] { builder->addNumericDomain("speed", range); };
      });
      ok = ok && bench.Run("addContradiction, 10 predicates", 1, 1, 10, [&] {
        auto builder = OpenBuilder(*service);
        return [builder, &ten] { builder->addContradiction(ten, CONTRADICTIONTYPE_VIOLATION, "first", "second"); };
      });
      ok = ok && bench.Run("addContradiction, 1000 predicates", 1, 1, 1000, [&] {
        auto builder = OpenBuilder(*service);
        return [builder, &thousand] {
          builder->addContradiction(thousand, CONTRADICTIONTYPE_VIOLATION, "first", "second");
        };
      });
      ok = ok && bench.Run("addNumericDomain, one connection", 8, 1, 0, [&] {
        auto builder = OpenBuilder(*service);
        return [builder, &range] { builder->addNumericDomain("speed", range); };
      });
    } catch (const std::exception& error) {
      std::fprintf(stderr, "workload failed: %s\n", error.what());
      ok = false;
    }
    status = ok ? 0 : 1;
  }

  service.reset();
  close(toServer[1]);
  close(fromServer[0]);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
