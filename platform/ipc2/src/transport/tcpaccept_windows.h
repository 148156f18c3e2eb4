// SPDX-License-Identifier: MIT
// Windows: TCP connections accepted into sockets that child processes never inherit, from the
// moment they exist. Asio's accept opens the new socket itself (inheritable) and refuses one that
// is already open, so this is AcceptEx of our own on the listener's completion port.
#pragma once

#if defined(_WIN32)

#  include <asio.hpp>
#  include <functional>

namespace zyk::proglibs::ipc2::detail {

using PrivateAcceptHandler = std::function<void(const asio::error_code& error, asio::ip::tcp::socket socket)>;

// Starts one accept on `acceptor` (open and listening, for `protocol`); `handler` is called on the
// acceptor's context with the connection, a socket of `peerContext`, or with the error (the
// acceptor's close gives operation_aborted or another error while it is closed). A connection whose
// peer left before it was taken is skipped and the accept goes on.
void AsyncAcceptPrivate(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp& protocol, asio::io_context& peerContext,
                        PrivateAcceptHandler handler);

}  // namespace zyk::proglibs::ipc2::detail

#endif  // _WIN32
