// SPDX-License-Identifier: MIT
#include "server/serverconnection.h"

#include <utility>
#include <vector>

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
  auto accepted = ShakeHandsAsServer(
      *socket_, reader_,
      Offer{inForce->component, inForce->checksum, inForce->moduleIds, server_->GetSettings().maxFrameBytes}, deadline,
      timeoutMs, [this] { server_->HandshakeEnded(this); });
  if (!accepted) {
    return false;
  }
  moduleIds_ = std::move(accepted->moduleIds);
  clientReadsReasons_ = accepted->clientReadsReasons;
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
  // Ends the connection for `reason`: a trace record, and a goodbye after the replies before it.
  const auto closeFor = [&](FrameBatch& replies, const std::string& reason) {
    IPC2_TRACE("ServerConnection::Serve", "closed " + PeerName() + ": " + reason);
    if (clientReadsReasons_) {
      replies.Add(FrameType::Goodbye, 0, ReasonPayload(reason));
    }
    return false;
  };
  // Reads one request and serves it, its reply added to `replies`; false when the connection ends.
  const auto serveFrame = [&](FrameBatch& replies) {
    Frame frame;
    try {
      frame = reader_.Next(largestFrame, std::nullopt, false, frameTimeout, admit);
    } catch (const std::exception& e) {
      // No memory for a payload: this connection ends (and says goodbye properly), the others go on.
      return closeFor(replies, std::string("cannot read a request: ") + e.what());
    }
    switch (frame.status) {
      case Frame::Status::Ok:
        break;
      case Frame::Status::Closed:
        return false;
      case Frame::Status::TimedOut:
        return closeFor(replies, "a frame of " + std::to_string(frame.header.payloadLength) +
                                     " bytes did not arrive whole within " + std::to_string(settings.frameTimeoutMs) +
                                     " ms of its header");
      case Frame::Status::NotAdmitted:
        return closeFor(replies, "a frame of " + std::to_string(frame.header.payloadLength) +
                                     " bytes did not fit the server's budget of " + std::to_string(budget.Total()) +
                                     " bytes for requests in progress within " +
                                     std::to_string(settings.frameTimeoutMs) + " ms");
      case Frame::Status::TooLarge:
        return closeFor(replies, "frame of " + std::to_string(frame.header.payloadLength) +
                                     " bytes exceeds the largest frame of " + std::to_string(largestFrame));
      case Frame::Status::UnknownType:
        return closeFor(replies, "unknown frame type " + std::to_string(frame.header.type));
    }
    if (frame.header.type != static_cast<uint8_t>(FrameType::Request)) {
      return closeFor(replies,
                      "a client may not send frame type " + std::to_string(frame.header.type) + " after the handshake");
    }
    // What the request may decode into: a fixed floor every request gets, and up to the ratio times
    // its size from the budget, as far as the budget has room now.
    const int64_t ratioBytes = settings.maxDecodeRatio * static_cast<int64_t>(frame.payload->Size());
    const int64_t decodeShare = budget.TakeUpTo(ratioBytes);
    takenFromBudget += decodeShare;
    frame.payload->SetDecodeAllowance(budgets::kDecodeFloor + decodeShare);
    std::shared_ptr<ByteStream> reply;
    std::string whyNone;
    try {
      reply = Answer(std::move(frame.payload), handler, parts, whyNone);
    } catch (const ObjectLimitReached& e) {
      // A flood of such requests writes a record a second, not one each.
      IPC2_TRACE_REPEATED(server_->ObjectLimitTrace(e.ServerWide()), "ServerConnection::Serve",
                          "no reply to a request from " + PeerName() + ": " + e.what());
      parts.served.End();
      whyNone = e.what();  // the runtime's own limit: the client is told
      reply = nullptr;
    } catch (const std::exception& e) {
      IPC2_TRACE("ServerConnection::Serve", "request from " + PeerName() + " failed: " + e.what());
      whyNone = FailureReason(e, parts.served.End());
      reply = nullptr;
    }
    if (reply) {
      replies.Add(FrameType::Reply, frame.header.callId, std::move(reply));
    } else {
      replies.Add(FrameType::NoReply, frame.header.callId, ReasonPayload(whyNone));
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
                                                     const std::shared_ptr<ConnectionHandler>& handler,
                                                     ConnectionHandler::Parts& parts, std::string& whyNone) {
  auto connector = server_->LockConnector();
  if (!connector) {
    whyNone = "the server is shutting down";
    return nullptr;
  }
  parts.served.Begin(request.get());
  auto reply = connector->Receive(std::move(request), handler);
  ServedRequest::Outcome outcome = parts.served.End();
  if (!reply) {
    whyNone = outcome.noReplyReason.empty() ? "the server's object gave no reply" : std::move(outcome.noReplyReason);
  }
  return reply;
}

std::string ServerConnection::FailureReason(const std::exception& failure,
                                            const ServedRequest::Outcome& outcome) const {
  if (!outcome.noReplyReason.empty()) {
    return outcome.noReplyReason;
  }
  // A stub decodes, gives the request back, then calls its implementation: a stream error before
  // the request is back is the runtime's finding about the request, anything after is the
  // implementation's own.
  if (!outcome.freed && dynamic_cast<const StreamError*>(&failure) != nullptr) {
    return std::string("the request could not be decoded: ") + failure.what();
  }
  const std::string reason = outcome.freed ? "the implementation failed" : "the server could not handle the request";
  return server_->GetSettings().revealExceptions ? reason + ": " + failure.what() : reason;
}

std::shared_ptr<ByteStream> ServerConnection::ReasonPayload(const std::string& reason) {
  if (!clientReadsReasons_) {
    return nullptr;
  }
  try {
    const std::vector<uint8_t> bytes = EncodeReason(reason);
    auto payload = streams_->Take(static_cast<int32_t>(bytes.size()));
    payload->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    return payload;
  } catch (const std::exception&) {
    return nullptr;  // no memory for it: the answer goes without its reason
  }
}

}  // namespace zyk::proglibs::ipc2::detail
