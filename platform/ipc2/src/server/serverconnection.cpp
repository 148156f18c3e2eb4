// SPDX-License-Identifier: MIT
#include "server/serverconnection.h"

#include <algorithm>
#include <utility>
#include <vector>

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
        const bool quick = quickCalls_ >= kQuickCalls;
        if (quick) {
          quickSpin_.Spin([this] { return socket_->WaitReadable(0); });
        }
        const auto linger = quick ? kLinger : std::chrono::milliseconds(0);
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
    return CloseFor(std::string("cannot read a request: ") + e.what());
  }
  switch (frame.status) {
    case Frame::Status::Ok:
      break;
    case Frame::Status::Closed:
      return false;
    case Frame::Status::TimedOut:
      return CloseFor("a frame of " + std::to_string(frame.header.payloadLength) + " bytes did not arrive whole within " +
                      std::to_string(settings.frameTimeoutMs) + " ms of its header");
    case Frame::Status::NotAdmitted:
      return CloseFor("a frame of " + std::to_string(frame.header.payloadLength) +
                      " bytes did not fit the server's budget of " + std::to_string(budget.Total()) +
                      " bytes for requests in progress within " + std::to_string(settings.frameTimeoutMs) + " ms");
    case Frame::Status::TooLarge:
      return CloseFor("frame of " + std::to_string(frame.header.payloadLength) + " bytes exceeds the largest frame of " +
                      std::to_string(largestFrame));
    case Frame::Status::UnknownType:
      return CloseFor("unknown frame type " + std::to_string(frame.header.type));
  }
  if (frame.header.type != static_cast<uint8_t>(FrameType::Request)) {
    return CloseFor("a client may not send frame type " + std::to_string(frame.header.type) + " after the handshake");
  }
  // What the request may decode into: a fixed floor every request gets, and up to the ratio times
  // its size from the budget, as far as the budget has room now.
  const int64_t ratioBytes = settings.maxDecodeRatio * static_cast<int64_t>(frame.payload->Size());
  const int64_t decodeShare = budget.TakeUpTo(ratioBytes);
  takenFromBudget_ += decodeShare;
  frame.payload->SetDecodeAllowance(budgets::kDecodeFloor + decodeShare);
  std::shared_ptr<ByteStream> reply;
  std::string whyNone;
  try {
    reply = Answer(std::move(frame.payload), whyNone);
  } catch (const ObjectLimitReached& e) {
    // A flood of such requests writes a record a second, not one each.
    IPC2_TRACE_REPEATED(server_->ObjectLimitTrace(e.ServerWide()), "ServerConnection::Serve",
                        "no reply to a request from " + PeerName() + ": " + e.what());
    parts_->served.End();
    whyNone = e.what();  // the runtime's own limit: the client is told
    reply = nullptr;
  } catch (const std::exception& e) {
    IPC2_TRACE("ServerConnection::Serve", "request from " + PeerName() + " failed: " + e.what());
    whyNone = FailureReason(e, parts_->served.End());
    reply = nullptr;
  }
  // Written now, before the next request is read: the caller has its answer while others run.
  bool written = false;
  if (reply) {
    written = WriteFrame(*socket_, FrameType::Reply, frame.header.callId, reply);
  } else if (auto reason = ReasonPayload(whyNone)) {
    written = WriteFrame(*socket_, FrameType::NoReply, frame.header.callId, reason);
  } else {
    written = WriteFrame(*socket_, FrameType::NoReply, frame.header.callId, nullptr, 0);
  }
  handler_->Free(std::move(reply));
  ReleaseAnswered();  // the caller has its reply already
  return written;
}

bool ServerConnection::CloseFor(const std::string& reason) {
  IPC2_TRACE("ServerConnection::Serve", "closed " + PeerName() + ": " + reason);
  if (auto payload = ReasonPayload(reason)) {
    WriteFrame(*socket_, FrameType::Goodbye, 0, payload);
  }
  return false;
}

void ServerConnection::ReleaseAnswered() {
  if (parts_ != nullptr) {
    parts_->dropAfterReply.DropAll();
  }
  const int64_t taken = std::exchange(takenFromBudget_, 0);
  server_->Budget().Give(taken);
  MemoryTrim::Note(taken);
}

std::shared_ptr<ByteStream> ServerConnection::Answer(std::shared_ptr<ByteStream> request, std::string& whyNone) {
  auto connector = server_->LockConnector();
  if (!connector) {
    whyNone = "the server is shutting down";
    return nullptr;
  }
  parts_->served.Begin(request.get());
  auto reply = connector->Receive(std::move(request), handler_);
  ServedRequest::Outcome outcome = parts_->served.End();
  if (!reply) {
    whyNone = outcome.noReplyReason.empty() ? "the server's object gave no reply" : std::move(outcome.noReplyReason);
  }
  return reply;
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
