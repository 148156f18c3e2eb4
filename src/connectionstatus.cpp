// SPDX-License-Identifier: MIT
#include "chconfigi/connectionstatus.h"

#include <stdexcept>
#include <utility>

#include "chconfigiproxy.h"

namespace zyk::iface::chconfigi {

namespace ipc2 = zyk::proglibs::ipc2;

namespace {

// The proxy state behind an interface pointer, or std::invalid_argument.
template <typename Proxy, typename Interface>
Proxy& ProxyOf(const std::shared_ptr<Interface>& object, const char* operation, const char* interfaceName) {
  // The cast of an empty pointer gives null as well, so one check covers both an empty pointer and
  // a local object; only the message tells them apart.
  auto* proxy = dynamic_cast<Proxy*>(object.get());
  if (proxy == nullptr) {
    throw std::invalid_argument(std::string("chconfigi: ") + operation + " needs a proxy; this " + interfaceName +
                                (object ? " is a local object" : " is empty"));
  }
  // The reference is borrowed from the caller's pointer and is good only while that pointer keeps
  // the proxy alive.
  return *proxy;
}

ConnectionStatus StatusOf(ProxyState& state) {
  const std::shared_ptr<ipc2::ConnectionHandler>& connection = state.connectionHandler;
  ConnectionStatus status;
  status.endpoint = connection->PeerName();
  status.serverInterfaceVersion = state.ServerInterfaceVersion();
  // The reason first: a connection lost between the two reads is then seen as lost, with its reason.
  status.lostReason = connection->LostReason();
  // A known reason settles the matter, and IsConnected is then not asked at all.
  status.connected = status.lostReason.empty() && connection->IsConnected();
  // Covers a loss just after the first read: the reason was empty, IsConnected then said no, and
  // the second read picks up the reason recorded meanwhile.
  if (!status.connected && status.lostReason.empty()) {
    status.lostReason = connection->LostReason();
  }
  return status;
}

}  // namespace

ConnectionStatus ConnectionStatusOf(const std::shared_ptr<IContradictionConfiguration>& proxy) {
  return StatusOf(
      ProxyOf<ContradictionConfigurationProxy>(proxy, "ConnectionStatusOf", "IContradictionConfiguration").State());
}

ConnectionStatus ConnectionStatusOf(const std::shared_ptr<IBuilder>& proxy) {
  return StatusOf(ProxyOf<BuilderProxy>(proxy, "ConnectionStatusOf", "IBuilder").State());
}

void OnConnectionLost(const std::shared_ptr<IContradictionConfiguration>& proxy,
                      std::function<void(const std::string& reason)> callback) {
  auto& state =
      ProxyOf<ContradictionConfigurationProxy>(proxy, "OnConnectionLost", "IContradictionConfiguration").State();
  // An empty std::function would throw only when called, at the moment of the loss, so it is
  // refused here. The proxy is checked first, and its error wins when both arguments are wrong.
  if (!callback) {
    throw std::invalid_argument("chconfigi: OnConnectionLost needs a callback");
  }
  state.connectionHandler->OnLost(std::move(callback));
}

}  // namespace zyk::iface::chconfigi
