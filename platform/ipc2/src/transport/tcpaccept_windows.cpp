// SPDX-License-Identifier: MIT
#include "transport/tcpaccept_windows.h"

#if defined(_WIN32)

#  include <array>
#  include <memory>
#  include <utility>

#  include "transport/localsockets.h"

#  include <mswsock.h>
#  include <winsock2.h>

namespace zyk::proglibs::ipc2::detail {

namespace {

// AcceptEx writes both addresses, each with 16 bytes more than the largest address.
constexpr DWORD kAddressSpace = sizeof(sockaddr_storage) + 16;

// One accept in flight: the socket it accepts into, closed unless handed on, and AcceptEx's buffer.
struct PendingAccept {
  // INVALID_SOCKET means nothing is owned, either because no socket was opened or because it was
  // handed on.
  SOCKET socket = INVALID_SOCKET;
  // The system writes here while the accept is in flight, so the buffer must live until
  // completion.
  std::array<char, 2 * kAddressSpace> addresses{};

  PendingAccept() = default;
  // A copy would close the same handle a second time.
  PendingAccept(const PendingAccept&) = delete;
  PendingAccept& operator=(const PendingAccept&) = delete;
  ~PendingAccept() {
    if (socket != INVALID_SOCKET) {
      ::closesocket(socket);
    }
  }
};

// The client reset or abandoned its connection before AcceptEx completed.
bool PeerLeftFirst(const asio::error_code& error) {
  // Error numbers have meaning only within their category, so an equal number from another one
  // must not match.
  if (error.category() != asio::system_category()) {
    return false;
  }
  const int code = error.value();
  return code == ERROR_NETNAME_DELETED || code == ERROR_CONNECTION_ABORTED || code == WSAECONNRESET ||
         code == WSAECONNABORTED;
}

}  // namespace

void AsyncAcceptPrivate(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& protocol, asio::io_context& peerContext,
                        PrivateAcceptHandler handler) {
  // Shared between this call, which still needs the socket and buffer for AcceptEx, and the
  // completion handler, which keeps both alive afterwards.
  auto pending = std::make_shared<PendingAccept>();
  std::error_code openError;
  const intptr_t opened = OpenPrivateSocket(protocol.family(), protocol.type(), protocol.protocol(), openError);
  if (!openError) {
    pending->socket = static_cast<SOCKET>(opened);
  }
  // The acceptor and peerContext are captured by reference and must outlive the pending accept.
  asio::windows::overlapped_ptr overlapped(
      acceptor.get_executor(), [&acceptor, protocol, &peerContext, pending, handler = std::move(handler)](
                                   asio::error_code error, std::size_t) mutable {
        // A retry opens a fresh socket, and the abandoned one is closed with its PendingAccept.
        // Once the acceptor is closed the error goes to the handler instead, which ends the
        // retries.
        if (PeerLeftFirst(error) && acceptor.is_open()) {
          AsyncAcceptPrivate(acceptor, protocol, peerContext, std::move(handler));
          return;
        }
        asio::ip::tcp::socket socket(peerContext);
        if (!error) {
          // The accepted socket takes on the listener's state; its addresses can be asked for after this.
          const SOCKET listening = acceptor.native_handle();
          if (::setsockopt(pending->socket, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT,
                           reinterpret_cast<const char*>(&listening), sizeof listening) != 0) {
            error = asio::error_code(::WSAGetLastError(), asio::system_category());
          }
        }
        if (!error) {
          socket.assign(protocol, pending->socket, error);
          if (!error) {
            // Given up only after assign succeeded, so exactly one owner closes the handle; on
            // failure PendingAccept still does.
            pending->socket = INVALID_SOCKET;
          }
        }
        handler(error, std::move(socket));
      });
  if (openError) {
    // Reports the failed open through the same completion handler, so the caller has one path for
    // errors.
    overlapped.complete(openError, 0);
    return;
  }
  DWORD received = 0;
  // A receive length of 0 completes the accept on connection, without waiting for the client's
  // first bytes.
  const BOOL done = ::AcceptEx(acceptor.native_handle(), pending->socket, pending->addresses.data(), 0, kAddressSpace,
                               kAddressSpace, &received, overlapped.get());
  const int code = ::WSAGetLastError();
  if (!done && code != WSA_IO_PENDING) {
    overlapped.complete(asio::error_code(code, asio::system_category()), 0);
  } else {
    // Both immediate success and WSA_IO_PENDING queue a completion, so ownership passes to the
    // context; completing it here as well would finish the operation twice.
    overlapped.release();
  }
}

}  // namespace zyk::proglibs::ipc2::detail

#endif  // _WIN32
