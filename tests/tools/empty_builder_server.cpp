// SPDX-License-Identifier: MIT
// A server whose openBuilder gives every client an empty builder, for the proxy's tests. It serves
// on IPC2_ENDPOINT_CHCONFIGI, says "serving" on standard error and stops once the file named by
// its argument exists.
#include <chconfigi/chconfigi.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>

namespace cc = zyk::iface::chconfigi;

namespace {

class EmptyService : public cc::IContradictionConfiguration, public std::enable_shared_from_this<EmptyService> {
 public:
  std::shared_ptr<cc::IBuilder> openBuilder() override { return nullptr; }
  void Start() { RegisterServer(shared_from_this()); }
  void Stop() { UnregisterServer(); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: empty_builder_server STOP_FILE" << std::endl;
    return 2;
  }
  auto service = std::make_shared<EmptyService>();
  service->Start();
  std::cerr << "serving" << std::endl;
  while (!std::filesystem::exists(argv[1])) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  service->Stop();
  return 0;
}
