// SPDX-License-Identifier: MIT
// The transport seam: byte sockets and listeners (transports: Asio's Unix domain sockets and TCP in
// asiotransport.cpp, TLS over TCP in tls.cpp, named pipes on Windows in pipes_windows.cpp; socket.cpp
// picks one by endpoint kind). Peer checks happen here, as a socket connects or is accepted.
// Framing, call matching and object tables sit above it and never touch the operating system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ipc2/settings.h"
#include "transport/endpoint.h"
#include "transport/peeridentity.h"

namespace zyk::proglibs::ipc2::detail {

// One piece of a gathered write.
struct ConstBuffer {
  const void* data;
  size_t size;
};

// One connected stream socket in blocking mode. Reads and writes may run on different threads at
// once; Shutdown may be called from any thread and wakes a blocked read.
class Socket {
 public:
  virtual ~Socket();
  // Writes a frame header and its payload with one gathered write; false once the connection is gone.
  virtual bool WriteAll(const void* header, size_t headerSize, const void* payload, size_t payloadSize) = 0;
  // Writes one buffer; false once the connection is gone.
  virtual bool WriteAll(const void* data, size_t size) = 0;
  // Writes the buffers in order, as few system calls as the transport allows (several frames that
  // go out together cost one send); false once the connection is gone. By default one WriteAll each.
  virtual bool WriteGathered(const ConstBuffer* buffers, size_t count);
  // Reads up to `size` bytes (at least one); 0 when the connection is gone.
  virtual size_t ReadSome(void* data, size_t size) = 0;
  // True when bytes (or the end) can be read within timeoutMs (negative: no limit).
  virtual bool WaitReadable(int64_t timeoutMs) = 0;
  // Reads as ReadSome does, waiting at most about `timeout` for the first byte: nothing when none
  // came, 0 when the connection is gone. For a server's connection waiting for its next request, on
  // every request: by default WaitReadable, then ReadSome.
  virtual std::optional<size_t> ReadSomeWithin(void* data, size_t size, std::chrono::milliseconds timeout);
  virtual void Shutdown() = 0;
  virtual std::string PeerName() const = 0;
  virtual PeerIdentity Peer() const = 0;
  // An accepted socket admits its peer here, on the connection's thread, within timeoutMs, before
  // anything else is read: the reason when the peer is refused. By default that is the identity
  // check of the peer's user (RefusalOfClient); TLS runs its handshake instead, which checks the
  // client's certificate.
  virtual std::optional<std::string> Open(int64_t timeoutMs);
  // Why the transport ended the connection when the peer said so (a TLS alert); empty otherwise.
  virtual std::string Failure() const;
  // For a connection with nothing to do: calls `onReadable` once, on another thread, when bytes (or
  // the end) can be read, so that no thread waits for them meanwhile (transport/idlewatch.h). False
  // when the transport cannot (the default, and TCP or TLS where the system has no idle watch): the caller
  // then waits itself. Only with no read in progress and nothing read ahead above the system.
  virtual bool WatchReadable(std::function<void()> onReadable);
  // Where an accepted peer connects from, for a server's bound per source: the IP address of a TCP
  // or TLS peer; "" where the transport has none.
  virtual std::string SourceAddress() const;
  // Whether the peer of an accepted socket has sent anything yet (bytes read or waiting, or its
  // end), for a server that must choose which connection still shaking hands to close; callable
  // from any thread. True where the transport cannot tell.
  virtual bool HasSentAnything();
  // Frees what the transport keeps for the calling thread, for a connection thread that is about
  // to end (TLS: OpenSSL's per-thread state), so that nothing of the thread is left when the
  // process exits right after. Nothing by default.
  virtual void ReleaseThreadState();
};

// Connects (and for TLS completes its handshake within the handshake time) and checks who the
// server is: a default Unix socket only in a safe folder, a peer's user under RefusalOfServer.
// Throws ConnectError naming the endpoint. Implemented in socket.cpp, by endpoint kind.
std::unique_ptr<Socket> ConnectTo(const Endpoint& endpoint, const Settings& settings);

// A listening socket with its own accepting thread.
class Listener {
 public:
  virtual ~Listener();
  // Starts the accepting thread; onAccept runs on it for every new connection.
  virtual void Start(std::function<void(std::unique_ptr<Socket>)> onAccept) = 0;
  // Stops accepting, joins the thread and removes the socket file. Idempotent.
  virtual void Stop() = 0;
  virtual std::string EndpointText() const = 0;
  // Why the listener stopped accepting on its own (it wrote a trace record then); empty while it
  // accepts, and for listeners that never stop on their own.
  virtual std::string Failure() const;
};

// Binds and listens (a default Unix socket's folder is made private first); throws ProtocolError
// naming the endpoint when that is not possible (a live server there, an unsafe folder, a remote
// address without permission, unusable TLS files).
std::unique_ptr<Listener> Listen(const Endpoint& endpoint, const Settings& settings);

}  // namespace zyk::proglibs::ipc2::detail
