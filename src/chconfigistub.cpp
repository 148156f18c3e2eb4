// SPDX-License-Identifier: MIT
#include "chconfigistub.h"

#include <utility>

#include "chconfigi/marshallers.h"
#include "chconfigiproxy.h"
#include "chconfigitrace.h"
#include "ipc2/marshallers.h"

namespace zyk::iface::chconfigi {

namespace ipc2 = zyk::proglibs::ipc2;

const std::string kStubInterfaceVersion = "1.0.0";

namespace {

constexpr const char* kSourceFile = "chconfigistub";

// Skips the module byte (requests are dispatched whatever it holds) and reads the method id.
int32_t ReadMethodId(const std::shared_ptr<ipc2::ByteStream>& request) {
  request->Read(1);
  const uint8_t* bytes = request->Read(4);
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                              (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24));
}

}  // namespace

// --- BuilderStub ---

BuilderStub::BuilderStub(void* implementationAddress, int32_t objectId,
                         std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
                         std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IBuilder> implementation)
    : implementationAddress_(implementationAddress),
      objectId_(objectId),
      implementation_(std::move(implementation)),
      connectionHandler_(std::move(connectionHandler)),
      brokers_(std::move(brokers)),
      moduleId_(connectionHandler_->GetModuleId(kModuleName)) {}

BuilderStub::~BuilderStub() = default;

int32_t BuilderStub::GetObjectId() { return objectId_; }

void* BuilderStub::GetImplementationAddress() { return implementationAddress_; }

std::shared_ptr<ipc2::ByteStream> BuilderStub::Receive(std::shared_ptr<ipc2::ByteStream> request,
                                                       std::shared_ptr<ipc2::ConnectionHandler> connectionHandler) {
  const int32_t methodId = ReadMethodId(request);
  if (methodId < METHOD_BUILDER_RELEASE || methodId > METHOD_CLOSE) {
    trace::FatalReport(kSourceFile, __LINE__, "zyk::iface::chconfigi::BuilderStub::Receive", "Unsupported method");
    return nullptr;
  }
  if (methodId == METHOD_BUILDER_RELEASE) {
    const int32_t count = ipc2::IntMarshaller::Decode(request, connectionHandler);
    ReleaseReferences(count);
    auto reply = connectionHandler->Allocate(0);
    connectionHandler->Free(std::move(request));
    return reply;
  }
  if (!implementation_) {
    connectionHandler->Free(std::move(request));
    return nullptr;
  }
  // Each operation: decode, give the request back, call, then allocate the (empty) reply.
  switch (methodId) {
    case METHOD_ADD_NUMERIC_DOMAIN: {
      const std::string name = ipc2::StringMarshaller::Decode(request, connectionHandler);
      const Range range = RangeMarshaller::Decode(request, connectionHandler, brokers_);
      connectionHandler->Free(std::move(request));
      implementation_->addNumericDomain(name, range);
      break;
    }
    case METHOD_ADD_SYMBOLIC_DOMAIN: {
      const std::string name = ipc2::StringMarshaller::Decode(request, connectionHandler);
      const SymbolList symbols = SymbolListMarshaller::Decode(request, connectionHandler, brokers_);
      connectionHandler->Free(std::move(request));
      implementation_->addSymbolicDomain(name, symbols);
      break;
    }
    case METHOD_ADD_FLAGGED_SYMBOLIC_DOMAIN: {
      const std::string name = ipc2::StringMarshaller::Decode(request, connectionHandler);
      const SymbolList symbols = SymbolListMarshaller::Decode(request, connectionHandler, brokers_);
      const bool flag = ipc2::BoolMarshaller::Decode(request, connectionHandler);
      connectionHandler->Free(std::move(request));
      implementation_->addFlaggedSymbolicDomain(name, symbols, flag);
      break;
    }
    case METHOD_ADD_CONTRADICTION: {
      const std::vector<Predicate> predicates = PredicateListMarshaller::Decode(request, connectionHandler, brokers_);
      const ContradictionType type = ContradictionTypeMarshaller::Decode(request, connectionHandler);
      const std::string firstText = ipc2::StringMarshaller::Decode(request, connectionHandler);
      const std::string secondText = ipc2::StringMarshaller::Decode(request, connectionHandler);
      connectionHandler->Free(std::move(request));
      implementation_->addContradiction(predicates, type, firstText, secondText);
      break;
    }
    default:  // METHOD_CLOSE
      connectionHandler->Free(std::move(request));
      implementation_->close();
      break;
  }
  return connectionHandler->Allocate(0);
}

void BuilderStub::IncreaseReferenceCount() { ++referenceCount_; }

int32_t BuilderStub::DecreaseReferenceCount(int32_t n) {
  // Wrapping arithmetic: a hostile count must not overflow a signed integer.
  referenceCount_ = static_cast<int32_t>(static_cast<uint32_t>(referenceCount_) - static_cast<uint32_t>(n));
  if (referenceCount_ < 0) {
    trace::FatalReport(kSourceFile, __LINE__, "zyk::iface::chconfigi::BuilderStub::DecreaseReferenceCount",
                       "Negative reference count");
  }
  return referenceCount_;
}

bool BuilderStub::IsValid() { return true; }

std::shared_ptr<IBuilder> BuilderStub::GetInstance() { return implementation_; }

void BuilderStub::ReleaseReferences(int32_t count) {
  // The stub's own connection, which keeps its tables, not the one a request came on.
  connectionHandler_->DecreaseStubReferenceCount(shared_from_this(), count, "Builder");
}

// --- ContradictionConfigurationStub ---

ContradictionConfigurationStub::ContradictionConfigurationStub(
    void* implementationAddress, int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
    std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IContradictionConfiguration> implementation)
    : implementationAddress_(implementationAddress),
      objectId_(objectId),
      implementation_(std::move(implementation)),
      connectionHandler_(std::move(connectionHandler)),
      brokers_(std::move(brokers)),
      moduleId_(connectionHandler_->GetModuleId(kModuleName)) {}

ContradictionConfigurationStub::~ContradictionConfigurationStub() = default;

int32_t ContradictionConfigurationStub::GetObjectId() { return objectId_; }

void* ContradictionConfigurationStub::GetImplementationAddress() { return implementationAddress_; }

std::shared_ptr<ipc2::ByteStream> ContradictionConfigurationStub::Receive(
    std::shared_ptr<ipc2::ByteStream> request, std::shared_ptr<ipc2::ConnectionHandler> connectionHandler) {
  const int32_t methodId = ReadMethodId(request);
  switch (methodId) {
    case METHOD_ROOT: {
      if (!implementation_) {
        connectionHandler->Free(std::move(request));
        return nullptr;
      }
      auto reply = connectionHandler->Allocate(ContradictionConfigurationMarshaller::SizeOf(implementation_) +
                                               ipc2::StringMarshaller::SizeOf(kStubInterfaceVersion));
      connectionHandler->Free(std::move(request));
      ContradictionConfigurationMarshaller::Encode(reply, implementation_, connectionHandler, brokers_);
      ipc2::StringMarshaller::Encode(reply, kStubInterfaceVersion, connectionHandler);
      return reply;
    }
    case METHOD_CONTRADICTIONCONFIGURATION_RELEASE: {
      const int32_t count = ipc2::IntMarshaller::Decode(request, connectionHandler);
      ReleaseReferences(count);
      auto reply = connectionHandler->Allocate(0);
      connectionHandler->Free(std::move(request));
      return reply;
    }
    case METHOD_OPEN_BUILDER: {
      connectionHandler->Free(std::move(request));
      if (!implementation_) {
        return nullptr;
      }
      std::shared_ptr<IBuilder> builder = implementation_->openBuilder();
      auto reply = connectionHandler->Allocate(BuilderMarshaller::SizeOf(builder));
      BuilderMarshaller::Encode(reply, builder, connectionHandler, brokers_);
      return reply;
    }
    default:
      trace::FatalReport(kSourceFile, __LINE__, "zyk::iface::chconfigi::ContradictionConfigurationStub::Receive",
                         "Unsupported method");
      return nullptr;
  }
}

void ContradictionConfigurationStub::IncreaseReferenceCount() { ++referenceCount_; }

int32_t ContradictionConfigurationStub::DecreaseReferenceCount(int32_t n) {
  referenceCount_ = static_cast<int32_t>(static_cast<uint32_t>(referenceCount_) - static_cast<uint32_t>(n));
  if (referenceCount_ < 0) {
    trace::FatalReport(kSourceFile, __LINE__,
                       "zyk::iface::chconfigi::ContradictionConfigurationStub::DecreaseReferenceCount",
                       "Negative reference count");
  }
  return referenceCount_;
}

bool ContradictionConfigurationStub::IsValid() { return true; }

std::shared_ptr<IContradictionConfiguration> ContradictionConfigurationStub::GetInstance() { return implementation_; }

void ContradictionConfigurationStub::ReleaseReferences(int32_t count) {
  connectionHandler_->DecreaseStubReferenceCount(shared_from_this(), count, "ContradictionConfiguration");
}

}  // namespace zyk::iface::chconfigi
