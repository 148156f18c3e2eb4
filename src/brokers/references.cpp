// SPDX-License-Identifier: MIT
// Interface references on the wire (layout in chconfigi/marshallers.h): the object id of a stub on
// the server's connection. Encoding and decoding one finds or makes stubs and proxies through the
// brokers, so it belongs with remoting rather than with the value encodings.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "brokers/factories.h"
#include "chconfigi/brokers.h"
#include "chconfigi/marshallers.h"
#include "chconfigiprotocol.h"
#include "chconfigitrace.h"
#include "ipc2/proxystub.h"

namespace zyk::iface::chconfigi {

namespace ipc2 = zyk::proglibs::ipc2;

namespace {

// Fatal reports of the reference marshallers name the file they have always named.
constexpr const char* kSourceFile = "chconfigimarshaller";

void WriteObjectId(const ByteStreamPtr& stream, int32_t objectId) { PutRawInt(stream->Extend(kRawIntSize), objectId); }

int32_t ReadObjectId(const ByteStreamPtr& stream) { return GetRawInt(stream->Read(kRawIntSize)); }

// The id to write for a reference: on the server the id of the object's stub on this connection
// (found or made through the stub factory), on the client the id of the proxy itself.
template <typename Interface>
int32_t ReferenceId(bool server, const std::shared_ptr<Interface>& reference,
                    const ConnectionHandlerPtr& connectionHandler, const char* interfaceName,
                    ipc2::StubFactory factory) {
  if (server) {
    auto stub =
        connectionHandler->GetOrCreateStub(static_cast<void*>(reference.get()), interfaceName, std::move(factory));
    if (!stub) {
      throw std::runtime_error(std::string("chconfigi: the broker made no stub for a ") + interfaceName +
                               " reference on " + connectionHandler->PeerName());
    }
    return stub->GetObjectId();
  }
  auto proxy = std::dynamic_pointer_cast<ipc2::IProxy>(reference);
  if (!proxy) {
    throw std::invalid_argument(std::string("chconfigi: a ") + interfaceName +
                                " reference sent by a client must be a proxy of its connection");
  }
  return proxy->GetObjectId();
}

}  // namespace

void BuilderMarshaller::Encode(ByteStreamPtr stream, std::shared_ptr<IBuilder> reference,
                               ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers) {
  const bool server = connectionHandler->IsServer();
  ipc2::StubFactory factory = server ? MakeBuilderStubFactory(reference, brokers) : ipc2::StubFactory();
  WriteObjectId(stream, ReferenceId(server, reference, connectionHandler, "Builder", std::move(factory)));
}

std::shared_ptr<IBuilder> BuilderMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                                    InterfaceBrokersPtr brokers) {
  const int32_t objectId = ReadObjectId(stream);
  std::shared_ptr<IBuilder> result;
  if (connectionHandler->IsServer()) {
    result = BrokerOf(brokers).getBuilderInstance(connectionHandler->GetStub(objectId));
  } else {
    result = std::dynamic_pointer_cast<IBuilder>(
        connectionHandler->GetOrCreateProxy(objectId, MakeBuilderProxyFactory(brokers)));
  }
  if (!result) {
    trace::FatalReport(kSourceFile, __LINE__, "zyk::iface::chconfigi::BuilderMarshaller::Decode",
                       "Failed to decode Builder");
  }
  return result;
}

int BuilderMarshaller::SizeOf(std::shared_ptr<IBuilder>) { return 4; }

void ContradictionConfigurationMarshaller::Encode(ByteStreamPtr stream,
                                                  std::shared_ptr<IContradictionConfiguration> reference,
                                                  ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers) {
  const bool server = connectionHandler->IsServer();
  ipc2::StubFactory factory =
      server ? MakeContradictionConfigurationStubFactory(reference, brokers) : ipc2::StubFactory();
  WriteObjectId(stream,
                ReferenceId(server, reference, connectionHandler, "ContradictionConfiguration", std::move(factory)));
}

std::shared_ptr<IContradictionConfiguration> ContradictionConfigurationMarshaller::Decode(
    ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers) {
  const int32_t objectId = ReadObjectId(stream);
  std::shared_ptr<IContradictionConfiguration> result;
  if (connectionHandler->IsServer()) {
    result = BrokerOf(brokers).getContradictionConfigurationInstance(connectionHandler->GetStub(objectId));
  } else {
    result = std::dynamic_pointer_cast<IContradictionConfiguration>(
        connectionHandler->GetOrCreateProxy(objectId, MakeContradictionConfigurationProxyFactory(brokers)));
  }
  if (!result) {
    trace::FatalReport(kSourceFile, __LINE__, "zyk::iface::chconfigi::ContradictionConfigurationMarshaller::Decode",
                       "Failed to decode ContradictionConfiguration");
  }
  return result;
}

int ContradictionConfigurationMarshaller::SizeOf(std::shared_ptr<IContradictionConfiguration>) { return 4; }

}  // namespace zyk::iface::chconfigi
