// SPDX-License-Identifier: MIT
#include "client.h"

#include "chconfigi/brokers.h"
#include "chconfigi/ibuilder.h"
#include "chconfigi/predicate.h"

namespace chconfigi_tool {
namespace {

namespace cc = zyk::iface::chconfigi;
using HandlerRef = std::shared_ptr<std::weak_ptr<zyk::proglibs::ipc2::ConnectionHandler>>;

// The default broker, which also notes the connection the root proxy is made on. It holds the
// connection weakly so that it never keeps a connection open by itself.
class WatchingBroker final : public cc::InterfaceBroker {
 public:
  explicit WatchingBroker(HandlerRef handler) : handler_(std::move(handler)) {}

  std::shared_ptr<zyk::proglibs::ipc2::IProxy> makeContradictionConfigurationProxy(
      int32_t objectId, std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler,
      std::shared_ptr<cc::InterfaceBrokers> brokers) override {
    *handler_ = connectionHandler;
    return InterfaceBroker::makeContradictionConfigurationProxy(objectId, connectionHandler, std::move(brokers));
  }

 private:
  HandlerRef handler_;
};

cc::Range ToRange(const IntRange& range) { return cc::Range(range.lower, range.upper); }

cc::Predicate ToPredicate(const PredicateEntry& entry) {
  switch (entry.kind) {
    case PredicateKind::kNumeric: {
      std::vector<cc::Range> ranges;
      for (const IntRange& range : entry.ranges) ranges.push_back(ToRange(range));
      return cc::NumericPredicate(entry.name, std::move(ranges));
    }
    case PredicateKind::kSymbolic:
      return cc::SymbolicPredicate(entry.name, cc::SymbolList(entry.symbols));
    case PredicateKind::kPlain:
      break;
  }
  return cc::Predicate(entry.name);
}

void Call(cc::IBuilder& builder, const Operation& op) {
  switch (op.op) {
    case OpKind::kAddNumericDomain:
      builder.addNumericDomain(op.name, ToRange(op.range));
      break;
    case OpKind::kAddSymbolicDomain:
      builder.addSymbolicDomain(op.name, cc::SymbolList(op.symbols));
      break;
    case OpKind::kAddFlaggedSymbolicDomain:
      builder.addFlaggedSymbolicDomain(op.name, cc::SymbolList(op.symbols), op.flag);
      break;
    case OpKind::kAddContradiction: {
      std::vector<cc::Predicate> predicates;
      for (const PredicateEntry& entry : op.predicates) predicates.push_back(ToPredicate(entry));
      builder.addContradiction(predicates, static_cast<cc::ContradictionType>(op.type), op.firstText, op.secondText);
      break;
    }
    case OpKind::kClose:
      builder.close();
      break;
  }
}

}  // namespace

Connection::Connection() : handler_(std::make_shared<std::weak_ptr<zyk::proglibs::ipc2::ConnectionHandler>>()) {
  auto brokers = cc::MakeInterfaceBrokers();
  brokers->broker = std::make_unique<WatchingBroker>(handler_);
  service_ = cc::IContradictionConfiguration::ConnectUsingBrokers(brokers);
}

Connection::~Connection() = default;

bool Connection::IsConnected() const {
  auto handler = handler_->lock();
  return service_ != nullptr && handler != nullptr && handler->IsConnected();
}

size_t SendSession(Connection& connection, const Session& session) {
  if (!connection.IsConnected()) return 0;
  std::shared_ptr<cc::IBuilder> builder = connection.Service().openBuilder();
  if (!builder) return 0;
  size_t answered = 0;
  for (const Operation& op : Normalise(session).operations) {
    Call(*builder, op);
    // A builder call returns normally on a lost connection; a connection still up means the
    // reply came back.
    if (!connection.IsConnected()) break;
    ++answered;
  }
  return answered;
}

std::vector<std::chrono::nanoseconds> TimeRoundTrips(Connection& connection, int count) {
  std::vector<std::chrono::nanoseconds> times;
  for (int i = 0; i < count; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::shared_ptr<cc::IBuilder> builder = connection.Service().openBuilder();
    auto end = std::chrono::steady_clock::now();
    if (!builder) break;
    times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start));
  }
  return times;
}

}  // namespace chconfigi_tool
