// SPDX-License-Identifier: MIT
// The recording proxy: a server that forwards every call of every client to another server and
// records each closed builder session, in the form serve writes.
//
//   auto log = std::make_shared<SessionLog>(write);
//   auto proxy = ForwardingProxy::Make("unix:/run/real.sock", log);
//   proxy->Start("unix:/tmp/proxy.sock");   // throws ipc2::Error
//   ...
//   proxy->Stop();
//
// Each client connection gets its own connection to the server, made when the client's first
// request arrives, and the client's calls go there one by one, in order; a call is recorded once
// the server answered it. The client's root request is answered with the server's interface
// version, so that a client learns of a mismatch as it would without the proxy. A call the server
// answers with no reply is answered with no reply, with the server's reason. When the server's
// connection is lost, the client's call is answered with no reply saying so and the client's
// connection is closed, with a trace record and a line on standard error.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "chconfigi/icontradictionconfiguration.h"
#include "ipc2/connectionhandler.h"
#include "server.h"

namespace chconfigi_tool {

class ForwardingProxy : public zyk::iface::chconfigi::IContradictionConfiguration,
                        public std::enable_shared_from_this<ForwardingProxy> {
 public:
  // With `anyVersion`, clients are served by a server of another interface version too (they learn
  // its version as they would directly); otherwise the first client to meet one stops the proxy.
  static std::shared_ptr<ForwardingProxy> Make(std::string upstream, std::shared_ptr<SessionLog> log,
                                               bool anyVersion = false);

  // Listens on `listen`; from then on the component's endpoint in this process is the upstream's.
  void Start(const std::string& listen);
  void Stop();

  // The registration's own root object; every client is served by an object of its own instead.
  std::shared_ptr<zyk::iface::chconfigi::IBuilder> openBuilder() override { return nullptr; }

  // The root object for one client connection, with a new connection to the upstream server.
  // Throws when the upstream cannot be reached or is of another interface version (without
  // anyVersion): the client is told why, then its connection is closed.
  std::shared_ptr<zyk::iface::chconfigi::IContradictionConfiguration> ServeClient(
      const std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler>& client);

  // True once a client met a server of another interface version without anyVersion: the proxy
  // is to stop, with exit status 1.
  bool VersionMismatched() const { return versionMismatched_; }

 private:
  ForwardingProxy(std::string upstream, std::shared_ptr<SessionLog> log, bool anyVersion);

  const std::string upstream_;
  std::shared_ptr<SessionLog> log_;
  const bool anyVersion_;
  std::atomic<bool> versionMismatched_{false};
  std::atomic<bool> versionSaid_{false};
  // Held while the endpoint is switched from the listening one to the upstream's.
  std::mutex startMutex_;
};

}  // namespace chconfigi_tool
