// SPDX-License-Identifier: MIT
// Round trip of the runtime alone against a raw Unix-socket ping-pong of the same bytes, client and
// server in two processes. The runtime call sends a 9-byte request and gets an empty reply; on the
// wire that is an 18-byte request frame and a 9-byte reply frame, so the raw ping-pong writes 18
// bytes and reads 9 back.
//
// The two are measured in short alternating blocks (raw, runtime, runtime, raw, ...), so that the
// load of the machine at any moment hits both alike. Each round trip is timed on its own; the
// report gives median and 90th percentile of each, their ratios, and the median over the blocks of
// the ratio of neighbouring block medians (the figure least moved by drifting load).
//
//   ipc2_roundtrip [calls-per-block] [block-pairs]
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
    request->Read(5);
    connection->Free(std::move(request));
    return connection->Allocate(0);
  }
  void IncreaseReferenceCount() override {}
  int32_t DecreaseReferenceCount(int32_t) override { return 1; }
  bool IsValid() override { return true; }
};

bool ReadExact(int fd, void* data, size_t size) {
  auto* out = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = read(fd, out, size);
    if (n <= 0) {
      return false;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

[[noreturn]] void RawServer(const std::string& path) {
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = AddressOf(path);
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 4) != 0) {
    _exit(1);
  }
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    char request[18];
    const char reply[9] = {};
    while (ReadExact(fd, request, sizeof(request))) {
      if (write(fd, reply, sizeof(reply)) != sizeof(reply)) {
        break;
      }
    }
    close(fd);
  }
}

[[noreturn]] void RuntimeServer(const std::string& endpoint) {
  ipc2::SetEndpoint("BENCH", endpoint);
  auto connector = std::make_shared<ipc2::Connector>();
  static EmptyReplyStub root;
  connector->RegisterServerImpl(
      "BENCH", false, "Bench", &root,
      [](void*, int32_t, std::shared_ptr<ipc2::ConnectionHandler>) { return std::make_shared<EmptyReplyStub>(); },
      {"bench"});
  for (;;) {
    pause();
  }
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

template <typename Condition>
void WaitUntil(Condition condition) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!condition() && Clock::now() < deadline) {
    std::this_thread::yield();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::stoi(argv[1]) : 2000;
  const int pairs = argc > 2 ? std::stoi(argv[2]) : 40;
  if (calls < 1 || pairs < 1) {
    std::fprintf(stderr, "usage: ipc2_roundtrip [calls-per-block >= 1] [block-pairs >= 1]\n");
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("ipc2bench-" + std::to_string(getpid()));
  std::filesystem::create_directory(dir);
  const std::string rawPath = (dir / "raw.sock").string();
  const std::string runtimePath = (dir / "runtime.sock").string();

  // Both servers are forked before this process starts any thread.
  const pid_t raw = fork();
  if (raw == 0) {
    RawServer(rawPath);
  }
  const pid_t runtime = fork();
  if (runtime == 0) {
    RuntimeServer("unix:" + runtimePath);
  }

  WaitUntil([&] { return std::filesystem::exists(rawPath) && std::filesystem::exists(runtimePath); });
  const int rawFd = socket(AF_UNIX, SOCK_STREAM, 0);
  const sockaddr_un address = AddressOf(rawPath);
  WaitUntil([&] { return connect(rawFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0; });

  auto connector = std::make_shared<ipc2::Connector>();
  std::shared_ptr<ipc2::ConnectionHandler> connection;
  WaitUntil([&] {
    try {
      connection = connector->ConnectImpl("BENCH", "unix:" + runtimePath, {"bench"});
      return true;
    } catch (const ipc2::ConnectError&) {
      return false;
    }
  });
  if (!connection) {
    std::fprintf(stderr, "cannot connect to the runtime server\n");
    return 1;
  }

  const char request[18] = {};
  char reply[9];
  bool failed = false;
  // One block of each kind; the times of one block are appended to `times`.
  auto rawBlock = [&](std::vector<double>& times) {
    for (int i = 0; i < calls && !failed; ++i) {
      const auto start = Clock::now();
      if (write(rawFd, request, sizeof(request)) != sizeof(request) || !ReadExact(rawFd, reply, sizeof(reply))) {
        std::fprintf(stderr, "raw ping-pong failed\n");
        failed = true;
      }
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  };
  auto runtimeBlock = [&](std::vector<double>& times) {
    for (int i = 0; i < calls && !failed; ++i) {
      const auto start = Clock::now();
      auto call = connection->Allocate(9);
      ipc2::IntMarshaller::Encode(call, 0, connection);
      ipc2::ByteMarshaller::Encode(call, 1, connection);
      ipc2::IntMarshaller::Encode(call, 2, connection);
      auto answer = connection->Send(std::move(call), true);
      if (!answer) {
        std::fprintf(stderr, "runtime call got no reply\n");
        failed = true;
      }
      connection->Free(std::move(answer));
      times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  };

  // Warm up both paths (page faults, pools, branch predictors) before anything counts.
  std::vector<double> discarded;
  rawBlock(discarded);
  runtimeBlock(discarded);

  std::vector<double> rawTimes;
  std::vector<double> runtimeTimes;
  std::vector<double> blockRatios;
  rawTimes.reserve(static_cast<size_t>(calls) * pairs);
  runtimeTimes.reserve(static_cast<size_t>(calls) * pairs);
  std::vector<double> rawBlockTimes;
  std::vector<double> runtimeBlockTimes;
  for (int pair = 0; pair < pairs && !failed; ++pair) {
    rawBlockTimes.clear();
    runtimeBlockTimes.clear();
    // Alternate which goes first, so neither always follows the other.
    if (pair % 2 == 0) {
      rawBlock(rawBlockTimes);
      runtimeBlock(runtimeBlockTimes);
    } else {
      runtimeBlock(runtimeBlockTimes);
      rawBlock(rawBlockTimes);
    }
    if (failed) {
      break;
    }
    blockRatios.push_back(Percentile(runtimeBlockTimes, 0.5) / Percentile(rawBlockTimes, 0.5));
    rawTimes.insert(rawTimes.end(), rawBlockTimes.begin(), rawBlockTimes.end());
    runtimeTimes.insert(runtimeTimes.end(), runtimeBlockTimes.begin(), runtimeBlockTimes.end());
  }
  if (failed) {
    return 1;
  }
  const double rawMedian = Percentile(rawTimes, 0.5);
  const double runtimeMedian = Percentile(runtimeTimes, 0.5);
  const double rawP90 = Percentile(rawTimes, 0.9);
  const double runtimeP90 = Percentile(runtimeTimes, 0.9);
  std::printf("round trips: %d alternating block pairs of %d calls each, Unix socket, two processes\n", pairs, calls);
  std::printf("%-28s %10s %10s\n", "", "median us", "p90 us");
  std::printf("%-28s %10.2f %10.2f\n", "raw socket ping-pong", rawMedian, rawP90);
  std::printf("%-28s %10.2f %10.2f\n", "ipc2 runtime call", runtimeMedian, runtimeP90);
  std::printf("%-28s %10.2f %10.2f\n", "ratio runtime / raw", runtimeMedian / rawMedian, runtimeP90 / rawP90);
  std::printf("%-28s %10.2f  (min %.2f, max %.2f over %zu pairs)\n", "median of block ratios",
              Percentile(blockRatios, 0.5), Percentile(blockRatios, 0.0), Percentile(blockRatios, 1.0),
              blockRatios.size());

  connection.reset();
  close(rawFd);
  kill(raw, SIGTERM);
  kill(runtime, SIGTERM);
  waitpid(raw, nullptr, 0);
  waitpid(runtime, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
