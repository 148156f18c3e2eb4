// SPDX-License-Identifier: MIT
// A client that a test drives step by step, so that it can act between two calls of one session
// (start a second client, kill the server). It reads commands from a file that the test appends
// lines to, and answers each on standard output:
//
//   open | domain NAME LOWER UPPER | close | release | quit    ->    "ok" or "lost"
//
// "lost" means the connection is gone after the call. The endpoint comes from IPC2_ENDPOINT_CHCONFIGI.
#include <chconfigi/chconfigi.h>
#include <ipc2/error.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace cc = zyk::iface::chconfigi;
namespace ipc2 = zyk::proglibs::ipc2;

namespace {

using HandlerRef = std::shared_ptr<std::weak_ptr<ipc2::ConnectionHandler>>;

// Notes the connection of the root proxy, to tell after each call whether it is still up.
class NotingBroker final : public cc::InterfaceBroker {
 public:
  explicit NotingBroker(HandlerRef handler) : handler_(std::move(handler)) {}
  std::shared_ptr<ipc2::IProxy> makeContradictionConfigurationProxy(
      int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
      std::shared_ptr<cc::InterfaceBrokers> brokers) override {
    *handler_ = connectionHandler;
    return InterfaceBroker::makeContradictionConfigurationProxy(objectId, connectionHandler, std::move(brokers));
  }

 private:
  HandlerRef handler_;
};

// The next whole line of the file, waiting for the test to write it.
std::string NextLine(const std::string& path, size_t& consumed) {
  for (;;) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t end = text.find('\n', consumed);
    if (end != std::string::npos) {
      std::string line = text.substr(consumed, end - consumed);
      consumed = end + 1;
      return line;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: scripted_client COMMAND_FILE" << std::endl;
    return 2;
  }
  auto handler = std::make_shared<std::weak_ptr<ipc2::ConnectionHandler>>();
  auto brokers = cc::MakeInterfaceBrokers();
  brokers->broker = std::make_unique<NotingBroker>(handler);
  std::shared_ptr<cc::IContradictionConfiguration> service;
  try {
    service = cc::IContradictionConfiguration::ConnectUsingBrokers(brokers);
  } catch (const ipc2::ConnectError& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  std::cout << "connected" << std::endl;
  std::shared_ptr<cc::IBuilder> builder;
  size_t consumed = 0;
  for (;;) {
    std::istringstream command(NextLine(argv[1], consumed));
    std::string verb;
    command >> verb;
    if (verb == "quit") break;
    if (verb == "open") {
      builder = service->openBuilder();
    } else if (verb == "domain" && builder) {
      std::string name;
      int32_t lower = 0, upper = 0;
      command >> name >> lower >> upper;
      builder->addNumericDomain(name, cc::Range(lower, upper));
    } else if (verb == "close" && builder) {
      builder->close();
    } else if (verb == "release") {
      builder.reset();
    }
    auto connection = handler->lock();
    std::cout << (connection && connection->IsConnected() ? "ok" : "lost") << std::endl;
  }
  return 0;
}
