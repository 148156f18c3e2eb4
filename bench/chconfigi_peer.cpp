// SPDX-License-Identifier: MIT
// The chconfigi peer of the side-by-side peer benchmarks (../shared/bench-peers): the same four
// workloads as the raw socket, Cap'n Proto and gRPC peers, through the whole binding and its public
// API only, so that it builds against an installed prefix as well as in this tree.
//
//   chconfigi_peer server --transport unix|tcp|tls --address ADDR
//   chconfigi_peer client --transport unix|tcp|tls --address ADDR --workload W [--calls N] [--predicates N]
//
// ADDR is a socket path (unix) or 127.x.x.x:PORT (tcp, and tls with the certificates of the IPC2_TLS_*
// variables; tls_vs_tcp.sh makes them). The server prints READY once it listens and
// serves until SIGTERM, SIGINT or the end of its standard input. Its builders read every field of
// every request through the public getters (names, kinds, bounds, symbols, type, texts) into a
// checksum, so no work is skipped. The client opens one builder and calls close() for empty and
// threads (no arguments, empty reply: the smallest call there is) and addContradiction() for
// contradiction and bulk; threads runs 8 threads on the one builder proxy and its one connection.
// --predicates sets the length of the bulk list (20,000 by default), to show how its cost grows.
// It prints one JSON line: median and p99 per round trip over the measured calls, calls per second
// of wall time, and the request payload in MB/s (10^6 bytes) where there is one.
//
// A builder call on a lost connection returns normally, so after the measured calls the client
// opens one more builder: an empty result means the server was lost and the run fails (exit 1).
#include <signal.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chconfigi/chconfigi.h"
#include "ipc2/marshallers.h"
#include "ipc2/settings.h"

#include "benchvalues.h"

namespace ipc2 = zyk::proglibs::ipc2;
using namespace zyk::iface::chconfigi;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what, int status = 2) {
  std::fprintf(stderr, "chconfigi_peer: %s\n", what.c_str());
  std::exit(status);
}

struct Options {
  std::string mode, transport, address, workload;
  long calls = -1;
  long predicates = 20000;
};

Options Parse(int argc, char** argv) {
  if (argc < 2) {
    Die("usage: chconfigi_peer server|client --transport unix|tcp|tls --address ADDR [--workload W] [--calls N] "
        "[--predicates N]");
  }
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string key = argv[i];
    if (i + 1 >= argc) Die("missing value for " + key);
    const std::string value = argv[++i];
    if (key == "--transport") {
      o.transport = value;
    } else if (key == "--address") {
      o.address = value;
    } else if (key == "--workload") {
      o.workload = value;
    } else if (key == "--calls") {
      char* end = nullptr;
      o.calls = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || o.calls < 1) Die("bad --calls " + value);
    } else if (key == "--predicates") {
      char* end = nullptr;
      o.predicates = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || o.predicates < 1 || o.predicates > 500000) Die("bad --predicates " + value);
    } else {
      Die("unknown option " + key);
    }
  }
  if (o.mode != "server" && o.mode != "client") Die("mode must be server or client");
  if (o.transport != "unix" && o.transport != "tcp" && o.transport != "tls")
    Die("--transport must be unix, tcp or tls");
  if (o.address.empty()) Die("--address is required");
  if (o.mode == "client" && o.workload.empty()) Die("--workload is required");
  return o;
}

// The runtime's endpoint for the address; tcp and tls take an IPv4 loopback literal and a port.
std::string Endpoint(const Options& o) {
  if (o.transport == "unix") return "unix:" + o.address;
  const auto colon = o.address.rfind(':');
  if (colon == std::string::npos) Die("tcp address must be host:port");
  const std::string host = o.address.substr(0, colon);
  in_addr in{};
  if (inet_pton(AF_INET, host.c_str(), &in) != 1) Die("bad host " + host);
  if ((ntohl(in.s_addr) >> 24) != 127) Die("only loopback addresses are allowed: " + host);
  char* end = nullptr;
  const long port = std::strtol(o.address.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535) Die("bad port in " + o.address);
  return o.transport + ":" + o.address;
}

uint64_t Bits(int32_t v) { return static_cast<uint32_t>(v); }

// ---------------------------------------------------------------- server

struct Tally {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> checksum{0};
  void Touch(uint64_t sum) {
    requests.fetch_add(1, std::memory_order_relaxed);
    checksum.fetch_add(sum, std::memory_order_relaxed);
  }
};
Tally tally;

uint64_t SymbolsSum(const SymbolList& symbols) {
  uint64_t sum = 0;
  for (const std::string& symbol : symbols) sum += symbol.size();
  return sum;
}

class TouchingBuilder final : public IBuilder {
 public:
  void addNumericDomain(const std::string& name, const Range& range) override {
    tally.Touch(name.size() + Bits(range.getLowerBound()) + Bits(range.getUpperBound()));
  }
  void addSymbolicDomain(const std::string& name, const SymbolList& symbols) override {
    tally.Touch(name.size() + SymbolsSum(symbols));
  }
  void addFlaggedSymbolicDomain(const std::string& name, const SymbolList& symbols, bool flag) override {
    tally.Touch(name.size() + SymbolsSum(symbols) + (flag ? 1 : 0));
  }
  void addContradiction(const std::vector<Predicate>& predicates, ContradictionType type, const std::string& firstText,
                        const std::string& secondText) override {
    uint64_t sum = 0;
    for (const Predicate& predicate : predicates) {
      sum += predicate.getName().size();
      if (predicate.instanceOf<NumericPredicate>()) {
        for (const Range& range : predicate.share<NumericPredicate>().getIncludedValues()) {
          sum += Bits(range.getLowerBound()) + Bits(range.getUpperBound());
        }
      } else if (predicate.instanceOf<SymbolicPredicate>()) {
        sum += SymbolsSum(predicate.share<SymbolicPredicate>().getIncludedValues());
      }
    }
    tally.Touch(sum + Bits(type) + firstText.size() + secondText.size());
  }
  void close() override { tally.Touch(0); }
};

class PeerService final : public IContradictionConfiguration, public std::enable_shared_from_this<PeerService> {
 public:
  std::shared_ptr<IBuilder> openBuilder() override { return std::make_shared<TouchingBuilder>(); }
  void Start() { RegisterServer(shared_from_this()); }
  void Stop() { UnregisterServer(); }
};

// Returns when SIGTERM or SIGINT arrives (blocked in every thread by main) or standard input ends.
void WaitForStop(const sigset_t& stopSignals) {
  int stopPipe[2];
  if (::pipe(stopPipe) != 0) Die("pipe failed");
  std::thread([fd = stopPipe[1], stopSignals] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    (void)!::write(fd, "s", 1);
  }).detach();
  std::thread([fd = stopPipe[1]] {
    char sink[256];
    for (;;) {
      const ssize_t r = ::read(0, sink, sizeof sink);
      if (r == 0 || (r < 0 && errno != EINTR)) break;
    }
    (void)!::write(fd, "i", 1);
  }).detach();
  char byte = 0;
  while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

int RunServer(const Options& o, const sigset_t& stopSignals) {
  ipc2::SetEndpoint("CHCONFIGI", Endpoint(o));
  auto service = std::make_shared<PeerService>();
  service->Start();
  std::printf("READY\n");
  std::fflush(stdout);
  WaitForStop(stopSignals);
  service->Stop();
  std::fprintf(stderr, "chconfigi_peer: served %llu requests, checksum %llu\n",
               static_cast<unsigned long long>(tally.requests.load()),
               static_cast<unsigned long long>(tally.checksum.load()));
  return 0;
}

// ---------------------------------------------------------------- client

struct Workload {
  const char* name;
  int warmup;    // per thread
  int measured;  // per thread
  int threads;
  bool contradiction;  // addContradiction() with arguments, else close()
};

const Workload& FindWorkload(const std::string& name) {
  static const Workload table[] = {
      {"empty", 2000, 20000, 1, false},
      {"contradiction", 1000, 10000, 1, true},
      {"threads", 500, 5000, 8, false},
      {"bulk", 5, 50, 1, true},
  };
  for (const Workload& w : table) {
    if (name == w.name) return w;
  }
  Die("unknown workload: " + name);
}

struct Arguments {
  std::vector<Predicate> predicates;
  ContradictionType type = CONTRADICTIONTYPE_VIOLATION;
  std::string firstText, secondText;
};

// 5 numeric predicates with 4 ranges each, 5 symbolic ones with 4 symbols each, type 2, two texts.
Arguments ContradictionArguments() {
  Arguments a;
  for (int p = 0; p < 5; ++p) {
    std::vector<Range> ranges;
    for (int i = 0; i < 4; ++i) ranges.emplace_back(10 * i, 10 * i + 5);
    a.predicates.push_back(NumericPredicate("numeric_" + std::to_string(p), std::move(ranges)));
  }
  for (int p = 0; p < 5; ++p) {
    a.predicates.push_back(SymbolicPredicate("symbolic_" + std::to_string(p), {"red", "green", "blue", "yellow"}));
  }
  a.firstText = "the first explanatory text 000001";
  a.secondText = "the second explanatory text 00002";
  return a;
}

// `count` predicates of the bulk list, type 2, two empty texts. The bulk workload has 20,000.
Arguments BulkArguments(int count) {
  Arguments a;
  a.predicates = benchvalues::BulkPredicates(count);
  return a;
}

// Bytes of the request payload the binding writes for these arguments.
int64_t RequestBytes(const Arguments& a) {
  return int64_t{PredicateListMarshaller::SizeOf(a.predicates)} + ContradictionTypeMarshaller::SizeOf(a.type) +
         ipc2::StringMarshaller::SizeOf(a.firstText) + ipc2::StringMarshaller::SizeOf(a.secondText);
}

double MedianUs(const std::vector<int64_t>& sorted) {
  const size_t n = sorted.size();
  const double m = n % 2 ? double(sorted[n / 2]) : (double(sorted[n / 2 - 1]) + double(sorted[n / 2])) / 2.0;
  return m / 1000.0;
}

// Nearest rank: the smallest latency with at least 99 % of the calls at or below it.
double P99Us(const std::vector<int64_t>& sorted) {
  const size_t rank = (sorted.size() * 99 + 99) / 100;
  return double(sorted[rank - 1]) / 1000.0;
}

int RunClient(const Options& o) {
  const Workload& w = FindWorkload(o.workload);
  const int measured = o.calls > 0 ? static_cast<int>(o.calls) : w.measured;
  ipc2::SetEndpoint("CHCONFIGI", Endpoint(o));
  auto service = IContradictionConfiguration::Connect();
  std::shared_ptr<IBuilder> builder = service->openBuilder();
  if (!builder) Die("the server gave no builder", 1);

  Arguments arguments;
  if (w.contradiction) {
    arguments =
        std::string(w.name) == "bulk" ? BulkArguments(static_cast<int>(o.predicates)) : ContradictionArguments();
  }
  auto call = [&] {
    if (w.contradiction) {
      builder->addContradiction(arguments.predicates, arguments.type, arguments.firstText, arguments.secondText);
    } else {
      builder->close();
    }
  };

  std::vector<std::vector<int64_t>> latencies(static_cast<size_t>(w.threads));
  auto runThread = [&](size_t index) {
    for (int i = 0; i < w.warmup; ++i) call();
    std::vector<int64_t>& mine = latencies[index];
    mine.reserve(static_cast<size_t>(measured));
    for (int i = 0; i < measured; ++i) {
      const auto t0 = Clock::now();
      call();
      mine.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    }
  };
  Clock::time_point start;
  if (w.threads == 1) {
    for (int i = 0; i < w.warmup; ++i) call();
    start = Clock::now();
    for (int i = 0; i < measured; ++i) {
      const auto t0 = Clock::now();
      call();
      latencies[0].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    }
  } else {
    // Wall time runs from the first thread's start: warm-up overlaps a little, as in the other peers.
    start = Clock::now();
    std::vector<std::thread> threads;
    for (size_t t = 0; t < latencies.size(); ++t) threads.emplace_back(runThread, t);
    for (std::thread& thread : threads) thread.join();
  }
  const double wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();

  if (!service->openBuilder()) Die("lost the server during the run", 1);

  std::vector<int64_t> all;
  for (const auto& mine : latencies) all.insert(all.end(), mine.begin(), mine.end());
  std::sort(all.begin(), all.end());
  const double callsPerSecond = double(all.size()) / wallSeconds;
  char mbPerSecond[64] = "null";
  if (w.contradiction) {
    std::snprintf(mbPerSecond, sizeof mbPerSecond, "%.3f", callsPerSecond * double(RequestBytes(arguments)) / 1e6);
  }
  std::printf(
      "{\"peer\":\"chconfigi\",\"workload\":\"%s\",\"transport\":\"%s\",\"calls\":%zu,\"median_us\":%.3f,"
      "\"p99_us\":%.3f,\"calls_per_s\":%.1f,\"mb_per_s\":%s,\"request_bytes\":%lld}\n",
      w.name, o.transport.c_str(), all.size(), MedianUs(all), P99Us(all), callsPerSecond, mbPerSecond,
      static_cast<long long>(w.contradiction ? RequestBytes(arguments) : 0));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Options o = Parse(argc, argv);
  // Blocked before any thread starts, so every thread inherits the mask and only the server's
  // signal thread takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  if (o.mode == "server") pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    return o.mode == "server" ? RunServer(o, stopSignals) : RunClient(o);
  } catch (const std::exception& e) {
    Die(e.what(), 1);
  }
}
