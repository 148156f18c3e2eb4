// SPDX-License-Identifier: MIT
// Feeds peer bytes to every value decoder and to a builder stub. Decoders must either yield a value
// or throw the runtime's StreamError; nothing may crash, leak or allocate beyond the input's size.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "chconfigi/chconfigi.h"
#include "ipc2/connectionhandler.h"
#include "ipc2/error.h"
#include "trace/trace.h"

namespace {

namespace cc = zyk::iface::chconfigi;
namespace ipc2 = zyk::proglibs::ipc2;

// The builder the stub calls; it only looks at what it gets.
class SinkBuilder : public cc::IBuilder {
 public:
  void addNumericDomain(const std::string& name, const cc::Range& range) override {
    seen += name.size() + static_cast<size_t>(range.getLowerBound() & 1);
  }
  void addSymbolicDomain(const std::string& name, const cc::SymbolList& symbols) override {
    seen += name.size() + symbols.size();
  }
  void addFlaggedSymbolicDomain(const std::string& name, const cc::SymbolList& symbols, bool flag) override {
    seen += name.size() + symbols.size() + flag;
  }
  void addContradiction(const std::vector<cc::Predicate>& predicates, cc::ContradictionType, const std::string& a,
                        const std::string& b) override {
    seen += predicates.size() + a.size() + b.size();
  }
  void close() override { ++seen; }
  size_t seen = 0;
};

void Decode(uint8_t selector, std::shared_ptr<ipc2::ByteStream> stream,
            const std::shared_ptr<ipc2::ConnectionHandler>& server,
            const std::shared_ptr<cc::InterfaceBrokers>& brokers) {
  switch (selector % 8) {
    case 0:
      cc::ContradictionTypeMarshaller::Decode(stream, server);
      break;
    case 1:
      cc::RangeListMarshaller::Decode(stream, server, brokers);
      break;
    case 2:
      cc::SymbolListMarshaller::Decode(stream, server, brokers);
      break;
    case 3:
      cc::NumericPredicateMarshaller::Decode(stream, server, brokers);
      break;
    case 4:
      cc::SymbolicPredicateMarshaller::Decode(stream, server, brokers);
      break;
    case 5:
      cc::PredicateListMarshaller::Decode(stream, server, brokers);
      break;
    default: {
      // A request as the runtime hands it to the stub of a builder.
      auto builder = std::make_shared<SinkBuilder>();
      auto stub = brokers->broker->makeBuilderStub(builder.get(), 1, server, brokers, builder);
      stub->Receive(stream, server);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto server = std::make_shared<ipc2::ConnectionHandler>(true, std::vector<std::string>{"chconfigi"});
  static auto brokers = cc::MakeInterfaceBrokers();
  static bool quiet = [] {
    trace_set_sink([](const trace_record*, void*) {}, nullptr);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  auto stream = std::make_shared<ipc2::ByteStream>(data + 1, static_cast<int32_t>(size - 1));
  try {
    Decode(data[0], stream, server, brokers);
  } catch (const ipc2::StreamError&) {
  }
  return 0;
}
