// SPDX-License-Identifier: MIT
#include "client.h"

#include "chconfigi/connectionstatus.h"
#include "chconfigi/description.h"
#include "chconfigi/ibuilder.h"
#include "chconfigi/predicate.h"
#include "ipc2/settings.h"

namespace chconfigi_tool {

namespace cc = zyk::iface::chconfigi;
namespace ipc2 = zyk::proglibs::ipc2;

namespace {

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

// An openBuilder that gave nothing although its call got through (a reference the library could
// not decode): a call that did not get through all the same.
ipc2::CallError NoBuilder(const Connection& connection) {
  return ipc2::CallError(ipc2::CallError::Cause::NoReply, connection.PeerName(), "no builder",
                         connection.PeerName() + " gave no builder");
}

}  // namespace

void UseThrowingCalls() {
  ipc2::Settings settings = ipc2::GetSettings();
  settings.callFailures = ipc2::CallFailures::Throw;
  ipc2::SetSettings(settings);
}

Connection::Connection() : service_(cc::IContradictionConfiguration::Connect()) {}

bool Connection::IsConnected() const { return cc::ConnectionStatusOf(service_).connected; }

std::string Connection::LostReason() const { return cc::ConnectionStatusOf(service_).lostReason; }

std::string Connection::PeerName() const { return cc::ConnectionStatusOf(service_).endpoint; }

std::string Connection::ServerInterfaceVersion() const {
  return cc::ConnectionStatusOf(service_).serverInterfaceVersion;
}

size_t SendSession(Connection& connection, const Session& session, std::optional<ipc2::CallError>& failure,
                   const std::function<void(size_t answered)>& progress) {
  size_t answered = 0;
  try {
    std::shared_ptr<cc::IBuilder> builder = connection.Service().openBuilder();
    if (!builder) throw NoBuilder(connection);
    const Operation close;
    const size_t calls = CallCount(session);
    for (size_t i = 0; i < calls; ++i) {
      Call(*builder, i < session.operations.size() ? session.operations[i] : close);
      ++answered;
      if (progress) progress(answered);
    }
  } catch (const ipc2::CallError& error) {
    failure = error;
  }
  return answered;
}

std::string VersionMismatch(const std::string& serverVersion) {
  const std::string own = cc::DescribeService().interfaceVersion;
  return serverVersion == own ? "" : "the server's interface version " + serverVersion + " differs from " + own;
}

std::vector<std::chrono::nanoseconds> TimeRoundTrips(Connection& connection, int count,
                                                     std::optional<ipc2::CallError>& failure) {
  std::vector<std::chrono::nanoseconds> times;
  try {
    for (int i = 0; i < count; ++i) {
      auto start = std::chrono::steady_clock::now();
      std::shared_ptr<cc::IBuilder> builder = connection.Service().openBuilder();
      auto end = std::chrono::steady_clock::now();
      if (!builder) throw NoBuilder(connection);
      times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start));
    }
  } catch (const ipc2::CallError& error) {
    failure = error;
  }
  return times;
}

}  // namespace chconfigi_tool
