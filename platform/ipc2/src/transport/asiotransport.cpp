// SPDX-License-Identifier: MIT
// Unix domain sockets and TCP over Asio, blocking sockets with an accepting thread per listener.
#include "transport/asiotransport.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/runtimetrace.h"
#include "ipc2/error.h"
#include "transport/idlewatch.h"
#include "transport/localsockets.h"
#include "transport/tcp.h"
#include "transport/tcpaccept_windows.h"

// Unix domain sockets only on POSIX systems: peer credentials and socket files need them.
#if defined(ASIO_HAS_LOCAL_SOCKETS) && !defined(_WIN32)
#  define IPC2_HAS_UNIX_SOCKETS 1
#endif

#if defined(_WIN32)
#  include <winsock2.h>
#else
#  include <poll.h>
#  include <sys/socket.h>
#  include <sys/time.h>
#endif

namespace zyk::proglibs::ipc2::detail {

namespace {

// True when the descriptor can be read (bytes or the end) within timeoutMs (negative: no limit).
bool WaitReadableHandle(intptr_t nativeHandle, int64_t timeoutMs) {
  const int timeout = timeoutMs < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeoutMs, 1 << 30));
#if defined(_WIN32)
  WSAPOLLFD descriptor{};
  descriptor.fd = static_cast<SOCKET>(nativeHandle);
  descriptor.events = POLLRDNORM;
  const int ready = WSAPoll(&descriptor, 1, timeout);
#else
  pollfd descriptor{};
  descriptor.fd = static_cast<int>(nativeHandle);
  descriptor.events = POLLIN;
  int ready = 0;
  do {
    ready = ::poll(&descriptor, 1, timeout);
  } while (ready < 0 && errno == EINTR);
#endif
  // An error counts as readable: the read that follows reports it.
  return ready != 0;
}

// Blocking sockets need a context but never run it. Leaked: sockets may outlive static destruction.
asio::io_context& SocketContext() {
  static auto* context = new asio::io_context;
  return *context;
}

// Opens `socket` (a socket or an acceptor) on a handle that child processes do not inherit; Asio's
// own open makes inheritable ones, which kept a server's port alive in every child it started.
template <typename AsioSocketType, typename Protocol>
void OpenPrivate(AsioSocketType& socket, const Protocol& protocol, asio::error_code& error) {
  const intptr_t handle = OpenPrivateSocket(protocol.family(), protocol.type(), protocol.protocol(), error);
  if (!error) {
    socket.assign(protocol, static_cast<typename AsioSocketType::native_handle_type>(handle), error);
    if (error) {
      ClosePrivateSocket(handle);
    }
  }
}

template <typename Protocol>
class AsioSocket final : public Socket {
 public:
  AsioSocket(typename Protocol::socket socket, std::string peerName, bool isUnix)
      : socket_(std::move(socket)), peerName_(std::move(peerName)), isUnix_(isUnix) {
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      asio::error_code error;
      const auto remote = socket_.remote_endpoint(error);
      if (!error) {
        sourceAddress_ = remote.address().to_string();
      }
    }
  }

  ~AsioSocket() override {
    asio::error_code ignored;
    socket_.close(ignored);
  }

  bool WriteAll(const void* header, size_t headerSize, const void* payload, size_t payloadSize) override {
    asio::error_code error;
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(header, headerSize),
                                                    asio::buffer(payload, payloadSize)};
    asio::write(socket_, buffers, error);
    return !error;
  }

  bool WriteAll(const void* data, size_t size) override {
    asio::error_code error;
    asio::write(socket_, asio::buffer(data, size), error);
    return !error;
  }

  bool WriteGathered(const ConstBuffer* buffers, size_t count) override {
    // Asio's sequence is a vector per write: the small ones (a few frames) stay on the stack.
    constexpr size_t kOnStack = 16;
    asio::error_code error;
    if (count <= kOnStack) {
      std::array<asio::const_buffer, kOnStack> pieces;
      for (size_t i = 0; i < count; ++i) {
        pieces[i] = asio::buffer(buffers[i].data, buffers[i].size);
      }
      asio::write(socket_, std::span<const asio::const_buffer>(pieces.data(), count), error);
      return !error;
    }
    std::vector<asio::const_buffer> pieces;
    pieces.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      pieces.push_back(asio::buffer(buffers[i].data, buffers[i].size));
    }
    asio::write(socket_, pieces, error);
    return !error;
  }

  size_t ReadSome(void* data, size_t size) override {
    asio::error_code error;
    const size_t n = socket_.read_some(asio::buffer(data, size), error);
    if (!error && n > 0) {
      received_ = true;
    }
    return error ? 0 : n;
  }

  bool WaitReadable(int64_t timeoutMs) override {
    return WaitReadableHandle(static_cast<intptr_t>(socket_.native_handle()), timeoutMs);
  }

#if !defined(_WIN32)
  // The socket's own receive timeout rather than a poll: the kernel's coarse timer (its clock tick)
  // costs next to nothing to arm, where a fine one costs as much as the round trip itself on some
  // virtual machines, and it is one system call a request, as a plain blocking read.
  std::optional<size_t> ReadSomeWithin(void* data, size_t size, std::chrono::milliseconds timeout) override {
    const int fd = static_cast<int>(socket_.native_handle());
    const int flags = timeout.count() <= 0 ? MSG_DONTWAIT : 0;
    if (flags == 0 && timeout != receiveTimeout_) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout);
      const timeval wait{static_cast<time_t>(seconds.count()),
                         static_cast<suseconds_t>(std::chrono::microseconds(timeout - seconds).count())};
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        return Socket::ReadSomeWithin(data, size, timeout);
      }
      receiveTimeout_ = timeout;
    }
    for (;;) {
      const ssize_t n = ::recv(fd, data, size, flags);
      if (n >= 0) {
        return static_cast<size_t>(n);
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return std::nullopt;
      }
      if (errno != EINTR) {
        return 0;  // the read that follows reports the same end
      }
    }
  }
#endif

  bool WatchReadable(std::function<void()> onReadable) override {
    IdleWatch* watch = IdleWatch::Shared();
    return watch != nullptr && watch->Watch(static_cast<intptr_t>(socket_.native_handle()), std::move(onReadable));
  }

  void Shutdown() override {
    // Only the shutdown call, which is safe next to a blocked read on another thread.
    if (!shutDown_.exchange(true)) {
      asio::error_code ignored;
      socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    }
  }

  std::string PeerName() const override { return peerName_; }
  std::string SourceAddress() const override { return sourceAddress_; }

  bool HasSentAnything() override {
    return received_ || WaitReadableHandle(static_cast<intptr_t>(socket_.native_handle()), 0);
  }

  PeerIdentity Peer() const override {
    PeerIdentity peer;
    peer.carriesUser = isUnix_;
    if (isUnix_) {
      auto& socket = const_cast<typename Protocol::socket&>(socket_);
      if (auto uid = PeerUidOf(static_cast<intptr_t>(socket.native_handle()))) {
        peer.user = std::to_string(*uid);
      }
    }
    return peer;
  }

 private:
  typename Protocol::socket socket_;
  std::string peerName_;
  bool isUnix_;
  std::string sourceAddress_;
  std::atomic<bool> shutDown_{false};
  // The receive timeout set on the socket: reads other than ReadSomeWithin wait on past it.
  std::chrono::milliseconds receiveTimeout_{0};
  std::atomic<bool> received_{false};
};

std::string TcpPeerText(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "tcp:" + host + ":" + std::to_string(endpoint.port());
}

template <typename Protocol>
class AsioListener final : public Listener {
 public:
  AsioListener(std::string endpointText, std::string socketPath)
      : endpointText_(std::move(endpointText)), socketPath_(std::move(socketPath)) {}
  ~AsioListener() override { Stop(); }

  typename Protocol::acceptor& Acceptor() { return acceptor_; }
  void SetProtocol(const Protocol& protocol) { protocol_ = protocol; }
  void SetFileIdentity(std::optional<std::pair<uint64_t, uint64_t>> identity) { fileIdentity_ = identity; }
  void SetEndpointText(std::string text) { endpointText_ = std::move(text); }
  void SetWrap(std::function<std::unique_ptr<Socket>(typename Protocol::socket, std::string)> wrap) {
    wrap_ = std::move(wrap);
  }

  void Start(std::function<void(std::unique_ptr<Socket>)> onAccept) override {
    onAccept_ = std::move(onAccept);
    AcceptNext();
    thread_ = std::thread([this] { context_.run(); });
  }

  void Stop() override {
    if (stopped_.exchange(true)) {
      return;
    }
    {
      std::lock_guard lock(backOffMutex_);
      backOffWake_.notify_all();
    }
    asio::post(context_, [this] {
      asio::error_code ignored;
      acceptor_.close(ignored);
    });
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    } else {
      asio::error_code ignored;
      acceptor_.close(ignored);
    }
    if (!socketPath_.empty() && fileIdentity_) {
      RemoveSocketFileIf(socketPath_, *fileIdentity_);
    }
  }

  std::string EndpointText() const override { return endpointText_; }

 private:
#if defined(_WIN32)
  // Windows: an AcceptEx on the listener's completion port into a socket that was opened not
  // inheritable (Asio's own accept would make an inheritable one).
  void AcceptNext() {
    AsyncAcceptPrivate(acceptor_, *protocol_, SocketContext(),
                       [this](const asio::error_code& error, asio::ip::tcp::socket socket) {
                         if (error == asio::error::operation_aborted || !acceptor_.is_open()) {
                           return;
                         }
                         if (error) {
                           Fault(error);
                           return;
                         }
                         backOffTime_ = kFirstBackOff;
                         HandOn(std::move(socket));
                         AcceptNext();
                       });
  }
#else
  // Waits for connections and takes them with AcceptPrivateSocket (Asio's accept makes inheritable
  // sockets, and accept4 makes them close-on-exec at once).
  void AcceptNext() {
    acceptor_.async_wait(asio::socket_base::wait_read, [this](const asio::error_code& error) {
      if (error == asio::error::operation_aborted || !acceptor_.is_open()) {
        return;
      }
      if (error) {
        Fault(error);
        return;
      }
      AcceptWaiting();
    });
  }

  // Takes every connection that is waiting, then waits again.
  void AcceptWaiting() {
    for (;;) {
      asio::error_code error;
      const intptr_t handle = AcceptPrivateSocket(static_cast<intptr_t>(acceptor_.native_handle()), error);
      if (error == std::errc::connection_aborted) {
        continue;  // the peer left before it was taken
      }
      if (error == std::errc::operation_would_block) {
        break;
      }
      if (error) {
        Fault(error);
        return;
      }
      backOffTime_ = kFirstBackOff;
      typename Protocol::socket socket(SocketContext());
      socket.assign(*protocol_, static_cast<typename Protocol::socket::native_handle_type>(handle), error);
      if (error) {
        ClosePrivateSocket(handle);
        continue;
      }
      // The listener is non-blocking for this loop; the connection's reads and writes block.
      socket.non_blocking(false, error);
      HandOn(std::move(socket));
    }
    AcceptNext();
  }
#endif

  // A new connection to the server, through the transport's wrapper (TLS) when there is one.
  void HandOn(typename Protocol::socket socket) {
    std::string peer = PeerText(socket);
    if (wrap_) {
      onAccept_(wrap_(std::move(socket), std::move(peer)));
    } else {
      onAccept_(std::make_unique<AsioSocket<Protocol>>(std::move(socket), std::move(peer), socketPath_.size() > 0));
    }
  }

  // An accept that failed (out of descriptors, most often) is tried again after a pause that grows
  // while it keeps failing: retrying at once spun a core and wrote a record each time. The pause
  // blocks this listener's own thread only, and Stop cuts it short.
  void Fault(const asio::error_code& error) {
    IPC2_TRACE_REPEATED(faultTrace_, "Listener::Accept",
                        "cannot accept on " + endpointText_ + ": " + error.message() + "; trying again in " +
                            std::to_string(backOffTime_.count()) + " ms");
    {
      std::unique_lock lock(backOffMutex_);
      backOffWake_.wait_for(lock, backOffTime_, [this] { return stopped_.load(); });
    }
    backOffTime_ = std::min(backOffTime_ * 2, kLastBackOff);
    if (!stopped_ && acceptor_.is_open()) {
      AcceptNext();
    }
  }

  std::string PeerText(typename Protocol::socket& socket) {
    if constexpr (std::is_same_v<Protocol, asio::ip::tcp>) {
      asio::error_code error;
      auto remote = socket.remote_endpoint(error);
      return error ? std::string("tcp:?") : TcpPeerText(remote);
    } else {
      std::optional<uint32_t> uid = PeerUidOf(static_cast<intptr_t>(socket.native_handle()));
      return endpointText_ + " (peer uid " + (uid ? std::to_string(*uid) : std::string("?")) + ")";
    }
  }

  static constexpr std::chrono::milliseconds kFirstBackOff{10};
  static constexpr std::chrono::milliseconds kLastBackOff{1000};

  asio::io_context context_;
  typename Protocol::acceptor acceptor_{context_};
  std::optional<Protocol> protocol_;
  std::mutex backOffMutex_;
  std::condition_variable backOffWake_;
  std::chrono::milliseconds backOffTime_ = kFirstBackOff;
  RepeatedFaultTrace faultTrace_;
  std::string endpointText_;
  std::string socketPath_;
  std::optional<std::pair<uint64_t, uint64_t>> fileIdentity_;
  std::function<void(std::unique_ptr<Socket>)> onAccept_;
  std::function<std::unique_ptr<Socket>(typename Protocol::socket, std::string)> wrap_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
};

asio::ip::address ParseAddress(const Endpoint& endpoint, const char* failure) {
  asio::error_code error;
  std::string host = endpoint.host == "localhost" ? "127.0.0.1" : endpoint.host;
  auto address = asio::ip::make_address(host, error);
  if (error) {
    // Names are not looked up (that would block without a bound, beside every timeout); localhost
    // is the one name, and it means 127.0.0.1.
    throw ConnectError(std::string(failure) + endpoint.Text() + ": \"" + endpoint.host +
                       "\" is not an IP address; HOST is an IPv4 or [IPv6] address or localhost (host names are "
                       "not looked up)");
  }
  return address;
}

}  // namespace

asio::ip::tcp::socket ConnectTcp(const Endpoint& endpoint) {
  asio::error_code error;
  const asio::ip::tcp::endpoint target(ParseAddress(endpoint, "cannot connect to "), endpoint.port);
  asio::ip::tcp::socket socket(SocketContext());
  OpenPrivate(socket, target.protocol(), error);
  if (!error) {
    socket.connect(target, error);
  }
  if (error) {
    if (error == asio::error::connection_refused) {
      throw ConnectError("no server at " + endpoint.Text());
    }
    throw ConnectError("cannot connect to " + endpoint.Text() + ": " + error.message());
  }
  socket.set_option(asio::ip::tcp::no_delay(true), error);
  return socket;
}

#if defined(IPC2_HAS_UNIX_SOCKETS)
namespace {

// A socket in the default folder, where ResolveEndpoint puts a component's socket.
bool IsDefaultSocket(const std::string& path, const std::string& defaultDir) {
  const std::string prefix = defaultDir + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         path.find('/', prefix.size()) == std::string::npos && path.ends_with(".sock");
}

}  // namespace
#endif

std::unique_ptr<Socket> ConnectPlainTcp(const Endpoint& endpoint) {
  return std::make_unique<AsioSocket<asio::ip::tcp>>(ConnectTcp(endpoint), endpoint.Text(), false);
}

std::unique_ptr<Socket> ConnectUnix(const Endpoint& endpoint) {
#if defined(IPC2_HAS_UNIX_SOCKETS)
  // The default folder may have been made by another user (/tmp/ipc2-<uid> is anyone's to create
  // first): a client trusts a socket there only under the rules a server keeps for the folder.
  const std::string defaultDir = DefaultRuntimeDir();
  if (IsDefaultSocket(endpoint.path, defaultDir)) {
    if (auto refusal = RefusalOfRuntimeDir(defaultDir)) {
      throw ConnectError("refusing to connect to " + endpoint.Text() + ": the socket folder " + defaultDir +
                         " is not safe: " + *refusal);
    }
  }
  asio::error_code error;
  asio::local::stream_protocol::socket socket(SocketContext());
  OpenPrivate(socket, asio::local::stream_protocol(), error);
  if (!error) {
    socket.connect(asio::local::stream_protocol::endpoint(endpoint.path), error);
  }
  if (error) {
    if (error == asio::error::connection_refused || error == asio::error::not_found || error.value() == ENOENT) {
      throw ConnectError("no server at " + endpoint.Text());
    }
    throw ConnectError("cannot connect to " + endpoint.Text() + ": " + error.message());
  }
  return std::make_unique<AsioSocket<asio::local::stream_protocol>>(std::move(socket), endpoint.Text(), true);
#else
  throw ConnectError("cannot connect to " + endpoint.Text() + ": Unix sockets are not available on this system");
#endif
}

std::unique_ptr<Listener> ListenTcp(const Endpoint& endpoint, bool allowRemote, bool authenticated, TcpWrap wrap) {
  asio::error_code error;
  {
    asio::ip::address address;
    try {
      address = ParseAddress(endpoint, "cannot listen on ");
    } catch (const ConnectError& e) {
      throw ProtocolError(e.what());
    }
    if (!address.is_loopback() && !authenticated) {
      if (!allowRemote) {
        throw ProtocolError("refusing to listen on " + endpoint.Text() +
                            ": not a loopback address (set IPC2_ALLOW_REMOTE=1 to allow remote clients)");
      }
      const std::string warning =
          "listening on " + endpoint.Text() + ": connections from other hosts are accepted and NOT authenticated";
      IPC2_TRACE("Listen", warning);
      std::fprintf(stderr, "ipc2: %s\n", warning.c_str());
    }
    auto listener = std::make_unique<AsioListener<asio::ip::tcp>>(endpoint.Text(), "");
    listener->SetWrap(std::move(wrap));
    auto& acceptor = listener->Acceptor();
    const asio::ip::tcp::endpoint local(address, endpoint.port);
    listener->SetProtocol(local.protocol());
    OpenPrivate(acceptor, local.protocol(), error);
#if !defined(_WIN32)
    // Lets a restarted server take its port while old connections linger; on Windows the same
    // option would let another process steal a port in use, so it is left off there.
    if (!error) {
      acceptor.set_option(asio::socket_base::reuse_address(true), error);
    }
#else
    // Windows: no other socket may bind this port while the server holds it, not even one that
    // asks for SO_REUSEADDR.
    if (!error) {
      const BOOL exclusive = TRUE;
      if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                       reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
        error = asio::error_code(::WSAGetLastError(), asio::error::get_system_category());
      }
    }
#endif
    if (!error) {
      acceptor.bind(local, error);
    }
    if (!error) {
      acceptor.listen(asio::socket_base::max_listen_connections, error);
    }
#if !defined(_WIN32)
    // The accepting loop takes connections until none waits.
    if (!error) {
      acceptor.non_blocking(true, error);
    }
#endif
    if (error) {
      if (error == asio::error::address_in_use) {
        // All the system says is that another socket holds the port: a server, or a connection
        // that has not finished closing.
        throw ProtocolError("cannot listen on " + endpoint.Text() +
                            ": the port is in use (a program listens there, or a connection on it is still closing)");
      }
      throw ProtocolError("cannot listen on " + endpoint.Text() + ": " + error.message());
    }
    // Port 0 asks for any free port: report the one taken.
    const auto bound = acceptor.local_endpoint(error);
    if (!error) {
      listener->SetEndpointText((endpoint.kind == Endpoint::Kind::Tls ? "tls" : "tcp") + TcpPeerText(bound).substr(3));
    }
    return listener;
  }
}

std::unique_ptr<Listener> ListenPlainTcp(const Endpoint& endpoint, bool allowRemote) {
  return ListenTcp(endpoint, allowRemote, false, nullptr);
}

std::unique_ptr<Listener> ListenUnix(const Endpoint& endpoint) {
#if defined(IPC2_HAS_UNIX_SOCKETS)
  // The default socket folder is made private; a folder named in an endpoint is the caller's.
  const std::string defaultDir = DefaultRuntimeDir();
  if (IsDefaultSocket(endpoint.path, defaultDir)) {
    PrepareRuntimeDir(defaultDir);
  }
  asio::error_code error;
  RemoveStaleSocket(endpoint.path);
  auto listener = std::make_unique<AsioListener<asio::local::stream_protocol>>(endpoint.Text(), endpoint.path);
  auto& acceptor = listener->Acceptor();
  const asio::local::stream_protocol::endpoint local(endpoint.path);
  listener->SetProtocol(local.protocol());
  OpenPrivate(acceptor, local.protocol(), error);
  if (!error) {
    acceptor.bind(local, error);
  }
  if (error) {
    throw ProtocolError("cannot listen on " + endpoint.Text() + ": " + error.message());
  }
  listener->SetFileIdentity(SocketFileIdentity(endpoint.path));
  // Private before anyone can connect: listen comes after the mode change.
  RestrictSocketFile(endpoint.path);
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (!error) {
    acceptor.non_blocking(true, error);
  }
  if (error) {
    throw ProtocolError("cannot listen on " + endpoint.Text() + ": " + error.message());
  }
  return listener;
#else
  throw ProtocolError("cannot listen on " + endpoint.Text() + ": Unix sockets are not available on this system");
#endif
}

}  // namespace zyk::proglibs::ipc2::detail
