// SPDX-License-Identifier: MIT
// Many clients of one server, through the public API: what idle connections cost the server, and
// whether clients that connect while others call flat out are served. The server is any running
// chconfigi server (the installed `chconfigi serve`, or `chconfigi_peer server`); this program reads
// its threads and memory from /proc/PID/status.
//
//   chconfigi_manyclients --endpoint unix:/tmp/s.sock --server-pid PID
//       [--idle 10000] [--busy 512] [--joining 1000] [--seconds 10] [--after 10] [--threads 16]
//
// Phase 1: --idle clients connect (Connect, then openBuilder), from --threads threads, and stay
// idle; after a settling second the server's threads, resident and virtual memory are printed.
// They all leave. Phase 2: --busy clients, each with its own connection and thread, call close()
// on their builder flat out for --seconds, while --joining more clients connect (Connect,
// openBuilder, one call) from --threads threads, spread over the first half of that time; every
// connect that fails is counted and its message printed once. Then everyone leaves, and the
// server's resident memory is printed --after seconds later. One JSON line at the end sums it up.
// Exit status 1 when any client failed.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chconfigi/chconfigi.h"
#include "ipc2/settings.h"

namespace ipc2 = zyk::proglibs::ipc2;
using namespace zyk::iface::chconfigi;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "chconfigi_manyclients: %s\n", what.c_str());
  std::exit(2);
}

struct Options {
  std::string endpoint;
  long serverPid = 0;
  long idle = 10000;
  long busy = 512;
  long joining = 1000;
  long seconds = 10;
  long after = 10;
  long threads = 16;
};

Options Parse(int argc, char** argv) {
  Options o;
  const std::map<std::string, long*> numbers = {{"--server-pid", &o.serverPid}, {"--idle", &o.idle},
                                                {"--busy", &o.busy},            {"--joining", &o.joining},
                                                {"--seconds", &o.seconds},      {"--after", &o.after},
                                                {"--threads", &o.threads}};
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (i + 1 >= argc) Die("missing value for " + key);
    const std::string value = argv[++i];
    if (key == "--endpoint") {
      o.endpoint = value;
      continue;
    }
    auto found = numbers.find(key);
    if (found == numbers.end()) Die("unknown option " + key);
    char* end = nullptr;
    *found->second = std::strtol(value.c_str(), &end, 10);
    if (*end != '\0' || *found->second < 0) Die("bad " + key + " " + value);
  }
  if (o.endpoint.empty() || o.serverPid <= 0) Die("--endpoint and --server-pid are required");
  o.threads = std::max(1L, o.threads);
  return o;
}

// Threads, VmRSS and VmSize (kB) of the server, from /proc.
struct Usage {
  long threads = 0;
  long rssKb = 0;
  long vszKb = 0;
};

Usage ServerUsage(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) Die("cannot read /proc/" + std::to_string(pid) + "/status: is the server running?");
  Usage usage;
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> usage.threads;
    if (key == "VmRSS:") status >> usage.rssKb;
    if (key == "VmSize:") status >> usage.vszKb;
    status.ignore(1 << 20, '\n');
  }
  return usage;
}

void PrintUsage(const char* when, const Usage& usage) {
  std::fprintf(stderr, "%-40s server threads %6ld   RSS %8.1f MB   VSZ %9.1f MB\n", when, usage.threads,
               usage.rssKb / 1024.0, usage.vszKb / 1024.0);
}

// Failures by message, printed once each with their count.
class Failures {
 public:
  void Add(const std::string& what) {
    std::lock_guard lock(mutex_);
    ++count_[what];
  }
  long Total() {
    std::lock_guard lock(mutex_);
    long total = 0;
    for (const auto& [what, n] : count_) total += n;
    return total;
  }
  void Print(const char* phase) {
    std::lock_guard lock(mutex_);
    for (const auto& [what, n] : count_) std::fprintf(stderr, "  %s: %ld x %s\n", phase, n, what.c_str());
  }

 private:
  std::mutex mutex_;
  std::map<std::string, long> count_;
};

struct Client {
  std::shared_ptr<IContradictionConfiguration> service;
  std::shared_ptr<IBuilder> builder;
};

// Connect and openBuilder; empty (and the failure counted) when either fails.
Client Open(Failures& failures) {
  Client client;
  try {
    client.service = IContradictionConfiguration::Connect();
    client.builder = client.service->openBuilder();
    if (!client.builder) failures.Add("openBuilder gave no builder");
  } catch (const std::exception& e) {
    failures.Add(e.what());
  }
  return client;
}

// Runs `body(i)` for i in [0, count) on `threads` threads.
template <typename Body>
void InParallel(long count, long threads, Body body) {
  std::atomic<long> next{0};
  std::vector<std::thread> running;
  for (long t = 0; t < std::min(threads, std::max(count, 1L)); ++t) {
    running.emplace_back([&] {
      for (long i; (i = next.fetch_add(1)) < count;) body(i);
    });
  }
  for (auto& thread : running) thread.join();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  // Every client is a connection: this process needs a descriptor for each.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  ipc2::SetEndpoint("CHCONFIGI", o.endpoint);
  PrintUsage("before", ServerUsage(o.serverPid));

  // Phase 1: idle clients.
  Failures idleFailures;
  std::vector<Client> idle(static_cast<size_t>(o.idle));
  auto t0 = Clock::now();
  InParallel(o.idle, o.threads, [&](long i) { idle[static_cast<size_t>(i)] = Open(idleFailures); });
  const double idleConnectSeconds = Seconds(Clock::now() - t0);
  std::fprintf(stderr, "%ld idle clients connected in %.2f s, %ld failed\n", o.idle, idleConnectSeconds,
               idleFailures.Total());
  idleFailures.Print("idle");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Usage idleUsage = ServerUsage(o.serverPid);
  PrintUsage("with the idle clients", idleUsage);
  idle.clear();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  PrintUsage("1 s after the idle clients left", ServerUsage(o.serverPid));

  // Phase 2: busy clients calling flat out while others join.
  Failures busyFailures;
  Failures joinFailures;
  std::vector<Client> busy(static_cast<size_t>(o.busy));
  InParallel(o.busy, o.threads, [&](long i) { busy[static_cast<size_t>(i)] = Open(busyFailures); });
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> callers;
  for (auto& client : busy) {
    if (!client.builder) continue;
    callers.emplace_back([&client, &stop, &calls] {
      long mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        client.builder->close();
        ++mine;
      }
      calls += mine;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the callers get going
  const auto busyStart = Clock::now();
  std::vector<Client> joined(static_cast<size_t>(o.joining));
  std::vector<double> joinSeconds(static_cast<size_t>(o.joining), 0.0);
  const auto spread = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds / 2.0));
  std::thread joiner([&] {
    InParallel(o.joining, o.threads, [&](long i) {
      std::this_thread::sleep_until(busyStart + spread * i / std::max(o.joining, 1L));
      const auto start = Clock::now();
      Client client = Open(joinFailures);
      if (client.builder) client.builder->close();
      joinSeconds[static_cast<size_t>(i)] = Seconds(Clock::now() - start);
      joined[static_cast<size_t>(i)] = std::move(client);
    });
  });
  Usage peak;
  while (Clock::now() - busyStart < std::chrono::seconds(o.seconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const Usage now = ServerUsage(o.serverPid);
    peak.threads = std::max(peak.threads, now.threads);
    peak.rssKb = std::max(peak.rssKb, now.rssKb);
    peak.vszKb = std::max(peak.vszKb, now.vszKb);
  }
  stop = true;
  for (auto& caller : callers) caller.join();
  joiner.join();
  const double busySeconds = Seconds(Clock::now() - busyStart);
  // A call on a lost connection returns normally: a builder afterwards shows the connection is alive.
  long busyLost = 0;
  for (auto& client : busy) {
    if (client.service && !client.service->openBuilder()) ++busyLost;
  }
  std::sort(joinSeconds.begin(), joinSeconds.end());
  const double joinMedian = joinSeconds.empty() ? 0 : joinSeconds[joinSeconds.size() / 2];
  const double joinMax = joinSeconds.empty() ? 0 : joinSeconds.back();
  std::fprintf(stderr, "%ld busy clients: %.0f calls/s, %ld failed to connect, %ld lost their connection\n", o.busy,
               double(calls.load()) / busySeconds, busyFailures.Total(), busyLost);
  std::fprintf(stderr, "%ld joining clients: %ld failed; connect and first call median %.3f s, slowest %.3f s\n",
               o.joining, joinFailures.Total(), joinMedian, joinMax);
  busyFailures.Print("busy");
  joinFailures.Print("joining");
  PrintUsage("peak while busy", peak);
  busy.clear();
  joined.clear();
  std::this_thread::sleep_for(std::chrono::seconds(o.after));
  const Usage after = ServerUsage(o.serverPid);
  PrintUsage(("" + std::to_string(o.after) + " s after everyone left").c_str(), after);

  const long failed = idleFailures.Total() + busyFailures.Total() + joinFailures.Total() + busyLost;
  std::printf(
      "{\"idle\":%ld,\"idle_connect_s\":%.2f,\"idle_threads\":%ld,\"idle_rss_mb\":%.1f,\"idle_vsz_mb\":%.1f,"
      "\"busy\":%ld,\"busy_calls_per_s\":%.0f,\"joining\":%ld,\"join_median_s\":%.3f,\"join_max_s\":%.3f,"
      "\"peak_threads\":%ld,\"peak_rss_mb\":%.1f,\"after_rss_mb\":%.1f,\"failed\":%ld}\n",
      o.idle, idleConnectSeconds, idleUsage.threads, idleUsage.rssKb / 1024.0, idleUsage.vszKb / 1024.0, o.busy,
      double(calls.load()) / busySeconds, o.joining, joinMedian, joinMax, peak.threads, peak.rssKb / 1024.0,
      after.rssKb / 1024.0, failed);
  return failed == 0 ? 0 : 1;
}
