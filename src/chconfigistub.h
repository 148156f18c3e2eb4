// SPDX-License-Identifier: MIT
// The server's stubs: one per exported object on each connection. Receive reads a request's module
// byte and method id, decodes the arguments, gives the request back, calls the implementation and
// answers. A stub counts the references handed out for its object; the runtime drops it at zero.
//
// A stub whose implementation is empty (an implementation's openBuilder returned nothing) serves
// nothing: every call is answered with an empty reply and nothing is called; release requests still
// count down, so the stub goes away like any other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chconfigi/brokers.h"
#include "chconfigi/ibuilder.h"
#include "chconfigi/icontradictionconfiguration.h"
#include "ipc2/bytestream.h"
#include "ipc2/connectionhandler.h"
#include "ipc2/proxystub.h"
#include "predicatelistreuse.h"

namespace zyk::iface::chconfigi {

// The interface version the root stub sends in its reply to the root request (a copy of
// kInterfaceVersion).
extern const std::string kStubInterfaceVersion;

// What every stub shares: the served object's address and id on its connection, and the count of
// references handed out for it there. The runtime counts up and down under its table lock, so the
// count has no lock of its own.
class StubState {
 public:
  StubState(void* implementationAddress, int32_t objectId,
            std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler,
            std::shared_ptr<InterfaceBrokers> brokers);

  void IncreaseReferenceCount();
  // Subtracts n in wrapping arithmetic, so a hostile count cannot overflow; a count that drops below
  // zero is reported as coming from `function`, the stub's qualified DecreaseReferenceCount.
  int32_t DecreaseReferenceCount(int32_t n, const char* function);
  // Gives `count` references of `stub` back through the stub's own connection, which keeps its
  // tables, not the one a request came on.
  void ReleaseReferences(std::shared_ptr<zyk::proglibs::ipc2::IStub> stub, int32_t count,
                         const std::string& interfaceName) const;
  // Answers a release request (the count to give back, nothing else): releases, then allocates the
  // empty reply, then gives the request back.
  std::shared_ptr<zyk::proglibs::ipc2::ByteStream> AnswerRelease(
      std::shared_ptr<zyk::proglibs::ipc2::IStub> stub, std::shared_ptr<zyk::proglibs::ipc2::ByteStream> request,
      const std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler>& requestConnection,
      const std::string& interfaceName) const;

  void* implementationAddress;
  int32_t objectId;
  std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler;
  std::shared_ptr<InterfaceBrokers> brokers;
  uint8_t moduleId;
  int32_t referenceCount = 1;
};

class BuilderStub final : public zyk::proglibs::ipc2::IStub, public std::enable_shared_from_this<BuilderStub> {
 public:
  BuilderStub(void* implementationAddress, int32_t objectId,
              std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler,
              std::shared_ptr<InterfaceBrokers> brokers, std::shared_ptr<IBuilder> implementation);
  ~BuilderStub() override;
  BuilderStub(const BuilderStub&) = delete;
  BuilderStub& operator=(const BuilderStub&) = delete;

  int32_t GetObjectId() override;
  void* GetImplementationAddress() override;
  std::shared_ptr<zyk::proglibs::ipc2::ByteStream> Receive(
      std::shared_ptr<zyk::proglibs::ipc2::ByteStream> request,
      std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler) override;
  void IncreaseReferenceCount() override;
  int32_t DecreaseReferenceCount(int32_t n) override;
  bool IsValid() override;

  std::shared_ptr<IBuilder> GetInstance();
  void ReleaseReferences(int32_t count);
  int32_t ReferenceCount() const { return state_.referenceCount; }
  uint8_t ModuleId() const { return state_.moduleId; }

 private:
  StubState state_;
  std::shared_ptr<IBuilder> implementation_;
  detail::SparePredicateList sparePredicates_;
};

class ContradictionConfigurationStub final : public zyk::proglibs::ipc2::IStub,
                                             public std::enable_shared_from_this<ContradictionConfigurationStub> {
 public:
  ContradictionConfigurationStub(void* implementationAddress, int32_t objectId,
                                 std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler,
                                 std::shared_ptr<InterfaceBrokers> brokers,
                                 std::shared_ptr<IContradictionConfiguration> implementation);
  ~ContradictionConfigurationStub() override;
  ContradictionConfigurationStub(const ContradictionConfigurationStub&) = delete;
  ContradictionConfigurationStub& operator=(const ContradictionConfigurationStub&) = delete;

  int32_t GetObjectId() override;
  void* GetImplementationAddress() override;
  std::shared_ptr<zyk::proglibs::ipc2::ByteStream> Receive(
      std::shared_ptr<zyk::proglibs::ipc2::ByteStream> request,
      std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler) override;
  void IncreaseReferenceCount() override;
  int32_t DecreaseReferenceCount(int32_t n) override;
  bool IsValid() override;

  std::shared_ptr<IContradictionConfiguration> GetInstance();
  void ReleaseReferences(int32_t count);
  int32_t ReferenceCount() const { return state_.referenceCount; }
  uint8_t ModuleId() const { return state_.moduleId; }

 private:
  StubState state_;
  std::shared_ptr<IContradictionConfiguration> implementation_;
};

}  // namespace zyk::iface::chconfigi
