// SPDX-License-Identifier: MIT
#include "chconfigiproxy.h"

#include <limits>
#include <utility>

#include "chconfigi/marshallers.h"
#include "chconfigiprotocol.h"
#include "chconfigitrace.h"
#include "ipc2/error.h"
#include "ipc2/marshallers.h"
#include "valuelayouts.h"

namespace zyk::iface::chconfigi {

namespace ipc2 = zyk::proglibs::ipc2;

namespace {
// Given to trace::FatalReport together with __LINE__, so that a report can be traced back to its
// place in the code.
constexpr const char* kSourceFile = "chconfigiproxy";
}  // namespace

// The module id is looked up through this->connectionHandler because the parameter of the same
// name has already been moved from. The lookup also relies on the member connectionHandler being
// initialized ahead of moduleId.
ProxyState::ProxyState(int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
                       std::shared_ptr<InterfaceBrokers> brokers)
    : objectId(objectId),
      connectionHandler(std::move(connectionHandler)),
      brokers(std::move(brokers)),
      moduleId(this->connectionHandler->GetModuleId(kModuleName)) {}

// Allocates the envelope plus bodySize bytes and writes the envelope, so the caller can append its
// arguments straight away. bodySize has to cover what the caller encodes afterwards; it is 0 for a
// method without arguments.
std::shared_ptr<ipc2::ByteStream> ProxyState::NewRequest(int32_t methodId, int32_t bodySize) const {
  auto request = connectionHandler->Allocate(kRequestHeaderSize + bodySize);
  ipc2::RequestEnvelope::Write(*request, objectId, moduleId, methodId);
  return request;
}

// The request is handed over to the connection handler and must not be used afterwards. The reply
// can be empty when the connection is lost, so a caller that needs a result has to test it.
std::shared_ptr<ipc2::ByteStream> ProxyState::Call(std::shared_ptr<ipc2::ByteStream> request) const {
  return connectionHandler->Send(std::move(request), true);
}

void ProxyState::CallWithoutResult(std::shared_ptr<ipc2::ByteStream> request) const {
  // The reply carries nothing; an empty one (a lost connection) ends the call the same way.
  connectionHandler->Free(Call(std::move(request)));
}

// Gives back the references in a single request: the count itself is the argument, so three
// counted references travel as one release carrying 3. On both paths the object id leaves the
// handler's proxy table only after the attempt to send.
void ProxyState::ReleaseReferences(int32_t releaseMethodId) {
  try {
    auto request = NewRequest(releaseMethodId, ipc2::IntMarshaller::SizeOf(referenceCount));
    ipc2::IntMarshaller::Encode(request, referenceCount, connectionHandler);
    CallWithoutResult(std::move(request));
  } catch (...) {
    // A release without reply (IPC2_CALL_FAILURES=throw) still leaves the table.
    connectionHandler->RemoveProxy(objectId);
    // Passed on so that a direct caller learns of the failure; the proxies' destructors catch it.
    throw;
  }
  connectionHandler->RemoveProxy(objectId);
}

void ProxyState::SetServerInterfaceVersion(const std::string& version) {
  std::lock_guard<std::mutex> lock(versionMutex_);
  serverInterfaceVersion_ = version;
}

std::string ProxyState::ServerInterfaceVersion() const {
  std::lock_guard<std::mutex> lock(versionMutex_);
  return serverInterfaceVersion_;
}

void ProxyState::IncreaseReferenceCount() {
  std::lock_guard<std::mutex> lock(referenceCountMutex);
  ++referenceCount;
}

// --- BuilderProxy ---

BuilderProxy::BuilderProxy(int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
                           std::shared_ptr<InterfaceBrokers> brokers)
    : state_(objectId, std::move(connectionHandler), std::move(brokers)) {}

BuilderProxy::~BuilderProxy() {
  // A destructor must not throw, and a release that cannot reach the server has nothing to undo.
  try {
    // Inside the destructor this call runs BuilderProxy's own version, and state_ is still alive
    // because members are destroyed after the body.
    ReleaseReferences();
  } catch (...) {
  }
}

void BuilderProxy::addNumericDomain(const std::string& name, const Range& range) {
  const auto& handler = state_.connectionHandler;
  // The size is the sum over the same values that are encoded below, in the same order: name, then
  // range. An argument added to one place must be added to the other.
  auto request = state_.NewRequest(METHOD_ADD_NUMERIC_DOMAIN,
                                   ipc2::StringMarshaller::SizeOf(name) + RangeMarshaller::SizeOf(range));
  ipc2::StringMarshaller::Encode(request, name, handler);
  RangeMarshaller::Encode(request, range, handler, state_.brokers);
  state_.CallWithoutResult(std::move(request));
}

void BuilderProxy::addSymbolicDomain(const std::string& name, const SymbolList& symbols) {
  const auto& handler = state_.connectionHandler;
  auto request = state_.NewRequest(METHOD_ADD_SYMBOLIC_DOMAIN,
                                   ipc2::StringMarshaller::SizeOf(name) + SymbolListMarshaller::SizeOf(symbols));
  ipc2::StringMarshaller::Encode(request, name, handler);
  SymbolListMarshaller::Encode(request, symbols, handler, state_.brokers);
  state_.CallWithoutResult(std::move(request));
}

void BuilderProxy::addFlaggedSymbolicDomain(const std::string& name, const SymbolList& symbols, bool flag) {
  const auto& handler = state_.connectionHandler;
  auto request = state_.NewRequest(METHOD_ADD_FLAGGED_SYMBOLIC_DOMAIN, ipc2::StringMarshaller::SizeOf(name) +
                                                                           SymbolListMarshaller::SizeOf(symbols) +
                                                                           ipc2::BoolMarshaller::SizeOf(flag));
  ipc2::StringMarshaller::Encode(request, name, handler);
  SymbolListMarshaller::Encode(request, symbols, handler, state_.brokers);
  ipc2::BoolMarshaller::Encode(request, flag, handler);
  state_.CallWithoutResult(std::move(request));
}

// Sends the predicate list, then the type and the two texts. The list is written either into a
// request of estimated size or into one of exact size; the bytes sent have the same layout in both
// cases, and a long list updates the hint for the next call.
void BuilderProxy::addContradiction(const std::vector<Predicate>& predicates, ContradictionType type,
                                    const std::string& firstText, const std::string& secondText) {
  const auto& handler = state_.connectionHandler;
  const int64_t tailSize = ContradictionTypeMarshaller::SizeOf(type) + ipc2::StringMarshaller::SizeOf(firstText) +
                           ipc2::StringMarshaller::SizeOf(secondText);
  // Shared by both ways of building the request, so the order after the list cannot differ between
  // them.
  const auto encodeTail = [&](const std::shared_ptr<ipc2::ByteStream>& request) {
    ContradictionTypeMarshaller::Encode(request, type, handler);
    ipc2::StringMarshaller::Encode(request, firstText, handler);
    ipc2::StringMarshaller::Encode(request, secondText, handler);
  };
  // Sizing a long list walks all its objects once more before encoding walks them, a chain of cache
  // misses as long as the encoding itself. So a long list first goes into a request sized from the
  // bytes per predicate of the last long list, with an eighth more; only a list that does not fit
  // there is sized exactly and encoded again.
  std::shared_ptr<ipc2::ByteStream> request;
  const auto count = static_cast<int64_t>(predicates.size());
  // Relaxed order is enough because no other data depends on the hint. An outdated value costs
  // spare room or a second encoding, not a wrong request.
  const int64_t hint = predicateBytesHint_.load(std::memory_order_relaxed);
  // The division bounds hint * count before it is used: with 1000 predicates the hint may be at
  // most 1073741. The first long list finds no positive hint unless one was set before, and is
  // then sized exactly.
  if (count >= kSizeHintedList && hint > 0 && hint <= std::numeric_limits<int32_t>::max() / 2 / count) {
    // With a hint of 40 and 1000 predicates this gives 40000 bytes plus 5000 spare, plus the
    // list's count and the tail.
    const int64_t estimate = detail::kCountSize + hint * count + hint * count / 8 + tailSize;
    if (estimate <= kLargestSizeHintedRequest) {
      request = state_.NewRequest(METHOD_ADD_CONTRADICTION, static_cast<int32_t>(estimate));
      // The list may fit and still leave too little room for the tail, so the remaining capacity
      // is checked before anything of the tail is written.
      if (detail::TryWritePredicateList(request, predicates, handler) &&
          static_cast<int64_t>(request->Capacity()) - request->Size() >= tailSize) {
        encodeTail(request);
      } else {
        // The partly written request goes back to the handler, and the null pointer leads into the
        // exact path below.
        handler->Free(std::move(request));
        request = nullptr;
      }
    }
  }
  if (!request) {
    request = state_.NewRequest(METHOD_ADD_CONTRADICTION,
                                PredicateListMarshaller::SizeOf(predicates) + static_cast<int32_t>(tailSize));
    PredicateListMarshaller::Encode(request, predicates, handler, state_.brokers);
    encodeTail(request);
  }
  if (count >= kSizeHintedList) {
    // Size() counts the bytes written, not the capacity, so the spare room does not inflate the
    // hint. It must be read before the request is moved into the call.
    const int64_t listBytes = request->Size() - kRequestHeaderSize - tailSize - detail::kCountSize;
    // Rounds up: 40001 bytes for 1000 predicates are stored as 41, since 40 would fall short.
    predicateBytesHint_.store((listBytes + count - 1) / count, std::memory_order_relaxed);
  }
  state_.CallWithoutResult(std::move(request));
}

void BuilderProxy::close() { state_.CallWithoutResult(state_.NewRequest(METHOD_CLOSE, 0)); }

std::shared_ptr<ipc2::ConnectionHandler> BuilderProxy::GetConnectionHandler() { return state_.connectionHandler; }

void BuilderProxy::ReleaseReferences() { state_.ReleaseReferences(METHOD_BUILDER_RELEASE); }

int32_t BuilderProxy::GetObjectId() { return state_.objectId; }

void BuilderProxy::IncreaseReferenceCount() { state_.IncreaseReferenceCount(); }

// --- ContradictionConfigurationProxy ---

ContradictionConfigurationProxy::ContradictionConfigurationProxy(
    int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
    std::shared_ptr<InterfaceBrokers> brokers)
    : state_(objectId, std::move(connectionHandler), std::move(brokers)) {}

ContradictionConfigurationProxy::~ContradictionConfigurationProxy() {
  // As in BuilderProxy: nothing may escape a destructor.
  try {
    ReleaseReferences();
  } catch (...) {
  }
}

// Unlike the builder's calls, this one needs its reply, so an empty one is reported as fatal.
// Should the report return, the caller receives a null builder.
std::shared_ptr<IBuilder> ContradictionConfigurationProxy::openBuilder() {
  auto reply = state_.Call(state_.NewRequest(METHOD_OPEN_BUILDER, 0));
  std::shared_ptr<IBuilder> builder;
  if (!reply) {
    trace::FatalReport(kSourceFile, __LINE__, "zyk::iface::chconfigi::ContradictionConfigurationProxy::openBuilder",
                       "The connection was lost unexpectedly during method call but "
                       "'ContradictionConfiguration.openBuilder' has a return value or out params!");
  } else {
    builder = BuilderMarshaller::Decode(reply, state_.connectionHandler, state_.brokers);
    // Decode yields the interface, and only a BuilderProxy has a state to take the server's
    // version, which the new builder inherits from this proxy.
    if (auto* proxy = dynamic_cast<BuilderProxy*>(builder.get())) {
      proxy->State().SetServerInterfaceVersion(state_.ServerInterfaceVersion());
    }
  }
  // Freed only after decoding, which reads from the reply.
  state_.connectionHandler->Free(std::move(reply));
  return builder;
}

std::shared_ptr<ipc2::ConnectionHandler> ContradictionConfigurationProxy::GetConnectionHandler() {
  return state_.connectionHandler;
}

void ContradictionConfigurationProxy::ReleaseReferences() {
  state_.ReleaseReferences(METHOD_CONTRADICTIONCONFIGURATION_RELEASE);
}

int32_t ContradictionConfigurationProxy::GetObjectId() { return state_.objectId; }

void ContradictionConfigurationProxy::IncreaseReferenceCount() { state_.IncreaseReferenceCount(); }

}  // namespace zyk::iface::chconfigi
