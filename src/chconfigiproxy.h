// SPDX-License-Identifier: MIT
// The client's proxies: each call becomes one request (a 9-byte header, then the arguments) sent to
// the object id the proxy stands for, and waits for the reply. A proxy counts the references the
// client received for its id and gives them all back with one release request when it dies.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chconfigi/brokers.h"
#include "chconfigi/ibuilder.h"
#include "chconfigi/icontradictionconfiguration.h"
#include "ipc2/bytestream.h"
#include "ipc2/connectionhandler.h"
#include "ipc2/proxystub.h"

namespace zyk::iface::chconfigi {

// What every proxy shares: the remote object's address on the connection and the reference count.
class ProxyState {
 public:
  ProxyState(int32_t objectId, std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler,
             std::shared_ptr<InterfaceBrokers> brokers);

  // A request of exactly kRequestHeaderSize + bodySize bytes with the header already written.
  std::shared_ptr<zyk::proglibs::ipc2::ByteStream> NewRequest(int32_t methodId, int32_t bodySize) const;
  // Sends the request and waits; the reply is empty when none came (or the runtime throws CallError,
  // as IPC2_CALL_FAILURES says).
  std::shared_ptr<zyk::proglibs::ipc2::ByteStream> Call(std::shared_ptr<zyk::proglibs::ipc2::ByteStream> request) const;
  // Sends a call whose reply carries nothing, and gives the reply back.
  void CallWithoutResult(std::shared_ptr<zyk::proglibs::ipc2::ByteStream> request) const;
  // Gives every received reference back in one release request and leaves the proxy table, also
  // when the release throws.
  void ReleaseReferences(int32_t releaseMethodId);
  void IncreaseReferenceCount();
  // The interface version the server's root reply named, for ConnectionStatusOf; set on the root
  // proxy by Connect and passed on to the builders it opens.
  void SetServerInterfaceVersion(const std::string& version);
  std::string ServerInterfaceVersion() const;

  int32_t objectId;
  std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler;
  std::shared_ptr<InterfaceBrokers> brokers;
  uint8_t moduleId;
  int32_t referenceCount = 1;
  std::mutex referenceCountMutex;

 private:
  mutable std::mutex versionMutex_;
  std::string serverInterfaceVersion_;
};

class BuilderProxy final : public IBuilder, public zyk::proglibs::ipc2::IProxy {
 public:
  BuilderProxy(int32_t objectId, std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler,
               std::shared_ptr<InterfaceBrokers> brokers);
  ~BuilderProxy() override;
  BuilderProxy(const BuilderProxy&) = delete;
  BuilderProxy& operator=(const BuilderProxy&) = delete;

  void addNumericDomain(const std::string& name, const Range& range) override;
  void addSymbolicDomain(const std::string& name, const SymbolList& symbols) override;
  void addFlaggedSymbolicDomain(const std::string& name, const SymbolList& symbols, bool flag) override;
  void addContradiction(const std::vector<Predicate>& predicates, ContradictionType type, const std::string& firstText,
                        const std::string& secondText) override;
  void close() override;

  virtual std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> GetConnectionHandler();
  virtual void ReleaseReferences();

  int32_t GetObjectId() override;
  void IncreaseReferenceCount() override;

  ProxyState& State() { return state_; }

 private:
  // Lists of this many predicates and more are encoded with a size hint (see addContradiction).
  static constexpr int64_t kSizeHintedList = 256;
  // A guess is allocated before anything is known about the list: a larger one (the default frame
  // limit) is sized exactly instead, so that a wrong hint never asks for much more than the list.
  static constexpr int64_t kLargestSizeHintedRequest = int64_t{64} * 1024 * 1024;

  ProxyState state_;
  // Encoded bytes per predicate of the last such list; 0 before the first.
  std::atomic<int64_t> predicateBytesHint_{0};
};

class ContradictionConfigurationProxy final : public IContradictionConfiguration, public zyk::proglibs::ipc2::IProxy {
 public:
  ContradictionConfigurationProxy(int32_t objectId,
                                  std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> connectionHandler,
                                  std::shared_ptr<InterfaceBrokers> brokers);
  ~ContradictionConfigurationProxy() override;
  ContradictionConfigurationProxy(const ContradictionConfigurationProxy&) = delete;
  ContradictionConfigurationProxy& operator=(const ContradictionConfigurationProxy&) = delete;

  // Empty, after a fatal report, when no reply came (or the runtime's CallError, as
  // IPC2_CALL_FAILURES says).
  std::shared_ptr<IBuilder> openBuilder() override;

  virtual std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler> GetConnectionHandler();
  virtual void ReleaseReferences();

  int32_t GetObjectId() override;
  void IncreaseReferenceCount() override;

  ProxyState& State() { return state_; }

 private:
  ProxyState state_;
};

}  // namespace zyk::iface::chconfigi
