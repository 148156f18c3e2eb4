// SPDX-License-Identifier: MIT
#include "chconfigistub.h"

#include <memory>
#include <string>
#include <utility>

#include "chconfigi/marshallers.h"
#include "chconfigiprotocol.h"
#include "chconfigitrace.h"
#include "ipc2/marshallers.h"
#include "predicatelistreuse.h"

namespace zyk::iface::chconfigi {

namespace ipc2 = zyk::proglibs::ipc2;

const std::string kStubInterfaceVersion = kInterfaceVersion;

namespace {

constexpr const char* kSourceFile = "chconfigistub";

// The method id of the envelope's rest; requests are dispatched whatever the module id holds.
int32_t ReadMethodId(const std::shared_ptr<ipc2::ByteStream>& request) {
  // Reading the method id also moves the request on to its arguments, so this runs once per
  // request and before any argument decoder.
  return ipc2::RequestEnvelope::ReadMethod(*request).methodId;
}

// The client's reason for a request to a method the interface does not have.
std::string UnsupportedMethod(const char* interfaceName, int32_t methodId) {
  return std::string("unsupported method ") + std::to_string(methodId) + " of " + interfaceName;
}

// Destroying a long decoded list would hold the reply back: the runtime drops it once the reply is
// written, on the same thread and before the next request of the connection.
template <typename List>
void DropAfterReply(const std::shared_ptr<ipc2::ConnectionHandler>& connectionHandler, List list) {
  // An empty list holds no elements worth deferring, so it dies here. Otherwise the elements move
  // into a shared object without being copied, which is why callers pass the list with std::move
  // and must not use it afterwards.
  if (!list.empty()) {
    connectionHandler->DropAfterReply(std::make_shared<List>(std::move(list)));
  }
}

}  // namespace

// --- StubState ---

StubState::StubState(void* implementationAddress, int32_t objectId,
                     std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
                     std::shared_ptr<InterfaceBrokers> brokers)
    : implementationAddress(implementationAddress),
      objectId(objectId),
      connectionHandler(std::move(connectionHandler)),
      brokers(std::move(brokers)),
      moduleId(this->connectionHandler->GetModuleId(kModuleName)) {}

// The count starts at 1, so a new stub already stands for its first reference and this is needed
// only from the second one on.
void StubState::IncreaseReferenceCount() { ++referenceCount; }

int32_t StubState::DecreaseReferenceCount(int32_t n, const char* function) {
  // Wrapping arithmetic: a hostile count must not overflow a signed integer.
  referenceCount = static_cast<int32_t>(static_cast<uint32_t>(referenceCount) - static_cast<uint32_t>(n));
  // Zero is the normal end and is not reported: a count of 3 less 3 gives 0, while 3 less 5 gives
  // -2 and a report. With a count of 1 and n at the lowest int32, the subtraction wraps to
  // -2147483647 and is reported too.
  if (referenceCount < 0) {
    trace::FatalReport(kSourceFile, __LINE__, function, "Negative reference count");
  }
  // The report does not stop the call: the caller receives the negative count as it stands.
  return referenceCount;
}

// The stub is passed as an owning pointer because this state is a member of it: the pointer keeps
// both alive until the connection has taken it over.
void StubState::ReleaseReferences(std::shared_ptr<ipc2::IStub> stub, int32_t count,
                                  const std::string& interfaceName) const {
  connectionHandler->DecreaseStubReferenceCount(std::move(stub), count, interfaceName);
}

std::shared_ptr<ipc2::ByteStream> StubState::AnswerRelease(
    std::shared_ptr<ipc2::IStub> stub, std::shared_ptr<ipc2::ByteStream> request,
    const std::shared_ptr<ipc2::ConnectionHandler>& requestConnection, const std::string& interfaceName) const {
  const int32_t count = ipc2::IntMarshaller::Decode(request, requestConnection);
  // These may be the last references, and the stub that holds this state may go with them. The
  // steps after this line therefore use only the parameters and no member.
  ReleaseReferences(std::move(stub), count, interfaceName);
  // A reply of 0 bytes is still a reply and ends the client's wait normally. It differs from the
  // null pointer that Receive returns together with a no-reply reason.
  auto reply = requestConnection->Allocate(0);
  requestConnection->Free(std::move(request));
  return reply;
}

// --- BuilderStub ---

BuilderStub::BuilderStub(void* implementationAddress, int32_t objectId,
                         std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
                         std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IBuilder> implementation)
    : state_(implementationAddress, objectId, std::move(connectionHandler), std::move(brokers)),
      implementation_(std::move(implementation)) {}

BuilderStub::~BuilderStub() = default;

int32_t BuilderStub::GetObjectId() { return state_.objectId; }

void* BuilderStub::GetImplementationAddress() { return state_.implementationAddress; }

std::shared_ptr<ipc2::ByteStream> BuilderStub::Receive(std::shared_ptr<ipc2::ByteStream> request,
                                                       std::shared_ptr<ipc2::ConnectionHandler> connectionHandler) {
  const int32_t methodId = ReadMethodId(request);
  // Ids outside the builder's range stop here, before any argument is decoded. The switch below
  // relies on this check: its default branch treats whatever id is left as METHOD_CLOSE, so a
  // method added to the range needs a case of its own.
  if (methodId < METHOD_BUILDER_RELEASE || methodId > METHOD_CLOSE) {
    trace::FatalReport(kSourceFile, __LINE__, "zyk::iface::chconfigi::BuilderStub::Receive", "Unsupported method");
    connectionHandler->SetNoReplyReason(UnsupportedMethod("Builder", methodId));
    return nullptr;
  }
  // Release is answered ahead of the check for an implementation, because a stub without one still
  // has references to count down.
  if (methodId == METHOD_BUILDER_RELEASE) {
    return state_.AnswerRelease(shared_from_this(), std::move(request), connectionHandler, "Builder");
  }
  if (!implementation_) {
    connectionHandler->Free(std::move(request));
    connectionHandler->SetNoReplyReason("the builder is empty: the server's openBuilder returned none");
    return nullptr;
  }
  // Each operation: decode, give the request back, call, then allocate the (empty) reply; a decoded
  // list goes to the runtime to drop after the reply.
  switch (methodId) {
    case METHOD_ADD_NUMERIC_DOMAIN: {
      const std::string name = ipc2::StringMarshaller::Decode(request, connectionHandler);
      const Range range = RangeMarshaller::Decode(request, connectionHandler, state_.brokers);
      // The request goes back only after the last decoder has read from it; the call below works
      // on the decoded values alone.
      connectionHandler->Free(std::move(request));
      implementation_->addNumericDomain(name, range);
      break;
    }
    case METHOD_ADD_SYMBOLIC_DOMAIN: {
      const std::string name = ipc2::StringMarshaller::Decode(request, connectionHandler);
      // Not const, unlike the name, because the list is moved out once the implementation has
      // returned.
      SymbolList symbols = SymbolListMarshaller::Decode(request, connectionHandler, state_.brokers);
      connectionHandler->Free(std::move(request));
      implementation_->addSymbolicDomain(name, symbols);
      // This has to follow the call, which still reads the list by reference.
      DropAfterReply(connectionHandler, std::move(symbols));
      break;
    }
    case METHOD_ADD_FLAGGED_SYMBOLIC_DOMAIN: {
      const std::string name = ipc2::StringMarshaller::Decode(request, connectionHandler);
      SymbolList symbols = SymbolListMarshaller::Decode(request, connectionHandler, state_.brokers);
      // The flag comes after the list in the request, so it can be read only once the whole list
      // has been decoded.
      const bool flag = ipc2::BoolMarshaller::Decode(request, connectionHandler);
      connectionHandler->Free(std::move(request));
      implementation_->addFlaggedSymbolicDomain(name, symbols, flag);
      DropAfterReply(connectionHandler, std::move(symbols));
      break;
    }
    case METHOD_ADD_CONTRADICTION: {
      // Decoded into the objects of this builder's last list, which is kept again afterwards.
      std::vector<Predicate> predicates = sparePredicates_.Take();
      detail::DecodePredicateListInto(request, predicates, connectionHandler);
      const ContradictionType type = ContradictionTypeMarshaller::Decode(request, connectionHandler);
      const std::string firstText = ipc2::StringMarshaller::Decode(request, connectionHandler);
      const std::string secondText = ipc2::StringMarshaller::Decode(request, connectionHandler);
      // Taken before the request is moved away in the next step; Keep needs the figure further
      // down.
      const int64_t decodedBytes = request->Decoded();
      connectionHandler->Free(std::move(request));
      implementation_->addContradiction(predicates, type, firstText, secondText);
      // When Keep declines the list, it is still held here and takes the same way out as the
      // symbol lists: destroyed after the reply.
      if (!sparePredicates_.Keep(predicates, decodedBytes)) {
        DropAfterReply(connectionHandler, std::move(predicates));
      }
      break;
    }
    default:  // METHOD_CLOSE
      connectionHandler->Free(std::move(request));
      implementation_->close();
      break;
  }
  // Reached only when the implementation has returned, so the empty reply tells the waiting client
  // that the operation is complete.
  return connectionHandler->Allocate(0);
}

void BuilderStub::IncreaseReferenceCount() { state_.IncreaseReferenceCount(); }

int32_t BuilderStub::DecreaseReferenceCount(int32_t n) {
  return state_.DecreaseReferenceCount(n, "zyk::iface::chconfigi::BuilderStub::DecreaseReferenceCount");
}

// True even for a stub whose implementation is empty; that case is dealt with in Receive.
bool BuilderStub::IsValid() { return true; }

// The result is empty when the stub was made without an implementation.
std::shared_ptr<IBuilder> BuilderStub::GetInstance() { return implementation_; }

// shared_from_this needs the stub to be owned by a shared_ptr already, and throws
// std::bad_weak_ptr otherwise.
void BuilderStub::ReleaseReferences(int32_t count) { state_.ReleaseReferences(shared_from_this(), count, "Builder"); }

// --- ContradictionConfigurationStub ---

ContradictionConfigurationStub::ContradictionConfigurationStub(
    void* implementationAddress, int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IContradictionConfiguration> implementation)
    : state_(implementationAddress, objectId, std::move(connectionHandler), std::move(brokers)),
      implementation_(std::move(implementation)) {}

ContradictionConfigurationStub::~ContradictionConfigurationStub() = default;

int32_t ContradictionConfigurationStub::GetObjectId() { return state_.objectId; }

void* ContradictionConfigurationStub::GetImplementationAddress() { return state_.implementationAddress; }

// Here the check for an implementation sits inside the two cases that use one, so a release passes
// without it, and the default branch catches unknown ids in place of a range check.
std::shared_ptr<ipc2::ByteStream> ContradictionConfigurationStub::Receive(
    std::shared_ptr<ipc2::ByteStream> request, std::shared_ptr<ipc2::ConnectionHandler> connectionHandler) {
  const int32_t methodId = ReadMethodId(request);
  switch (methodId) {
    case METHOD_ROOT: {
      if (!implementation_) {
        connectionHandler->Free(std::move(request));
        connectionHandler->SetNoReplyReason("the server registered no implementation");
        return nullptr;
      }
      // The reply is allocated once for both values, so this sum has to cover exactly what the two
      // Encode calls below write. A value added to the reply must be added here as well.
      auto reply = connectionHandler->Allocate(ContradictionConfigurationMarshaller::SizeOf(implementation_) +
                                               ipc2::StringMarshaller::SizeOf(kStubInterfaceVersion));
      connectionHandler->Free(std::move(request));
      // The root object goes first and the version second, the order in which the service
      // description lists the results.
      ContradictionConfigurationMarshaller::Encode(reply, implementation_, connectionHandler, state_.brokers);
      ipc2::StringMarshaller::Encode(reply, kStubInterfaceVersion, connectionHandler);
      return reply;
    }
    case METHOD_CONTRADICTIONCONFIGURATION_RELEASE:
      return state_.AnswerRelease(shared_from_this(), std::move(request), connectionHandler,
                                  "ContradictionConfiguration");
    case METHOD_OPEN_BUILDER: {
      // This request carries no arguments, so it can go back before anything else is done.
      connectionHandler->Free(std::move(request));
      if (!implementation_) {
        connectionHandler->SetNoReplyReason("the server registered no implementation");
        return nullptr;
      }
      // The result may be empty. It is encoded like any other, so the client still gets a reply
      // rather than a no-reply reason. The local pointer keeps a new builder alive until it has
      // been encoded.
      std::shared_ptr<IBuilder> builder = implementation_->openBuilder();
      auto reply = connectionHandler->Allocate(BuilderMarshaller::SizeOf(builder));
      BuilderMarshaller::Encode(reply, builder, connectionHandler, state_.brokers);
      return reply;
    }
    default:
      trace::FatalReport(kSourceFile, __LINE__, "zyk::iface::chconfigi::ContradictionConfigurationStub::Receive",
                         "Unsupported method");
      connectionHandler->SetNoReplyReason(UnsupportedMethod("ContradictionConfiguration", methodId));
      return nullptr;
  }
}

void ContradictionConfigurationStub::IncreaseReferenceCount() { state_.IncreaseReferenceCount(); }

int32_t ContradictionConfigurationStub::DecreaseReferenceCount(int32_t n) {
  return state_.DecreaseReferenceCount(n,
                                       "zyk::iface::chconfigi::ContradictionConfigurationStub::DecreaseReferenceCount");
}

bool ContradictionConfigurationStub::IsValid() { return true; }

std::shared_ptr<IContradictionConfiguration> ContradictionConfigurationStub::GetInstance() { return implementation_; }

// As with the builder's stub, a shared_ptr must already own this object. The references go back
// through the connection the stub was made for.
void ContradictionConfigurationStub::ReleaseReferences(int32_t count) {
  state_.ReleaseReferences(shared_from_this(), count, "ContradictionConfiguration");
}

}  // namespace zyk::iface::chconfigi
