// SPDX-License-Identifier: MIT
#include "client.h"

#include <atomic>
#include <chrono>

#include "chconfigi/brokers.h"
#include "chconfigi/ibuilder.h"
#include "chconfigi/predicate.h"
#include "ipc2/connectionhandler.h"
#include "ipc2/settings.h"

namespace chconfigi_tool {

namespace cc = zyk::iface::chconfigi;
namespace ipc2 = zyk::proglibs::ipc2;

// A connection that passes everything on to the runtime's and counts the calls that waited for a
// reply and got none. The proxies of the tool's connection hold this one instead of the runtime's.
class WatchedConnection final : public ipc2::ConnectionHandler {
 public:
  // The connection passed in must not be null: the forwarding methods below use it without a
  // check.
  explicit WatchedConnection(std::shared_ptr<ipc2::ConnectionHandler> inner) : inner_(std::move(inner)) {}

  // A running total that is not reset. Callers read it before a call and compare afterwards, as
  // SendSession and TimeRoundTrips do.
  size_t Unanswered() const { return unanswered_; }
  const std::shared_ptr<ipc2::ConnectionHandler>& Inner() const { return inner_; }

  std::shared_ptr<ipc2::ByteStream> Allocate(int32_t size) override { return inner_->Allocate(size); }
  std::shared_ptr<ipc2::ByteStream> Send(std::shared_ptr<ipc2::ByteStream> request, bool waitForReply) override {
    // Read before the call is passed on, because afterwards a connection lost by this call looks
    // the same as one that was lost earlier.
    const bool wasConnected = inner_->IsConnected();
    const auto start = std::chrono::steady_clock::now();
    auto reply = inner_->Send(std::move(request), waitForReply);
    // A call sent with waitForReply false expects no reply, so an empty result does not count for
    // it.
    if (waitForReply && !reply) {
      // Calls on a connection already lost (a proxy's release after a timeout) keep the reason.
      if (wasConnected) {
        // A call that waited its whole timeout timed out, whatever else happened meanwhile. The
        // runtime's wait may end a millisecond before its deadline (it waits whole milliseconds).
        const int64_t timeout = ipc2::GetSettings().callTimeoutMs;
        // The slack is added to the time waited, with integer division: a timeout of 200 ms gets 2
        // + 2 = 4 ms, so a wait of 196 ms or more counts as timed out. A timeout of 50 ms gets 2
        // ms.
        const auto waited = std::chrono::steady_clock::now() - start + std::chrono::milliseconds(2 + timeout / 100);
        const bool timedOut = timeout > 0 && waited >= std::chrono::milliseconds(timeout);
        // The timeout is tested first because it closes the connection too and would otherwise be
        // taken for a loss. A quick empty reply on a connection that is still up leaves kRefused.
        lastNoReply_ = timedOut ? NoReply::kTimedOut : !inner_->IsConnected() ? NoReply::kLost : NoReply::kRefused;
      }
      // Raised after the reason is stored, so a thread that sees the new count also sees a reason
      // at least as recent. Calls on a connection that was already lost are counted here as well,
      // though they leave the reason alone.
      ++unanswered_;
    }
    return reply;
  }
  // Stays at the last reason even when later calls are answered, so it means something only
  // together with a rise of Unanswered().
  NoReply LastNoReply() const { return lastNoReply_; }
  void Free(std::shared_ptr<ipc2::ByteStream> stream) override { inner_->Free(std::move(stream)); }
  uint8_t GetModuleId(const std::string& moduleName) override { return inner_->GetModuleId(moduleName); }
  bool IsServer() override { return inner_->IsServer(); }
  std::shared_ptr<ipc2::IStub> GetStub(int32_t objectId) override { return inner_->GetStub(objectId); }
  std::shared_ptr<ipc2::IStub> GetOrCreateStub(void* objectAddress, const std::string& interfaceName,
                                               ipc2::StubFactory factory) override {
    return inner_->GetOrCreateStub(objectAddress, interfaceName, std::move(factory));
  }
  std::shared_ptr<ipc2::IProxy> GetOrCreateProxy(int32_t objectId, ipc2::ProxyFactory factory) override {
    // The runtime hands its own connection to the factory; proxies made here get this one.
    std::weak_ptr<ConnectionHandler> self = weak_from_this();
    // The factory holds this object weakly, so a factory that is kept somewhere does not keep the
    // connection alive.
    return inner_->GetOrCreateProxy(
        objectId, [factory = std::move(factory), self](int32_t id, std::shared_ptr<ConnectionHandler> connection) {
          auto watched = self.lock();
          // Once this object is gone the proxy is made on the runtime's connection, and its calls
          // are then not counted.
          return factory(id, watched ? watched : std::move(connection));
        });
  }
  void RemoveProxy(int32_t objectId) override { inner_->RemoveProxy(objectId); }
  void DecreaseStubReferenceCount(std::shared_ptr<ipc2::IStub> stub, int32_t count,
                                  const std::string& interfaceName) override {
    inner_->DecreaseStubReferenceCount(std::move(stub), count, interfaceName);
  }
  std::string PeerName() const override { return inner_->PeerName(); }
  bool IsConnected() const override { return inner_->IsConnected(); }
  void Close() override { inner_->Close(); }

 private:
  std::shared_ptr<ipc2::ConnectionHandler> inner_;
  std::atomic<size_t> unanswered_{0};
  std::atomic<NoReply> lastNoReply_{NoReply::kNone};
};

namespace {

using WatchedRef = std::shared_ptr<std::shared_ptr<WatchedConnection>>;

// The default broker, except that the root proxy is made on a WatchedConnection around the
// runtime's connection (every later proxy comes through that one).
class WatchingBroker final : public cc::InterfaceBroker {
 public:
  // The cell is shared with the Connection that made this broker: what is stored in it here is
  // what Connection reads for its state and counts.
  explicit WatchingBroker(WatchedRef watched) : watched_(std::move(watched)) {}

  std::shared_ptr<ipc2::IProxy> makeContradictionConfigurationProxy(
      int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
      std::shared_ptr<cc::InterfaceBrokers> brokers) override {
    // The same runtime connection keeps its wrapper, and with it the counts so far. A different
    // one gets a new wrapper whose count starts at 0.
    if (!*watched_ || (*watched_)->Inner() != connectionHandler) {
      // A handler that is already watched is not wrapped again, since one missing reply would then
      // be counted by two wrappers.
      if (!std::dynamic_pointer_cast<WatchedConnection>(connectionHandler)) {
        *watched_ = std::make_shared<WatchedConnection>(connectionHandler);
      }
    }
    // The qualified name calls the base class; an unqualified call would come back to this
    // override.
    return InterfaceBroker::makeContradictionConfigurationProxy(objectId, *watched_, std::move(brokers));
  }

 private:
  WatchedRef watched_;
};

cc::Range ToRange(const IntRange& range) { return cc::Range(range.lower, range.upper); }

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// later. A kind without a case of its own ends as a predicate with just a name.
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

// Returns nothing because the builder calls give no sign of a missing reply; SendSession asks the
// connection after each one.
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
      // The type is cast by its number without a check, so the values in a session must follow the
      // numbering of ContradictionType.
      builder.addContradiction(predicates, static_cast<cc::ContradictionType>(op.type), op.firstText, op.secondText);
      break;
    }
    case OpKind::kClose:
      builder.close();
      break;
  }
}

}  // namespace

// The cell is made before the broker that fills it, and the broker is put in place before
// connecting, because the root proxy is made while connecting. With the default broker the cell
// would stay empty and nothing would be counted.
Connection::Connection() : watched_(std::make_shared<std::shared_ptr<WatchedConnection>>()) {
  auto brokers = cc::MakeInterfaceBrokers();
  brokers->broker = std::make_unique<WatchingBroker>(watched_);
  service_ = cc::IContradictionConfiguration::ConnectUsingBrokers(brokers);
}

Connection::~Connection() = default;

// The cell is empty until the root proxy is made, hence the test before it is used; the three
// accessors below do the same.
bool Connection::IsConnected() const { return service_ != nullptr && *watched_ && (*watched_)->IsConnected(); }

size_t Connection::Unanswered() const { return *watched_ ? (*watched_)->Unanswered() : 0; }

NoReply Connection::LastNoReply() const { return *watched_ ? (*watched_)->LastNoReply() : NoReply::kNone; }

std::string NoReplyText(NoReply reason) {
  switch (reason) {
    case NoReply::kLost:
      return "the connection was lost";
    case NoReply::kTimedOut:
      // Reads the setting when the text is made, so changing the timeout between the call and the
      // message would change the number shown.
      return "no reply within " + std::to_string(ipc2::GetSettings().callTimeoutMs) + " ms";
    case NoReply::kNone:
    case NoReply::kRefused:
      break;
  }
  return "no reply";
}

std::string Connection::PeerName() const { return *watched_ ? (*watched_)->PeerName() : "unconnected"; }

size_t SendSession(Connection& connection, const Session& session,
                   const std::function<void(size_t answered)>& progress) {
  if (!connection.IsConnected()) return 0;
  // Counts are compared with this value and not with 0, since one connection serves several
  // sessions and may have missed replies before.
  const size_t unanswered = connection.Unanswered();
  std::shared_ptr<cc::IBuilder> builder = connection.Service().openBuilder();
  // Opening the builder is not one of the session's calls, so its failure gives 0 answered and its
  // success adds nothing.
  if (!builder || connection.Unanswered() != unanswered) return 0;
  size_t answered = 0;
  const Operation close;
  const size_t calls = CallCount(session);
  for (size_t i = 0; i < calls; ++i) {
    // The index can pass the operations in the file: with three operations and a CallCount of 4, i
    // = 3 takes the extra operation.
    Call(*builder, i < session.operations.size() ? session.operations[i] : close);
    // A builder call returns normally whatever happened; only the connection knows.
    if (connection.Unanswered() != unanswered) break;
    ++answered;
    // Runs on the sending thread between two calls, so a slow callback slows the sending.
    if (progress) progress(answered);
  }
  // The builder is let go after this value is fixed, so a release that gets no reply does not
  // change the result.
  return answered;
}

// For "... (1.0.1 != 1.0.0)" the text between the bracket and " != " is returned, here 1.0.1. The
// first report that can be read this way wins.
std::string ServerVersion(const std::vector<std::string>& reports, const std::string& own) {
  const std::string marker = "Server version differs from client version (";
  for (const std::string& report : reports) {
    const size_t start = report.find(marker);
    if (start == std::string::npos) continue;
    const size_t from = start + marker.size();
    const size_t end = report.rfind(" != ");
    // The second test keeps a separator that stands before the marker from giving a negative
    // length, which would wrap to a huge one.
    if (end != std::string::npos && end >= from) return report.substr(from, end - from);
  }
  return own;
}

// A result shorter than `count` is the sign of failure. A count of 0 or less gives an empty list.
std::vector<std::chrono::nanoseconds> TimeRoundTrips(Connection& connection, int count) {
  std::vector<std::chrono::nanoseconds> times;
  for (int i = 0; i < count; ++i) {
    const size_t unanswered = connection.Unanswered();
    auto start = std::chrono::steady_clock::now();
    std::shared_ptr<cc::IBuilder> builder = connection.Service().openBuilder();
    // Taken while the builder is still held, so its release at the end of the loop body is not
    // part of the time measured.
    auto end = std::chrono::steady_clock::now();
    if (!builder || connection.Unanswered() != unanswered) break;
    times.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start));
  }
  return times;
}

}  // namespace chconfigi_tool
