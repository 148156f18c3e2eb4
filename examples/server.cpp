// SPDX-License-Identifier: MIT
// The smallest complete chconfigi server: its own IContradictionConfiguration and IBuilder, which
// print every call they receive. It serves until Enter is pressed (or its input ends).
//
//   IPC2_ENDPOINT_CHCONFIGI=unix:/tmp/demo.sock ./chconfigi_example_server
#include <chconfigi/chconfigi.h>
#include <ipc2/settings.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>

using namespace zyk::iface::chconfigi;

namespace {

// Builder calls arrive on the runtime's threads; one lock keeps the printed lines whole.
std::mutex printing;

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
      if (predicate.instanceOf<NumericPredicate>())
        text += "\n  " + predicate.share<NumericPredicate>().toString();
      else if (predicate.instanceOf<SymbolicPredicate>())
        text += "\n  " + predicate.share<SymbolicPredicate>().toString();
      else
        text += "\n  " + predicate.toString();
    }
    Print(text);
  }
  void close() override { Print("close"); }

 private:
  static void Print(const std::string& line) {
    std::lock_guard lock(printing);
    std::cout << line << std::endl;
  }
};

class Service : public IContradictionConfiguration, public std::enable_shared_from_this<Service> {
 public:
  std::shared_ptr<IBuilder> openBuilder() override { return std::make_shared<PrintingBuilder>(); }
  void start() { RegisterServer(shared_from_this()); }
  void stop() { UnregisterServer(); }
};

}  // namespace

int main() {
  auto service = std::make_shared<Service>();
  try {
    service->start();
  } catch (const std::exception& error) {
    std::cerr << "cannot serve: " << error.what() << std::endl;
    return 1;
  }
  std::cerr << "serving on " << zyk::proglibs::ipc2::ResolveEndpoint("CHCONFIGI") << "; press Enter to stop"
            << std::endl;
  std::string line;
  std::getline(std::cin, line);
  service->stop();
  return 0;
}
