// SPDX-License-Identifier: MIT
// A complete chconfigi server: its own IContradictionConfiguration and IBuilder, which print every
// call they receive. It serves until SIGINT (Ctrl-C) or SIGTERM, then unregisters, which removes
// its socket.
//
//   IPC2_ENDPOINT_CHCONFIGI=unix:/tmp/demo.sock ./chconfigi_example_server
#include <chconfigi/chconfigi.h>
#include <ipc2/settings.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace zyk::iface::chconfigi;

namespace {

// Builder calls arrive on the runtime's threads; one lock keeps the printed lines whole.
std::mutex printing;

void Print(const std::string& line) {
  std::lock_guard lock(printing);
  std::cout << line << std::endl;
}

class PrintingBuilder : public IBuilder {
 public:
  void addNumericDomain(const std::string& name, const Range& range) override {
    Print("addNumericDomain " + name + " " + range.toString());
  }
  void addSymbolicDomain(const std::string& name, const SymbolList& symbols) override {
    Print("addSymbolicDomain " + name + " " + ToString(symbols));
  }
  void addFlaggedSymbolicDomain(const std::string& name, const SymbolList& symbols, bool flag) override {
    Print("addFlaggedSymbolicDomain " + name + " " + ToString(symbols) + " flag=" + ToString(flag));
  }
  void addContradiction(const std::vector<Predicate>& predicates, ContradictionType type, const std::string& firstText,
                        const std::string& secondText) override {
    std::string text = "addContradiction " + ToString(type) + " \"" + firstText + "\" \"" + secondText + "\"";
    // A list prints each predicate's base text only; the typed views show the included values.
    for (const Predicate& predicate : predicates) {
      if (predicate.instanceOf<NumericPredicate>()) {
        text += "\n  " + predicate.share<NumericPredicate>().toString();
      } else if (predicate.instanceOf<SymbolicPredicate>()) {
        text += "\n  " + predicate.share<SymbolicPredicate>().toString();
      } else {
        text += "\n  " + predicate.toString();
      }
    }
    Print(text);
  }
  void close() override { Print("close"); }
};

class Service : public IContradictionConfiguration, public std::enable_shared_from_this<Service> {
 public:
  std::shared_ptr<IBuilder> openBuilder() override { return std::make_shared<PrintingBuilder>(); }
  void start() { RegisterServer(shared_from_this()); }  // throws if a live server has the endpoint
  void stop() { UnregisterServer(); }
};

// Set by the signal handler, read by main: a lock-free atomic is safe to write from a handler.
std::atomic<bool> stopRequested{false};

extern "C" void RequestStop(int) { stopRequested = true; }

}  // namespace

int main() {
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
  auto service = std::make_shared<Service>();
  try {
    service->start();
  } catch (const zyk::proglibs::ipc2::Error& error) {
    std::cerr << "cannot serve: " << error.what() << std::endl;
    return 1;
  }
  std::cerr << "serving on " << zyk::proglibs::ipc2::ResolveEndpoint("CHCONFIGI") << "; Ctrl-C stops" << std::endl;
  // The runtime serves on its own threads; this one only waits for the signal.
  while (!stopRequested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  service->stop();
  std::cerr << "stopped" << std::endl;
  return 0;
}
