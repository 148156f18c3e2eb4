// SPDX-License-Identifier: MIT
#include "server/serverconnection.h"

#include <algorithm>
#include <utility>

#include "base/memorytrim.h"
#include "base/runtimetrace.h"
#include "base/workerpool.h"
#include "connection/handshake.h"
#include "ipc2/budgets.h"
#include "ipc2/error.h"
#include "wire/framing.h"

namespace zyk::proglibs::ipc2::detail {

namespace {
// What an ended connection frees besides what it noted itself (its objects, buffers and streams),
// for the heap trim: a few hundred ended connections are worth one.
constexpr int64_t kEndedConnectionBytes = int64_t{64} * 1024;
}  // namespace

ServerConnection::ServerConnection(std::shared_ptr<Server> server, std::unique_ptr<Socket> socket)
    : server_(std::move(server)),
      socket_(std::move(socket)),
      streams_(std::make_shared<StreamPool>()),
      reader_(*socket_, *streams_) {
  // Payloads that fit the read buffer are read without the budget: what they hold is bounded per
  // connection, and a legitimate small request never waits behind the large ones of others.
  admit_ = [this](uint32_t length, Clock::time_point deadline) {
    if (length <= budgets::kUnbudgetedPayload) {
      return true;
    }
    if (!server_->Budget().Take(length, deadline)) {
      return false;
    }
    takenFromBudget_ += length;
    return true;
  };
}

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
  servingThread_ = std::this_thread::get_id();
  bool serving = false;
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
      parts_ = built.get();
      parts_->tables.LimitStubs(server_->GetSettings().maxConnectionObjects, server_->Stubs());
      handler_ = std::make_shared<ConnectionHandler>(std::move(built));
      serving = true;
      if (auto connector = server_->LockConnector()) {
        try {
          connector->ClientConnected(handler_);
        } catch (const std::exception& e) {
          IPC2_TRACE("ServerConnection::Run", "ClientConnected for " + PeerName() + " threw: " + e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    IPC2_TRACE("ServerConnection::Run", "connection " + PeerName() + " ended: " + e.what());
    serving = false;
  }
  if (serving) {
    answered_ = Clock::now();  // the Welcome
    Serve();
  } else {
    Finish();
  }
}

void ServerConnection::Resume() {
  servingThread_ = std::this_thread::get_id();
  Serve();
}

void ServerConnection::Serve() {
  try {
    while (!closed_) {
      // Nothing read waits: the next request gets the linger time to arrive before the connection
      // is parked. A connection that cannot be parked waits on in the read.
      if (reader_.Drained()) {
        const auto linger = quickCalls_ >= kQuickCalls ? kLinger : std::chrono::milliseconds(0);
        if (!reader_.AwaitBytes(linger) && Park()) {
          return;  // from here on the connection is the idle watch's, and then another worker's
        }
        quickCalls_ = Clock::now() - answered_ < kQuickGap ? quickCalls_ + 1 : 0;
      }
      if (!ServeNext()) {
        break;
      }
      answered_ = Clock::now();
    }
  } catch (const std::exception& e) {
    IPC2_TRACE("ServerConnection::Serve", "connection " + PeerName() + " ended: " + e.what());
  }
  ReleaseAnswered();
  Finish();
}

bool ServerConnection::Park() {
  reader_.Release();
  streams_->Release();
  servingThread_ = std::thread::id{};
  std::shared_ptr<ServerConnection> self = shared_from_this();
  // What was done before this call happens before the watch hands the connection on.
  if (socket_->WatchReadable([self] {
        try {
          WorkerPool::Shared().Post([self] { self->Resume(); });
        } catch (const std::exception& e) {
          // No memory to hand it on: the connection ends, its client sees it closed.
          IPC2_TRACE("ServerConnection::Park", "closed " + self->PeerName() + ": cannot hand it on: " + e.what());
          self->Close();
        }
      })) {
    return true;
  }
  servingThread_ = std::this_thread::get_id();
  return false;
}

bool ServerConnection::ServeNext() {
  const Settings& settings = server_->GetSettings();
  const int64_t largestFrame = settings.maxFrameBytes;
  // A frame timeout set to 0 or less from C++ means no limit, as for the other timeouts.
  const auto frameTimeout =
      settings.frameTimeoutMs > 0 ? std::optional<std::chrono::milliseconds>(settings.frameTimeoutMs) : std::nullopt;
  RequestBudget& budget = server_->Budget();
  Frame frame;
  try {
    frame = reader_.Next(largestFrame, std::nullopt, false, frameTimeout, admit_);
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
  takenFromBudget_ += decodeShare;
  frame.payload->SetDecodeAllowance(budgets::kDecodeFloor + decodeShare);
  std::shared_ptr<ByteStream> reply;
  try {
    reply = Answer(std::move(frame.payload));
  } catch (const ObjectLimitReached& e) {
    // A flood of such requests writes a record a second, not one each.
    IPC2_TRACE_REPEATED(server_->ObjectLimitTrace(e.ServerWide()), "ServerConnection::Serve",
                        "no reply to a request from " + PeerName() + ": " + e.what());
    reply = nullptr;
  } catch (const std::exception& e) {
    IPC2_TRACE("ServerConnection::Serve", "request from " + PeerName() + " failed: " + e.what());
    reply = nullptr;
  }
  // Written now, before the next request is read: the caller has its answer while others run.
  const bool written = reply ? WriteFrame(*socket_, FrameType::Reply, frame.header.callId, reply)
                             : WriteFrame(*socket_, FrameType::NoReply, frame.header.callId, nullptr, 0);
  handler_->Free(std::move(reply));
  ReleaseAnswered();  // the caller has its reply already
  return written;
}

void ServerConnection::ReleaseAnswered() {
  if (parts_ != nullptr) {
    parts_->dropAfterReply.DropAll();
  }
  const int64_t taken = std::exchange(takenFromBudget_, 0);
  server_->Budget().Give(taken);
  MemoryTrim::Note(taken);
}

std::shared_ptr<ByteStream> ServerConnection::Answer(std::shared_ptr<ByteStream> request) {
  auto connector = server_->LockConnector();
  return connector ? connector->Receive(std::move(request), handler_) : nullptr;
}

void ServerConnection::Finish() {
  closed_ = true;
  try {
    if (handler_) {
      // The objects this connection served are released here, outside every lock.
      parts_->tables.TakeAllStubs().clear();
      if (auto connector = server_->LockConnector()) {
        try {
          connector->Disconnected(handler_);
        } catch (const std::exception& e) {
          IPC2_TRACE("ServerConnection::Run", "Disconnected for " + PeerName() + " threw: " + e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    IPC2_TRACE("ServerConnection::Run", "connection " + PeerName() + " ended: " + e.what());
  }
  // The handler holds this connection (its channel): the cycle ends here.
  handler_.reset();
  parts_ = nullptr;
  server_->HandshakeEnded(this);  // when the handshake threw
  socket_->Shutdown();
  socket_->ReleaseThreadState();
  servingThread_ = std::thread::id{};
  MemoryTrim::Note(kEndedConnectionBytes);
  std::shared_ptr<Server> server = server_;
  server->Ended(this);
}

}  // namespace zyk::proglibs::ipc2::detail
