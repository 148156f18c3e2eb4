// SPDX-License-Identifier: MIT
#include "server/serverconnection.h"

#include "base/runtimetrace.h"
#include "connection/connectionparts.h"
#include "ipc2/error.h"
#include "transport/tls.h"
#include "wire/framing.h"
#include "wire/littleendian.h"

namespace zyk::proglibs::ipc2::detail {

ServerConnection::ServerConnection(std::shared_ptr<Server> server, std::unique_ptr<Socket> socket)
    : server_(std::move(server)),
      socket_(std::move(socket)),
      streams_(std::make_shared<StreamPool>()),
      reader_(*socket_, *streams_) {}

ServerConnection::~ServerConnection() = default;

std::shared_ptr<ByteStream> ServerConnection::Send(std::shared_ptr<ByteStream>, bool) { return nullptr; }

void ServerConnection::Close() {
  closed_ = true;
  socket_->Shutdown();
}

void ServerConnection::Refuse(const std::string& reason) {
  IPC2_TRACE("ServerConnection::Handshake", "refused " + socket_->PeerName() + ": " + reason);
  const auto refusal = EncodeRefusal(reason);
  WriteFrame(*socket_, FrameType::Refusal, 0, refusal.data(), refusal.size());
}

bool ServerConnection::Handshake() {
  const Registration& registration = server_->GetRegistration();
  if (auto refusal = RefusalOfClient(socket_->Peer())) {
    Refuse(*refusal);
    return false;
  }
  // The transport's own handshake (TLS) and the hello share the handshake time.
  const int64_t timeoutMs = server_->GetSettings().handshakeTimeoutMs;
  const auto deadline = DeadlineAfter(timeoutMs);
  if (auto refusal = socket_->Open(timeoutMs)) {
    Refuse(*refusal);
    return false;
  }
  Frame frame = reader_.Next(kLargestHandshakeFrame, deadline, true);
  const std::string peer = socket_->PeerName();
  switch (frame.status) {
    case Frame::Status::Ok:
      break;
    case Frame::Status::TimedOut:
      IPC2_TRACE("ServerConnection::Handshake",
                 "closed " + peer + ": no handshake within " + std::to_string(timeoutMs) + " ms");
      return false;
    case Frame::Status::Closed:
      IPC2_TRACE("ServerConnection::Handshake", "closed " + peer + ": the peer left during the handshake");
      return false;
    case Frame::Status::TooLarge:
      IPC2_TRACE("ServerConnection::Handshake", "closed " + peer + ": handshake frame of " +
                                                    std::to_string(frame.header.payloadLength) + " bytes is too large");
      return false;
    case Frame::Status::UnknownType:
      IPC2_TRACE("ServerConnection::Handshake",
                 "closed " + peer + ": unknown frame type " + std::to_string(frame.header.type));
      return false;
  }
  if (frame.header.type != static_cast<uint8_t>(FrameType::Hello)) {
    IPC2_TRACE("ServerConnection::Handshake",
               "closed " + peer + ": expected a hello frame, got frame type " + std::to_string(frame.header.type));
    return false;
  }
  Hello hello;
  try {
    hello = DecodeHello(frame.payload->Data(), static_cast<size_t>(frame.payload->Size()));
  } catch (const ProtocolError& e) {
    Refuse(e.what());
    return false;
  }
  if (hello.component != registration.component) {
    Refuse("this server serves " + registration.component + ", not " + hello.component);
    return false;
  }
  Welcome welcome;
  welcome.component = registration.component;
  welcome.checksum = registration.checksum;
  for (const auto& module : hello.modules) {
    uint8_t id = 0;
    for (size_t i = 0; i < registration.modules.size() && i < 255; ++i) {
      if (registration.modules[i] == module) {
        id = static_cast<uint8_t>(i + 1);
        break;
      }
    }
    if (id == 0) {
      Refuse("module " + module + " is not served by " + registration.component);
      return false;
    }
    welcome.moduleIds.emplace_back(module, id);
  }
  moduleIds_ = welcome.moduleIds;
  const auto payload = EncodeWelcome(welcome);
  return WriteFrame(*socket_, FrameType::Welcome, 0, payload.data(), payload.size());
}

void ServerConnection::Run() {
  threadId_ = std::this_thread::get_id();
  try {
    if (!closed_ && Handshake()) {
      auto handler = std::make_shared<ConnectionHandler>(
          std::make_unique<ConnectionHandler::Parts>(true, moduleIds_, streams_, shared_from_this()));
      if (auto connector = server_->LockConnector()) {
        try {
          connector->ClientConnected(handler);
        } catch (const std::exception& e) {
          IPC2_TRACE("ServerConnection::Run", "ClientConnected for " + PeerName() + " threw: " + e.what());
        }
      }
      Serve(handler);
      closed_ = true;
      // The objects this connection served are released here, outside every lock.
      ConnectionHandler::Parts::Of(*handler).tables.TakeAllStubs().clear();
      if (auto connector = server_->LockConnector()) {
        try {
          connector->Disconnected(handler);
        } catch (const std::exception& e) {
          IPC2_TRACE("ServerConnection::Run", "Disconnected for " + PeerName() + " threw: " + e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    IPC2_TRACE("ServerConnection::Run", "connection " + PeerName() + " ended: " + e.what());
  }
  closed_ = true;
  socket_->Shutdown();
  ReleaseTlsThreadState();
  std::shared_ptr<Server> server = server_;
  server->Ended(this);
}

void ServerConnection::Serve(const std::shared_ptr<ConnectionHandler>& handler) {
  const int64_t largestFrame = server_->GetSettings().maxFrameBytes;
  while (!closed_) {
    Frame frame;
    try {
      frame = reader_.Next(largestFrame, std::nullopt);
    } catch (const std::exception& e) {
      // No memory for a payload: this connection ends (and says goodbye properly), the others go on.
      IPC2_TRACE("ServerConnection::Serve", "closed " + PeerName() + ": cannot read a request: " + e.what());
      return;
    }
    switch (frame.status) {
      case Frame::Status::Ok:
        break;
      case Frame::Status::Closed:
      case Frame::Status::TimedOut:
        return;
      case Frame::Status::TooLarge:
        IPC2_TRACE("ServerConnection::Serve",
                   "closed " + PeerName() + ": frame of " + std::to_string(frame.header.payloadLength) +
                       " bytes exceeds the largest frame of " + std::to_string(largestFrame));
        return;
      case Frame::Status::UnknownType:
        IPC2_TRACE("ServerConnection::Serve",
                   "closed " + PeerName() + ": unknown frame type " + std::to_string(frame.header.type));
        return;
    }
    if (frame.header.type != static_cast<uint8_t>(FrameType::Request)) {
      IPC2_TRACE("ServerConnection::Serve", "closed " + PeerName() + ": a client may not send frame type " +
                                                std::to_string(frame.header.type) + " after the handshake");
      return;
    }
    std::shared_ptr<ByteStream> reply;
    try {
      reply = Answer(std::move(frame.payload), handler);
    } catch (const std::exception& e) {
      IPC2_TRACE("ServerConnection::Serve", "request from " + PeerName() + " failed: " + e.what());
      reply = nullptr;
    }
    const bool written = reply ? WriteFrame(*socket_, FrameType::Reply, frame.header.callId, reply)
                               : WriteFrame(*socket_, FrameType::NoReply, frame.header.callId, nullptr, 0);
    if (reply) {
      handler->Free(std::move(reply));
    }
    if (!written) {
      return;
    }
  }
}

std::shared_ptr<ByteStream> ServerConnection::Answer(std::shared_ptr<ByteStream> request,
                                                     const std::shared_ptr<ConnectionHandler>& handler) {
  // The root object is the connection's own once made: only a connection without one needs the
  // registration, so a withdrawn or replaced registration leaves open connections working.
  if (request->Remaining() >= 4 && ReadLe32(request->Data() + request->ReadPosition()) == 0 && !handler->GetStub(0) &&
      !server_->MakeRootStub(handler)) {
    IPC2_TRACE("ServerConnection::Answer", "root request from " + PeerName() + " while nothing is registered");
    return nullptr;
  }
  auto connector = server_->LockConnector();
  return connector ? connector->Receive(std::move(request), handler) : nullptr;
}

}  // namespace zyk::proglibs::ipc2::detail
