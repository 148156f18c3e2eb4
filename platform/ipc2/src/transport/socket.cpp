// SPDX-License-Identifier: MIT
// The socket seam's defaults, and the dispatcher: ConnectTo and Listen pick the transport by
// endpoint kind, so that the transports themselves never include one another.
#include "transport/socket.h"

#include "base/runtimetrace.h"
#include "ipc2/error.h"
#include "transport/asiotransport.h"
#include "transport/pipes.h"
#include "transport/tls.h"

namespace zyk::proglibs::ipc2::detail {

// These defaults describe a transport without the feature in question, so one that has it must
// override them.
Socket::~Socket() = default;
// An empty result admits the peer. The time limit goes unused because no handshake runs here.
std::optional<std::string> Socket::Open(int64_t) { return RefusalOfClient(Peer()); }
std::string Socket::Failure() const { return {}; }
void Socket::ReleaseThreadState() {}
// The callback is dropped uncalled, so the caller still has to wait for bytes itself.
bool Socket::WatchReadable(std::function<void()>) { return false; }

std::optional<size_t> Socket::ReadSomeWithin(void* data, size_t size, std::chrono::milliseconds timeout) {
  // WaitReadable is also true at the connection's end, where ReadSome gives 0, so an empty
  // optional means only that the time ran out.
  if (!WaitReadable(timeout.count())) {
    return std::nullopt;
  }
  return ReadSome(data, size);
}

std::string Socket::SourceAddress() const { return {}; }
bool Socket::HasSentAnything() { return true; }

bool Socket::WriteGathered(const ConstBuffer* buffers, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Stops at the first failure: if the second of three buffers fails, the first has already been
    // written and the third is never tried. With no buffers the result is true.
    if (!WriteAll(buffers[i].data, buffers[i].size)) {
      return false;
    }
  }
  return true;
}

Listener::~Listener() = default;
std::string Listener::Failure() const { return {}; }

namespace {

std::unique_ptr<Socket> ConnectByKind(const Endpoint& endpoint, const Settings& settings) {
  switch (endpoint.kind) {
    case Endpoint::Kind::Pipe:
#if defined(_WIN32)
      return ConnectToPipe(endpoint, settings);
#else
      throw ConnectError("cannot connect to " + endpoint.Text() + ": named pipes are available on Windows only");
#endif
    case Endpoint::Kind::Tcp:
      return ConnectPlainTcp(endpoint);
    case Endpoint::Kind::Tls:
      return ConnectTls(endpoint, settings);
    case Endpoint::Kind::Unix:
      // Leaves the switch for the return below it, which also gives the function a result on every
      // path.
      break;
  }
  return ConnectUnix(endpoint);
}

}  // namespace

std::unique_ptr<Socket> ConnectTo(const Endpoint& endpoint, const Settings& settings) {
  std::unique_ptr<Socket> socket = ConnectByKind(endpoint, settings);
  // Checked before the Hello: a server of another user learns nothing, not even the modules.
  if (auto refusal = RefusalOfServer(socket->Peer())) {
    IPC2_TRACE("ConnectTo", "refused the server at " + endpoint.Text() + ": " + *refusal);
    // The connection is already up at this point; unwinding destroys the socket, so a refused
    // server never reaches the caller.
    throw ConnectError("refusing to connect to " + endpoint.Text() + ": " + *refusal);
  }
  return socket;
}

// No peer is checked here, unlike in ConnectTo: each accepted socket admits its own peer later, in
// Open.
std::unique_ptr<Listener> Listen(const Endpoint& endpoint, const Settings& settings) {
  switch (endpoint.kind) {
    case Endpoint::Kind::Pipe:
#if defined(_WIN32)
      return ListenOnPipe(endpoint, settings);
#else
      throw ProtocolError("cannot listen on " + endpoint.Text() + ": named pipes are available on Windows only");
#endif
    case Endpoint::Kind::Tcp:
      return ListenPlainTcp(endpoint, settings.allowRemote);
    case Endpoint::Kind::Tls:
      return ListenTls(endpoint, settings);
    case Endpoint::Kind::Unix:
      break;
  }
  return ListenUnix(endpoint);
}

}  // namespace zyk::proglibs::ipc2::detail
