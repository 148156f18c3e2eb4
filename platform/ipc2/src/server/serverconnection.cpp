// SPDX-License-Identifier: MIT
#include "server/serverconnection.h"

#include <utility>

#include "base/runtimetrace.h"
#include "connection/handshake.h"
#include "ipc2/budgets.h"
#include "ipc2/error.h"
#include "wire/framing.h"

namespace zyk::proglibs::ipc2::detail {

ServerConnection::ServerConnection(std::shared_ptr<Server> server, std::unique_ptr<Socket> socket)
    : server_(std::move(server)),
      socket_(std::move(socket)),
      streams_(std::make_shared<StreamPool>()),
      reader_(*socket_, *streams_) {}

ServerConnection::~ServerConnection() = default;

void ServerConnection::Close() {
  closed_ = true;
  socket_->Shutdown();
}

bool ServerConnection::Handshake() {
  // The registration in force when the handshake began, even if it is replaced meanwhile.
  const std::shared_ptr<const Registration> inForce = server_->CurrentRegistration();
  // The transport's own admission (the peer's identity, TLS) and the hello share the handshake time.
  const int64_t timeoutMs = server_->GetSettings().handshakeTimeoutMs;
  const auto deadline = DeadlineAfter(timeoutMs);
  if (auto refusal = socket_->Open(timeoutMs)) {
    // A connection closed while it shook hands (to make room, or the server stopping) was traced
    // by whoever closed it.
    if (!closed_) {
      IPC2_TRACE_OF_KIND(HandshakeFaultTraces(), *refusal, "ServerConnection::Handshake",
                         "refused " + socket_->PeerName() + ": " + *refusal);
      WriteRefusal(*socket_, *refusal);
    }
    return false;
  }
  // Through once the Hello is accepted: the client may connect again as soon as it has the Welcome.
  auto moduleIds =
      ShakeHandsAsServer(*socket_, reader_, Offer{inForce->component, inForce->checksum, inForce->moduleIds}, deadline,
                         timeoutMs, [this] { server_->HandshakeEnded(this); });
  if (!moduleIds) {
    return false;
  }
  moduleIds_ = std::move(*moduleIds);
  return true;
}

void ServerConnection::Run() {
  threadId_ = std::this_thread::get_id();
  try {
    const bool shookHands = !closed_ && Handshake();
    server_->HandshakeEnded(this);  // a refused one too
    if (shookHands) {
      // The parts stay this connection's to use; the handler owns them, and outlives their use here.
      auto built = std::make_unique<ConnectionHandler::Parts>(
          moduleIds_, streams_, shared_from_this(),
          [this](ObjectTables& tables, const std::shared_ptr<ConnectionHandler>& connection) {
            return server_->MakeRootStub(tables, connection);
          });
      ConnectionHandler::Parts& parts = *built;
      parts.tables.LimitStubs(server_->GetSettings().maxConnectionObjects, server_->Stubs());
      auto handler = std::make_shared<ConnectionHandler>(std::move(built));
      if (auto connector = server_->LockConnector()) {
        try {
          connector->ClientConnected(handler);
        } catch (const std::exception& e) {
          IPC2_TRACE("ServerConnection::Run", "ClientConnected for " + PeerName() + " threw: " + e.what());
        }
      }
      Serve(handler, parts);
      closed_ = true;
      // The objects this connection served are released here, outside every lock.
      parts.tables.TakeAllStubs().clear();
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
  server_->HandshakeEnded(this);  // when the handshake threw
  closed_ = true;
  socket_->Shutdown();
  socket_->ReleaseThreadState();
  std::shared_ptr<Server> server = server_;
  server->Ended(this);
}

namespace {
// A batch of replies is written once it holds this many frames or bytes, so that a client sending
// without pause still gets its replies as it goes.
constexpr size_t kLargestReplyBatch = 64;
constexpr size_t kLargestReplyBatchBytes = size_t{256} * 1024;
}  // namespace

void ServerConnection::Serve(const std::shared_ptr<ConnectionHandler>& handler, ConnectionHandler::Parts& parts) {
  const Settings& settings = server_->GetSettings();
  const int64_t largestFrame = settings.maxFrameBytes;
  // A frame timeout set to 0 or less from C++ means no limit, as for the other timeouts.
  const auto frameTimeout =
      settings.frameTimeoutMs > 0 ? std::optional<std::chrono::milliseconds>(settings.frameTimeoutMs) : std::nullopt;
  RequestBudget& budget = server_->Budget();
  // Bytes of the current batch's requests taken from the server's budget: given back once their
  // replies are written and what they decoded into (kept until then) is dropped.
  int64_t takenFromBudget = 0;
  // Payloads that fit the read buffer are read without the budget: what they hold is bounded per
  // connection, and a legitimate small request never waits behind the large ones of others.
  const FrameReader::Admission admit = [&](uint32_t length, Clock::time_point deadline) {
    if (length <= budgets::kUnbudgetedPayload) {
      return true;
    }
    if (!budget.Take(length, deadline)) {
      return false;
    }
    takenFromBudget += length;
    return true;
  };
  // Once replies are written: what their requests decoded into is dropped, and their bytes go
  // back to the budget.
  const auto releaseAnswered = [&] {
    parts.dropAfterReply.DropAll();
    budget.Give(std::exchange(takenFromBudget, 0));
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
    takenFromBudget += decodeShare;
    frame.payload->SetDecodeAllowance(budgets::kDecodeFloor + decodeShare);
    std::shared_ptr<ByteStream> reply;
    try {
      reply = Answer(std::move(frame.payload), handler);
    } catch (const ObjectLimitReached& e) {
      // A flood of such requests writes a record a second, not one each.
      IPC2_TRACE_REPEATED(server_->ObjectLimitTrace(e.ServerWide()), "ServerConnection::Serve",
                          "no reply to a request from " + PeerName() + ": " + e.what());
      reply = nullptr;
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
      releaseAnswered();  // the callers have their replies already
      if (!written) {
        return;
      }
    }
  }
  releaseAnswered();
}

std::shared_ptr<ByteStream> ServerConnection::Answer(std::shared_ptr<ByteStream> request,
                                                     const std::shared_ptr<ConnectionHandler>& handler) {
  auto connector = server_->LockConnector();
  return connector ? connector->Receive(std::move(request), handler) : nullptr;
}

}  // namespace zyk::proglibs::ipc2::detail
