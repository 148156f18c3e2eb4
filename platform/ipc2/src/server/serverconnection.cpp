// SPDX-License-Identifier: MIT
#include "server/serverconnection.h"

#include <utility>

#include "base/runtimetrace.h"
#include "connection/connectionparts.h"
#include "ipc2/error.h"
#include "transport/tls.h"
#include "wire/framing.h"
#include "wire/littleendian.h"

namespace zyk::proglibs::ipc2::detail {

namespace {

// Payloads up to this size are read without taking from the server's budget (the frame reader's
// buffer holds them anyway).
constexpr uint32_t kUnbudgetedPayload = 64 * 1024;
// What every request may decode into whatever the budget says, so that ordinary calls are served
// while others hold the budget.
constexpr int64_t kDecodeFloor = 64 * 1024;

}  // namespace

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
  // The registration in force when the handshake began, even if it is replaced meanwhile.
  const std::shared_ptr<const Registration> held = server_->CurrentRegistration();
  const Registration& registration = *held;
  // The transport's own handshake (TLS, a pipe reading its client's token) and the hello share the
  // handshake time; the peer is known once the transport's handshake is done.
  const int64_t timeoutMs = server_->GetSettings().handshakeTimeoutMs;
  const auto deadline = DeadlineAfter(timeoutMs);
  if (auto refusal = socket_->Open(timeoutMs)) {
    Refuse(*refusal);
    return false;
  }
  if (auto refusal = RefusalOfClient(socket_->Peer())) {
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
    case Frame::Status::NotAdmitted:  // the handshake has no admission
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

namespace {
// A batch of replies is written once it holds this many frames or bytes, so that a client sending
// without pause still gets its replies as it goes.
constexpr size_t kLargestReplyBatch = 64;
constexpr size_t kLargestReplyBatchBytes = 256 * 1024;
}  // namespace

void ServerConnection::Serve(const std::shared_ptr<ConnectionHandler>& handler) {
  const Settings& settings = server_->GetSettings();
  const int64_t largestFrame = settings.maxFrameBytes;
  // A frame timeout set to 0 or less from C++ means no limit, as for the other timeouts.
  const auto frameTimeout =
      settings.frameTimeoutMs > 0 ? std::optional<std::chrono::milliseconds>(settings.frameTimeoutMs) : std::nullopt;
  RequestBudget& budget = server_->Budget();
  // Bytes of the current batch's requests taken from the server's budget: given back once their
  // replies are written and what they decoded into (kept until then) is dropped.
  int64_t held = 0;
  // Payloads that fit the read buffer are read without the budget: what they hold is bounded per
  // connection, and a legitimate small request never waits behind the large ones of others.
  const FrameReader::Admission admit = [&](uint32_t length, Clock::time_point deadline) {
    if (length <= kUnbudgetedPayload) {
      return true;
    }
    if (!budget.Take(length, deadline)) {
      return false;
    }
    held += length;
    return true;
  };
  const auto settle = [&] {
    ConnectionHandler::Parts::Of(*handler).afterReply.DropAll();
    budget.Give(std::exchange(held, 0));
  };
  // Reads one request and serves it, its reply added to `replies`; false when the connection ends.
  const auto serveFrame = [&](FrameBatch& replies) {
    Frame frame;
    try {
      frame = reader_.Next(largestFrame, std::nullopt, false, frameTimeout, admit);
    } catch (const std::exception& e) {
      // No memory for a payload: this connection ends (and says goodbye properly), the others go on.
      IPC2_TRACE("ServerConnection::Serve", "closed " + PeerName() + ": cannot read a request: " + e.what());
      return false;
    }
    switch (frame.status) {
      case Frame::Status::Ok:
        break;
      case Frame::Status::Closed:
        return false;
      case Frame::Status::TimedOut:
        IPC2_TRACE("ServerConnection::Serve", "closed " + PeerName() + ": a frame of " +
                                                  std::to_string(frame.header.payloadLength) +
                                                  " bytes did not arrive whole within " +
                                                  std::to_string(settings.frameTimeoutMs) + " ms of its header");
        return false;
      case Frame::Status::NotAdmitted:
        IPC2_TRACE("ServerConnection::Serve",
                   "closed " + PeerName() + ": a frame of " + std::to_string(frame.header.payloadLength) +
                       " bytes did not fit the server's budget of " + std::to_string(budget.Total()) +
                       " bytes for requests in progress within " + std::to_string(settings.frameTimeoutMs) + " ms");
        return false;
      case Frame::Status::TooLarge:
        IPC2_TRACE("ServerConnection::Serve",
                   "closed " + PeerName() + ": frame of " + std::to_string(frame.header.payloadLength) +
                       " bytes exceeds the largest frame of " + std::to_string(largestFrame));
        return false;
      case Frame::Status::UnknownType:
        IPC2_TRACE("ServerConnection::Serve",
                   "closed " + PeerName() + ": unknown frame type " + std::to_string(frame.header.type));
        return false;
    }
    if (frame.header.type != static_cast<uint8_t>(FrameType::Request)) {
      IPC2_TRACE("ServerConnection::Serve", "closed " + PeerName() + ": a client may not send frame type " +
                                                std::to_string(frame.header.type) + " after the handshake");
      return false;
    }
    // What the request may decode into: a fixed floor every request gets, and up to the ratio times
    // its size from the budget, as far as the budget has room now.
    const int64_t ratioBytes = settings.maxDecodeRatio * static_cast<int64_t>(frame.payload->Size());
    const int64_t decodeShare = budget.TakeUpTo(ratioBytes);
    held += decodeShare;
    frame.payload->SetDecodeAllowance(kDecodeFloor + decodeShare);
    std::shared_ptr<ByteStream> reply;
    try {
      reply = Answer(std::move(frame.payload), handler);
    } catch (const std::exception& e) {
      IPC2_TRACE("ServerConnection::Serve", "request from " + PeerName() + " failed: " + e.what());
      reply = nullptr;
    }
    if (reply) {
      replies.Add(FrameType::Reply, frame.header.callId, std::move(reply));
    } else {
      replies.Add(FrameType::NoReply, frame.header.callId, nullptr);
    }
    return true;
  };

  FrameBatch replies;
  bool open = true;
  while (open && !closed_) {
    // Waits for the next request, then serves in order whatever else the same receive brought,
    // and answers them all with one write.
    open = serveFrame(replies);
    while (open && !closed_ && reader_.HasBufferedFrame() && replies.Count() < kLargestReplyBatch &&
           replies.Bytes() < kLargestReplyBatchBytes) {
      open = serveFrame(replies);
    }
    if (!replies.Empty()) {
      const bool written = replies.Write(*socket_);
      replies.Clear([&](std::shared_ptr<ByteStream> reply) { handler->Free(std::move(reply)); });
      settle();  // the callers have their replies already
      if (!written) {
        return;
      }
    }
  }
  settle();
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
