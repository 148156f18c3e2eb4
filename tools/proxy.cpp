// SPDX-License-Identifier: MIT
#include "proxy.h"

#include <atomic>
#include <iostream>
#include <stdexcept>

#include "chconfigi/brokers.h"
#include "chconfigi/description.h"
#include "chconfigi/ibuilder.h"
#include "chconfigi/marshallers.h"
#include "client.h"
#include "ipc2/connectionhandler.h"
#include "ipc2/error.h"
#include "ipc2/marshallers.h"
#include "ipc2/settings.h"
#include "trace/trace.h"
#include "tracesink.h"

namespace chconfigi_tool {
namespace {

namespace cc = zyk::iface::chconfigi;
namespace ipc2 = zyk::proglibs::ipc2;

constexpr const char* kComponent = "CHCONFIGI";

// A trace record of the tool (level 0, like the runtime's records of failures; printed with
// --verbose) and the same text as a line on standard error.
void Report(int line, const char* function, const std::string& text) {
  if (trace_enabled(0)) dus_trc_log("proxy.cpp", line, function, kComponent, dus_trc_msg(text.c_str()));
  std::cerr << "chconfigi: " << text << std::endl;
}

// The root object of one client: its own upstream connection, and the client's connection, which
// is closed when the upstream is lost.
class ForwardedService final : public cc::IContradictionConfiguration,
                               public std::enable_shared_from_this<ForwardedService> {
 public:
  ForwardedService(std::unique_ptr<Connection> upstream, std::string upstreamVersion,
                   std::shared_ptr<ipc2::ConnectionHandler> client, std::shared_ptr<SessionLog> log)
      : upstream_(std::move(upstream)),
        upstreamVersion_(std::move(upstreamVersion)),
        client_(client),
        clientName_(client->PeerName()),
        log_(std::move(log)) {}

  std::shared_ptr<cc::IBuilder> openBuilder() override;
  // The interface version the upstream server answered the root request with.
  const std::string& UpstreamVersion() const { return upstreamVersion_; }

  // Makes one call upstream; throws when it got no reply, so that the client gets none either.
  template <typename Call>
  void Forward(const char* operation, Call call) {
    const size_t unanswered = upstream_->Unanswered();
    call();
    if (upstream_->Unanswered() == unanswered) return;
    const NoReply reason = upstream_->LastNoReply();
    if (reason == NoReply::kLost || reason == NoReply::kTimedOut || !upstream_->IsConnected()) {
      LoseUpstream(operation, reason);
      throw std::runtime_error("the connection to " + upstream_->PeerName() + " is lost (" + operation + ")");
    }
    throw std::runtime_error(upstream_->PeerName() + " gave no reply to " + operation);
  }

  // True once the upstream connection is lost: the client's open sessions end unwritten.
  bool Lost() const { return lost_; }

 private:
  // Said once per client, in one line: what happened upstream and what it means for the client.
  void LoseUpstream(const char* operation, NoReply reason) {
    if (lost_.exchange(true)) return;
    const std::string what =
        reason == NoReply::kTimedOut
            ? NoReplyText(reason) + " from the server at " + upstream_->PeerName() + " to " + operation
            : "lost the connection to the server at " + upstream_->PeerName() + " during " + operation;
    Report(__LINE__, "chconfigi_tool::ForwardedService::LoseUpstream",
           what + "; closing the connection of client " + clientName_ + " (its open sessions are not written)");
    if (auto client = client_.lock()) client->Close();
  }

  std::unique_ptr<Connection> upstream_;
  const std::string upstreamVersion_;
  std::weak_ptr<ipc2::ConnectionHandler> client_;  // the runtime owns it
  const std::string clientName_;
  std::shared_ptr<SessionLog> log_;
  std::atomic<bool> lost_{false};
};

// One builder of a client: each call goes to the server's builder, and is recorded once answered.
class ForwardedBuilder final : public cc::IBuilder {
 public:
  ForwardedBuilder(std::shared_ptr<ForwardedService> service, std::shared_ptr<cc::IBuilder> upstream,
                   std::shared_ptr<RecordingBuilder> record)
      : service_(std::move(service)), upstream_(std::move(upstream)), record_(std::move(record)) {}
  ~ForwardedBuilder() override {
    if (service_->Lost()) record_->Forget();  // the line about the lost server said it
  }
  ForwardedBuilder(const ForwardedBuilder&) = delete;
  ForwardedBuilder& operator=(const ForwardedBuilder&) = delete;

  void addNumericDomain(const std::string& name, const cc::Range& range) override {
    service_->Forward("addNumericDomain", [&] { upstream_->addNumericDomain(name, range); });
    record_->addNumericDomain(name, range);
  }
  void addSymbolicDomain(const std::string& name, const cc::SymbolList& symbols) override {
    service_->Forward("addSymbolicDomain", [&] { upstream_->addSymbolicDomain(name, symbols); });
    record_->addSymbolicDomain(name, symbols);
  }
  void addFlaggedSymbolicDomain(const std::string& name, const cc::SymbolList& symbols, bool flag) override {
    service_->Forward("addFlaggedSymbolicDomain", [&] { upstream_->addFlaggedSymbolicDomain(name, symbols, flag); });
    record_->addFlaggedSymbolicDomain(name, symbols, flag);
  }
  void addContradiction(const std::vector<cc::Predicate>& predicates, cc::ContradictionType type,
                        const std::string& firstText, const std::string& secondText) override {
    service_->Forward("addContradiction",
                      [&] { upstream_->addContradiction(predicates, type, firstText, secondText); });
    record_->addContradiction(predicates, type, firstText, secondText);
  }
  void close() override {
    service_->Forward("close", [&] { upstream_->close(); });
    record_->close();
  }

 private:
  std::shared_ptr<ForwardedService> service_;
  std::shared_ptr<cc::IBuilder> upstream_;
  std::shared_ptr<RecordingBuilder> record_;
};

std::shared_ptr<cc::IBuilder> ForwardedService::openBuilder() {
  std::shared_ptr<cc::IBuilder> builder;
  Forward("openBuilder", [&] { builder = upstream_->Service().openBuilder(); });
  // A server that answers with an empty builder gives the client an empty builder.
  if (!builder) return nullptr;
  return std::make_shared<ForwardedBuilder>(shared_from_this(), std::move(builder),
                                            std::make_shared<RecordingBuilder>(log_));
}

// The library's root stub of one client, except that the root request is answered with the
// upstream server's interface version, so that the client learns what it would learn directly.
class RootStub final : public ipc2::IStub {
 public:
  RootStub(std::shared_ptr<ipc2::IStub> inner, std::shared_ptr<ForwardedService> service,
           std::shared_ptr<cc::InterfaceBrokers> brokers)
      : inner_(std::move(inner)), service_(std::move(service)), brokers_(std::move(brokers)) {}

  int32_t GetObjectId() override { return inner_->GetObjectId(); }
  void* GetImplementationAddress() override { return inner_->GetImplementationAddress(); }
  void IncreaseReferenceCount() override { inner_->IncreaseReferenceCount(); }
  int32_t DecreaseReferenceCount(int32_t n) override { return inner_->DecreaseReferenceCount(n); }
  bool IsValid() override { return inner_->IsValid(); }

  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> connection) override {
    // Module byte, then the method id, little-endian; the root request is method 0.
    const int32_t at = request->ReadPosition();
    const bool root = request->Size() - at >= 5 && request->Data()[at + 1] == 0 && request->Data()[at + 2] == 0 &&
                      request->Data()[at + 3] == 0 && request->Data()[at + 4] == 0;
    if (!root) return inner_->Receive(std::move(request), std::move(connection));
    std::shared_ptr<cc::IContradictionConfiguration> service = service_;
    auto reply = connection->Allocate(cc::ContradictionConfigurationMarshaller::SizeOf(service) +
                                      ipc2::StringMarshaller::SizeOf(service_->UpstreamVersion()));
    connection->Free(std::move(request));
    cc::ContradictionConfigurationMarshaller::Encode(reply, service, connection, brokers_);
    ipc2::StringMarshaller::Encode(reply, service_->UpstreamVersion(), connection);
    return reply;
  }

 private:
  std::shared_ptr<ipc2::IStub> inner_;
  std::shared_ptr<ForwardedService> service_;
  std::shared_ptr<cc::InterfaceBrokers> brokers_;
};

// The default broker, except that the root stub of each client connection serves a root object of
// that client's own instead of the registered one.
class ProxyBroker final : public cc::InterfaceBroker {
 public:
  explicit ProxyBroker(std::weak_ptr<ForwardingProxy> proxy) : proxy_(std::move(proxy)) {}

  std::shared_ptr<ipc2::IStub> makeContradictionConfigurationStub(
      void* objectAddress, int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler> connectionHandler,
      std::shared_ptr<cc::InterfaceBrokers> brokers,
      std::shared_ptr<cc::IContradictionConfiguration> implementation) override {
    auto proxy = proxy_.lock();
    if (!proxy || implementation.get() != static_cast<cc::IContradictionConfiguration*>(proxy.get())) {
      return InterfaceBroker::makeContradictionConfigurationStub(objectAddress, objectId, std::move(connectionHandler),
                                                                 std::move(brokers), std::move(implementation));
    }
    auto service = std::static_pointer_cast<ForwardedService>(proxy->ServeClient(connectionHandler));
    auto inner = InterfaceBroker::makeContradictionConfigurationStub(objectAddress, objectId, connectionHandler,
                                                                     brokers, service);
    return std::make_shared<RootStub>(std::move(inner), std::move(service), std::move(brokers));
  }

 private:
  std::weak_ptr<ForwardingProxy> proxy_;
};

}  // namespace

std::shared_ptr<ForwardingProxy> ForwardingProxy::Make(std::string upstream, std::shared_ptr<SessionLog> log) {
  return std::shared_ptr<ForwardingProxy>(new ForwardingProxy(std::move(upstream), std::move(log)));
}

ForwardingProxy::ForwardingProxy(std::string upstream, std::shared_ptr<SessionLog> log)
    : upstream_(std::move(upstream)), log_(std::move(log)) {}

void ForwardingProxy::Start(const std::string& listen) {
  // The runtime reads the component's endpoint when it starts listening and at every connect: the
  // listening one first, the upstream's for every client after. No client is served in between.
  std::lock_guard lock(startMutex_);
  ipc2::SetEndpoint(kComponent, listen);
  auto brokers = cc::MakeInterfaceBrokers();
  brokers->broker = std::make_unique<ProxyBroker>(weak_from_this());
  RegisterServerUsingBrokers(shared_from_this(), brokers);
  ipc2::SetEndpoint(kComponent, upstream_);
}

void ForwardingProxy::Stop() { UnregisterServer(); }

std::shared_ptr<cc::IContradictionConfiguration> ForwardingProxy::ServeClient(
    const std::shared_ptr<ipc2::ConnectionHandler>& client) {
  { std::lock_guard waitForStart(startMutex_); }
  std::unique_ptr<Connection> upstream;
  std::vector<std::string> reports;
  try {
    TraceSink::CopyOnThisThread copy(reports);
    upstream = std::make_unique<Connection>();
  } catch (const std::exception& error) {
    Report(__LINE__, "chconfigi_tool::ForwardingProxy::ServeClient",
           "closing the connection of client " + client->PeerName() + ": " + error.what());
    client->Close();
    throw;
  }
  const std::string version = ServerVersion(reports, zyk::iface::chconfigi::DescribeService().interfaceVersion);
  return std::make_shared<ForwardedService>(std::move(upstream), version, client, log_);
}

}  // namespace chconfigi_tool
