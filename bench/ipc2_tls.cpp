// SPDX-License-Identifier: MIT
// The runtime over tls: next to tcp: on 127.0.0.1 in one run: two server processes with the same
// stub (one listening on tcp:, one on tls: with certificates made for the run by the openssl
// command), one client process. Workloads:
//   empty call     a 9-byte request, an empty reply (the smallest round trip)
//   bulk, 41 KB    a request the size of addContradiction with 1000 predicates, an empty reply
//   bulk, 1 MiB    a large request, an empty reply
//   connect        a new connection and its handshake (TCP, TLS, hello), then dropped
// The two transports are timed in short alternating blocks, so drifting load hits both alike; the
// report gives the median and 90th percentile per call of each and the ratio of the medians.
//
//   ipc2_tls [calls-per-block] [block-pairs]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ipc2/ipc2.h"

namespace ipc2 = zyk::proglibs::ipc2;
using Clock = std::chrono::steady_clock;

namespace {

class EmptyReplyStub final : public ipc2::IStub {
 public:
  int32_t GetObjectId() override { return 0; }
  void* GetImplementationAddress() override { return this; }
  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> connection) override {
    connection->Free(std::move(request));
    return connection->Allocate(0);
  }
  void IncreaseReferenceCount() override {}
  int32_t DecreaseReferenceCount(int32_t) override { return 1; }
  bool IsValid() override { return true; }
};

// Serves until killed; writes the endpoint it listens on (port 0 taken) to `out`.
[[noreturn]] void Server(const std::string& endpoint, int out) {
  ipc2::SetEndpoint("BENCH", endpoint);
  auto connector = std::make_shared<ipc2::Connector>();
  static EmptyReplyStub root;
  try {
    connector->RegisterServerImpl(
        "BENCH", false, "Bench", &root,
        [](void*, int32_t, std::shared_ptr<ipc2::ConnectionHandler>) { return std::make_shared<EmptyReplyStub>(); },
        {"bench"});
  } catch (const std::exception& error) {
    std::fprintf(stderr, "server on %s: %s\n", endpoint.c_str(), error.what());
    _exit(1);
  }
  const std::string listening = connector->ListeningEndpoint() + "\n";
  if (write(out, listening.data(), listening.size()) != static_cast<ssize_t>(listening.size())) {
    _exit(1);
  }
  for (;;) {
    pause();
  }
}

std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (read(fd, &c, 1) == 1 && c != '\n') {
    line += c;
  }
  return line;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::stoi(argv[1]) : 500;
  const int pairs = argc > 2 ? std::stoi(argv[2]) : 10;
  if (calls < 1 || pairs < 1) {
    std::fprintf(stderr, "usage: ipc2_tls [calls-per-block >= 1] [block-pairs >= 1]\n");
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("ipc2tlsbench-" + std::to_string(getpid()));
  std::filesystem::create_directory(dir);
  // The certificates come from the script the other TLS benchmarks use.
  const std::string make = std::string("bash '") + BENCH_MAKECERTS + "' '" + dir.string() + "'";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "openssl could not make the certificates\n");
    return 1;
  }
  auto settings = ipc2::GetSettings();
  settings.tlsCa = (dir / "ca.pem").string();
  settings.tlsCert = (dir / "server.pem").string();
  settings.tlsKey = (dir / "server.key").string();
  ipc2::SetSettings(settings);

  // Both servers are forked before this process starts any thread.
  int fromServers[2];
  if (pipe(fromServers) != 0) {
    return 1;
  }
  std::vector<pid_t> servers;
  for (const char* endpoint : {"tcp:127.0.0.1:0", "tls:127.0.0.1:0"}) {
    const pid_t pid = fork();
    if (pid == 0) {
      Server(endpoint, fromServers[1]);
    }
    servers.push_back(pid);
  }
  close(fromServers[1]);
  std::string tcp, tls;
  for (int i = 0; i < 2; ++i) {
    const std::string line = ReadLine(fromServers[0]);
    (line.rfind("tls:", 0) == 0 ? tls : tcp) = line;
  }
  settings.tlsCert = (dir / "client.pem").string();
  settings.tlsKey = (dir / "client.key").string();
  ipc2::SetSettings(settings);

  int status = 0;
  try {
    if (tcp.empty() || tls.empty()) {
      throw std::runtime_error("a server did not start");
    }
    auto connector = std::make_shared<ipc2::Connector>();
    auto connect = [&](const std::string& endpoint) { return connector->ConnectImpl("BENCH", endpoint, {"bench"}); };
    const auto overTcp = connect(tcp);
    const auto overTls = connect(tls);

    // One call of `size` request bytes after the object id on `connection`.
    auto call = [](const std::shared_ptr<ipc2::ConnectionHandler>& connection, int32_t size) {
      auto request = connection->Allocate(4 + size);
      ipc2::IntMarshaller::Encode(request, 0, connection);
      request->Extend(size);
      auto reply = connection->Send(std::move(request), true);
      if (!reply) {
        throw std::runtime_error("a call got no reply");
      }
      connection->Free(std::move(reply));
    };
    struct Workload {
      const char* name;
      int divisor;  // fewer calls per block for the slow ones
      std::function<void(const std::shared_ptr<ipc2::ConnectionHandler>&, const std::string&)> once;
    };
    const std::vector<Workload> workloads = {
        {"empty call", 1, [&](const auto& c, const std::string&) { call(c, 5); }},
        {"bulk, 41 KB request", 4, [&](const auto& c, const std::string&) { call(c, 41 * 1024); }},
        {"bulk, 1 MiB request", 20, [&](const auto& c, const std::string&) { call(c, 1 << 20); }},
        {"connect (handshake), drop", 20, [&](const auto&, const std::string& endpoint) { connect(endpoint); }},
    };
    std::printf("ipc2 over tcp: and tls: on 127.0.0.1, client and servers in separate processes\n");
    std::printf("%-28s %12s %12s %12s %12s %8s\n", "workload", "tcp med us", "tcp p90 us", "tls med us", "tls p90 us",
                "tls/tcp");
    for (const auto& workload : workloads) {
      const int n = std::max(1, calls / workload.divisor);
      std::vector<double> times[2];
      auto block = [&](int which) {
        const auto& connection = which == 0 ? overTcp : overTls;
        const std::string& endpoint = which == 0 ? tcp : tls;
        for (int i = 0; i < n; ++i) {
          const auto start = Clock::now();
          workload.once(connection, endpoint);
          times[which].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
      };
      block(0);  // warm-up, not counted
      block(1);
      times[0].clear();
      times[1].clear();
      for (int pair = 0; pair < pairs; ++pair) {
        block(pair % 2);
        block(1 - pair % 2);
      }
      const double tcpMedian = Percentile(times[0], 0.5);
      const double tlsMedian = Percentile(times[1], 0.5);
      std::printf("%-28s %12.1f %12.1f %12.1f %12.1f %8.2f\n", workload.name, tcpMedian, Percentile(times[0], 0.9),
                  tlsMedian, Percentile(times[1], 0.9), tlsMedian / tcpMedian);
      std::fflush(stdout);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "ipc2_tls: %s\n", error.what());
    status = 1;
  }
  for (pid_t pid : servers) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return status;
}
