// SPDX-License-Identifier: MIT
#include "chconfigiconnector.h"

#include <stdexcept>
#include <utility>

#include "brokers/factories.h"
#include "chconfigi/marshallers.h"
#include "chconfigiprotocol.h"
#include "chconfigiproxy.h"
#include "chconfigitrace.h"
#include "ipc2/error.h"
#include "ipc2/marshallers.h"
#include "ipc2/settings.h"

namespace zyk::iface::chconfigi {

namespace ipc2 = zyk::proglibs::ipc2;

// Being a std::string, it lets Connect compare versions by content and join them into the report
// text.
const std::string kConnectorInterfaceVersion = kInterfaceVersion;

namespace {

constexpr const char* kSourceFile = "chconfigiconnector";

// Built in static initialisation, before any entry point can run; held by a shared pointer because
// the runtime takes shared references to its connector.
const std::shared_ptr<IContradictionConfigurationConnector> theConnector =
    std::make_shared<IContradictionConfigurationConnector>();

// BrokerOf makes the same test, but only when a factory runs. Testing here refuses bad brokers
// before a connection is opened or the current registration is changed; otherwise a server would
// register normally and fail only when a root stub is made.
void RequireBrokers(const std::shared_ptr<InterfaceBrokers>& brokers, const char* operation) {
  if (!brokers || !brokers->broker) {
    throw std::invalid_argument(std::string("chconfigi: ") + operation + " needs InterfaceBrokers holding a broker");
  }
}

}  // namespace

const std::shared_ptr<IContradictionConfigurationConnector>& TheConnector() { return theConnector; }

IBuilder::~IBuilder() = default;
IContradictionConfiguration::~IContradictionConfiguration() = default;

// --- entry points ---

std::shared_ptr<IContradictionConfiguration> IContradictionConfiguration::Connect() {
  trace::EntryTrace(kSourceFile, __LINE__, "zyk::iface::chconfigi::IContradictionConfiguration::Connect");
  return theConnector->Connect("", MakeInterfaceBrokers());
}

std::shared_ptr<IContradictionConfiguration> IContradictionConfiguration::ConnectUsingBrokers(
    std::shared_ptr<InterfaceBrokers> brokers) {
  // Traced ahead of the brokers check, so a refused call is traced too.
  trace::EntryTrace(kSourceFile, __LINE__, "zyk::iface::chconfigi::IContradictionConfiguration::ConnectUsingBrokers");
  RequireBrokers(brokers, "ConnectUsingBrokers");
  return theConnector->Connect("", std::move(brokers));
}

void IContradictionConfiguration::RegisterServer(std::shared_ptr<IContradictionConfiguration> implementation) {
  // The implementation is shared, not copied: the connector and the root stub factory both hold it
  // after this call.
  theConnector->RegisterServer(std::move(implementation), false, MakeInterfaceBrokers());
}

void IContradictionConfiguration::RegisterServerUsingBrokers(
    std::shared_ptr<IContradictionConfiguration> implementation, std::shared_ptr<InterfaceBrokers> brokers) {
  RequireBrokers(brokers, "RegisterServerUsingBrokers");
  theConnector->RegisterServer(std::move(implementation), false, std::move(brokers));
}

void IContradictionConfiguration::UnregisterServer() {
  trace::EntryTrace(kSourceFile, __LINE__, "zyk::iface::chconfigi::IContradictionConfiguration::UnregisterServer");
  theConnector->UnregisterServer();
}

// --- the connector ---

IContradictionConfigurationConnector::IContradictionConfigurationConnector() = default;

IContradictionConfigurationConnector::~IContradictionConfigurationConnector() { serverInstance_.reset(); }

// Opens the connection, sends one request and reads two values from its reply: the root object's
// id, which becomes a proxy through `brokers`, and then the server's interface version.
std::shared_ptr<IContradictionConfiguration> IContradictionConfigurationConnector::Connect(
    const std::string& target, std::shared_ptr<InterfaceBrokers> brokers) {
  const std::vector<std::string> modules{kModuleName};
  std::shared_ptr<ipc2::ConnectionHandler> connection = ConnectImpl(kComponentName, target, modules);
  if (!connection) {
    // With an empty target the message names the endpoint resolved for the component, so the error
    // shows where the attempt went.
    throw ipc2::ConnectError("chconfigi: no connection to " +
                             (target.empty() ? ipc2::ResolveEndpoint(kComponentName) : target));
  }

  // The root request: object 0, module 0, method 0, no arguments.
  auto request = connection->Allocate(kRequestHeaderSize);
  // The envelope fills the whole request, which is why only kRequestHeaderSize bytes were
  // allocated.
  ipc2::RequestEnvelope::Write(*request, kRootObjectId, kRootModuleId, METHOD_ROOT);
  std::shared_ptr<ipc2::ByteStream> reply;
  try {
    reply = connection->Call(std::move(request));
  } catch (const ipc2::CallError& error) {
    // The server went away during the handshake, or serves nothing: there is nothing to decode.
    throw ipc2::ConnectError("chconfigi: the server on " + connection->PeerName() +
                             " gave no answer to the root request: " + error.what());
  }

  // The reply is read front to back, so this must come before the version: the object id takes the
  // first 4 bytes and the version string follows. Swapping the two would read the id as the
  // string's length.
  std::shared_ptr<IContradictionConfiguration> root =
      ContradictionConfigurationMarshaller::Decode(reply, connection, std::move(brokers));
  const std::string serverVersion = ipc2::StringMarshaller::Decode(reply, connection);
  // Both values have been decoded by now, and `serverVersion` is a string of its own, so the reply
  // is no longer needed.
  connection->Free(std::move(reply));
  // A null root, or a proxy of another class from a caller's broker, fails this cast and is left
  // without the version.
  if (auto* proxy = dynamic_cast<ContradictionConfigurationProxy*>(root.get())) {
    proxy->State().SetServerInterfaceVersion(serverVersion);
  }

  // The whole strings must match, with no notion of compatible versions: "1.2" against "1.2.0"
  // counts as different. The proxy has already been given the server's version, so it holds it in
  // this case too.
  if (serverVersion != kConnectorInterfaceVersion) {
    trace::FatalReport(
        kSourceFile, __LINE__, "zyk::iface::chconfigi::IContradictionConfigurationConnector::Connect",
        "Server version differs from client version (" + serverVersion + " != " + kConnectorInterfaceVersion + ")");
  }
  return root;
}

std::shared_ptr<IContradictionConfiguration> IContradictionConfigurationConnector::Connect(
    std::shared_ptr<InterfaceBrokers> brokers) {
  return Connect("", std::move(brokers));
}

void IContradictionConfigurationConnector::RegisterServer(std::shared_ptr<IContradictionConfiguration> implementation,
                                                          bool flag, std::shared_ptr<InterfaceBrokers> brokers) {
  // Assigned first because both the factory and the address passed to RegisterServerImpl are taken
  // from serverInstance_ below. A second registration replaces the earlier implementation here.
  serverInstance_ = std::move(implementation);
  // Set before RegisterServerImpl, so that it is in place by the time clients can be served.
  SetProtocolChecksum(kProtocolChecksum);
  const std::vector<std::string> modules{kModuleName};
  // The root stub of each connecting client serves the implementation registered at that moment.
  // The factory holds that implementation itself rather than reading serverInstance_, which this
  // thread may reassign while connection threads call the factory; the runtime drops the factory
  // when the registration is replaced or withdrawn.
  ipc2::StubFactory rootStubFactory = MakeContradictionConfigurationStubFactory(serverInstance_, std::move(brokers));
  // The address passed here owns nothing; serverInstance_ and the factory's copy keep the object
  // alive. It is formed the same way as the address ReferenceId passes when this object is sent as
  // a reference.
  RegisterServerImpl(kComponentName, flag, kServiceName, static_cast<void*>(serverInstance_.get()),
                     std::move(rootStubFactory), modules);
}

void IContradictionConfigurationConnector::UnregisterServer() {
  // The registration is withdrawn before the share is dropped, so serverInstance_ still holds the
  // object while the runtime has its bare address. The object itself lives on if the caller or
  // anyone else still shares it.
  UnregisterServerImpl();
  serverInstance_.reset();
}

}  // namespace zyk::iface::chconfigi
