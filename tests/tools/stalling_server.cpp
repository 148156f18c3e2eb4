// SPDX-License-Identifier: MIT
// Test server that stops answering: it serves the service on the endpoint in force; each builder
// answers its first ANSWERED calls and holds the next one until the stop file appears. Writes the
// ready file once registered, unregisters once stopped and no call is held any more.
//
//   tool_stalling_server ANSWERED READY STOP
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "chconfigi/chconfigi.h"

namespace {

namespace cc = zyk::iface::chconfigi;

std::atomic<int> held{0};

class StallingBuilder : public cc::IBuilder {
 public:
  StallingBuilder(int answered, std::string stopFile) : left_(answered), stopFile_(std::move(stopFile)) {}
  void addNumericDomain(const std::string&, const cc::Range&) override { Call(); }
  void addSymbolicDomain(const std::string&, const cc::SymbolList&) override { Call(); }
  void addFlaggedSymbolicDomain(const std::string&, const cc::SymbolList&, bool) override { Call(); }
  void addContradiction(const std::vector<cc::Predicate>&, cc::ContradictionType, const std::string&,
                        const std::string&) override {
    Call();
  }
  void close() override { Call(); }

 private:
  void Call() {
    if (left_-- > 0) return;
    ++held;
    while (!std::filesystem::exists(stopFile_)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --held;
  }
  int left_;
  std::string stopFile_;
};

class Service : public cc::IContradictionConfiguration, public std::enable_shared_from_this<Service> {
 public:
  Service(int answered, std::string stopFile) : answered_(answered), stopFile_(std::move(stopFile)) {}
  std::shared_ptr<cc::IBuilder> openBuilder() override {
    return std::make_shared<StallingBuilder>(answered_, stopFile_);
  }
  void Start() { RegisterServer(shared_from_this()); }
  void Stop() { UnregisterServer(); }

 private:
  int answered_;
  std::string stopFile_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tool_stalling_server ANSWERED READY STOP\n";
    return 2;
  }
  try {
    auto service = std::make_shared<Service>(std::stoi(argv[1]), argv[3]);
    service->Start();
    std::ofstream(argv[2]) << "ready\n";
    while (!std::filesystem::exists(argv[3]) || held > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    service->Stop();
  } catch (const std::exception& error) {
    std::cerr << "tool_stalling_server: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
