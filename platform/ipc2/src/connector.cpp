// SPDX-License-Identifier: MIT
#include "ipc2/connector.h"

#include "ipc2/error.h"

namespace zyk::proglibs::ipc2 {

namespace detail {
class Server {};
}  // namespace detail

IReceiver::~IReceiver() = default;
Ipc::IServerListener::~IServerListener() = default;

Connector::Connector() = default;
Connector::~Connector() = default;

void Connector::LogCall(const std::string&) {}

std::shared_ptr<ByteStream> Connector::Receive(std::shared_ptr<ByteStream>, std::shared_ptr<ConnectionHandler>) {
  return nullptr;
}

void Connector::Disconnected(std::shared_ptr<ConnectionHandler>) {}
void Connector::ClientConnected(std::shared_ptr<ConnectionHandler>) {}
void Connector::Disconnected() {}

std::shared_ptr<ConnectionHandler> Connector::ConnectImpl(const std::string& component, const std::string&,
                                                          const std::vector<std::string>&) {
  throw ConnectError("connecting to " + component + " is not implemented yet");
}

void Connector::SetProtocolChecksum(const std::string& checksum) { protocolChecksum_ = checksum; }

void Connector::RegisterServerImpl(const std::string& component, bool, const std::string&, void*, StubFactory,
                                   const std::vector<std::string>&) {
  throw ProtocolError("serving " + component + " is not implemented yet");
}

void Connector::UnregisterServerImpl() {}

std::string Connector::ListeningEndpoint() const { return ""; }

}  // namespace zyk::proglibs::ipc2
