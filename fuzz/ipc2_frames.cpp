// SPDX-License-Identifier: MIT
// Feeds peer bytes to everything the runtime reads from a socket: the frame reader, the handshake
// payload decoders, a whole server connection (handshake, then requests dispatched by object id to
// stubs) and a client channel reading replies. The socket is an in-memory peer whose reads hand
// out the input in small pieces, so the reader's buffering is driven too.
//
// Input: byte 0 picks what is fed, byte 1 the largest piece a read returns and the largest frame a
// connection accepts, the rest is what the peer sends.
//
// Nothing may crash, hang or allocate beyond the input and the frame limit. Checked on the way:
// a frame is read whole or refused, a frame over the limit is refused, a decoded handshake payload
// encodes back to the same bytes, and everything the server writes is a well-formed frame of a
// type a server may send, every request answered under its own call id, in the reasons form only
// when the client asked for it; a client's call without reply has a reason.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection/clientchannel.h"
#include "connection/connectionparts.h"
#include "connection/frameio.h"
#include "connection/handshake.h"
#include "connection/streampool.h"
#include "ipc2/connector.h"
#include "ipc2/error.h"
#include "ipc2/marshallers.h"
#include "server/server.h"
#include "server/serverconnection.h"
#include "trace/trace.h"
#include "wire/framing.h"

namespace {

namespace ipc2 = zyk::proglibs::ipc2;
namespace detail = zyk::proglibs::ipc2::detail;

// Stops the run with the input that broke a rule.
void Require(bool holds) {
  if (!holds) {
    std::abort();
  }
}

// A connected peer that sends the fuzz input and keeps what it is sent.
class PeerSocket final : public detail::Socket {
 public:
  PeerSocket(const uint8_t* data, size_t size, size_t largestRead)
      : data_(data), size_(size), largestRead_(largestRead) {}

  bool WriteAll(const void* header, size_t headerSize, const void* payload, size_t payloadSize) override {
    Keep(header, headerSize);
    Keep(payload, payloadSize);
    return !shut_;
  }
  bool WriteAll(const void* data, size_t size) override {
    Keep(data, size);
    return !shut_;
  }
  size_t ReadSome(void* out, size_t size) override {
    Require(size > 0);
    if (shut_) {
      return 0;
    }
    const size_t n = std::min({size, largestRead_, size_ - position_});
    std::memcpy(out, data_ + position_, n);
    position_ += n;
    return n;
  }
  // Bytes or the end of the input are always at hand: nothing ever waits.
  bool WaitReadable(int64_t) override { return true; }
  void Shutdown() override { shut_ = true; }
  std::string PeerName() const override { return "tcp:fuzz-peer"; }
  detail::PeerIdentity Peer() const override { return {}; }

  const std::vector<uint8_t>& Written() const { return written_; }

 private:
  void Keep(const void* bytes, size_t n) {
    if (!shut_ && n > 0) {
      const auto* begin = static_cast<const uint8_t*>(bytes);
      written_.insert(written_.end(), begin, begin + n);
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  size_t largestRead_;
  bool shut_ = false;
  std::vector<uint8_t> written_;
};

struct ServedObject {};

// After the object id a request holds one operation byte:
//   'E' echo the rest   'N' no reply   'T' throw   'Z' a reply of 0 bytes
//   'O' serve a new object, reply with its id   'R' give back the 4-byte count of references
//   'S' echo one marshalled string   'M' look up the module named by a marshalled string
class FuzzStub final : public ipc2::IStub {
 public:
  FuzzStub(void* address, int32_t objectId, std::shared_ptr<ServedObject> object)
      : address_(address), objectId_(objectId), object_(std::move(object)) {}

  int32_t GetObjectId() override { return objectId_; }
  void* GetImplementationAddress() override { return address_; }
  void IncreaseReferenceCount() override { ++count_; }
  int32_t DecreaseReferenceCount(int32_t n) override {
    count_ = static_cast<int32_t>(static_cast<int64_t>(count_) - n);
    return count_;
  }
  bool IsValid() override { return true; }

  std::shared_ptr<ipc2::ByteStream> Receive(std::shared_ptr<ipc2::ByteStream> request,
                                            std::shared_ptr<ipc2::ConnectionHandler> connection) override {
    const uint8_t op = *request->Read(1);
    switch (op) {
      case 'E': {
        const int32_t n = request->Remaining();
        auto reply = connection->Allocate(n);
        reply->Write(request->Read(n), n);
        return reply;
      }
      case 'N':
        return nullptr;
      case 'Z':
        return connection->Allocate(0);
      case 'O': {
        auto object = std::make_shared<ServedObject>();
        auto stub = connection->GetOrCreateStub(object.get(), "Fuzz", Factory(object));
        auto reply = connection->Allocate(4);
        ipc2::IntMarshaller::Encode(reply, stub->GetObjectId(), connection);
        return reply;
      }
      case 'R': {
        const int32_t count = ipc2::IntMarshaller::Decode(request, connection);
        connection->DecreaseStubReferenceCount(connection->GetStub(objectId_), count, "Fuzz");
        return nullptr;
      }
      case 'S': {
        const std::string text = ipc2::StringMarshaller::Decode(request, connection);
        auto reply = connection->Allocate(ipc2::StringMarshaller::SizeOf(text));
        ipc2::StringMarshaller::Encode(reply, text, connection);
        return reply;
      }
      case 'M': {
        const uint8_t id = connection->GetModuleId(ipc2::StringMarshaller::Decode(request, connection));
        auto reply = connection->Allocate(1);
        reply->Write(&id, 1);
        return reply;
      }
      default:
        throw std::runtime_error("unknown operation");
    }
  }

  static ipc2::StubFactory Factory(std::shared_ptr<ServedObject> object) {
    return [object](void* address, int32_t objectId, std::shared_ptr<ipc2::ConnectionHandler>) {
      return std::make_shared<FuzzStub>(address, objectId, object);
    };
  }

 private:
  void* address_;
  int32_t objectId_;
  std::shared_ptr<ServedObject> object_;
  int32_t count_ = 1;
};

// Reads frames until the input ends or a frame is refused.
void ReadFrames(const uint8_t* data, size_t size, size_t largestRead, int64_t largestPayload, bool wholeFrame) {
  PeerSocket socket(data, size, largestRead);
  detail::StreamPool streams;
  detail::FrameReader reader(socket, streams);
  size_t consumed = 0;
  for (;;) {
    const auto deadline = detail::Clock::now() + std::chrono::seconds(10);
    detail::Frame frame = reader.Next(largestPayload, deadline, wholeFrame);
    if (frame.status == detail::Frame::Status::TooLarge) {
      Require(frame.header.payloadLength > largestPayload);
    }
    if (frame.status != detail::Frame::Status::Ok) {
      Require(frame.status != detail::Frame::Status::TimedOut);
      return;
    }
    // A frame is read whole, exactly as its header says, and never over the limit.
    Require(detail::IsKnownFrameType(frame.header.type));
    Require(frame.header.payloadLength <= largestPayload);
    Require(frame.payload && frame.payload->Size() == static_cast<int32_t>(frame.header.payloadLength));
    Require(std::memcmp(frame.payload->Data(), data + consumed + detail::kFrameHeaderSize,
                        frame.header.payloadLength) == 0);
    consumed += detail::kFrameHeaderSize + frame.header.payloadLength;
    Require(consumed <= size);
    streams.Give(std::move(frame.payload));
  }
}

// A payload that decodes must be exactly what the encoder makes of the result.
void DecodeHandshake(uint8_t which, const uint8_t* data, size_t size) {
  std::vector<uint8_t> again;
  try {
    switch (which % 5) {
      case 0:
        again = detail::EncodeHello(detail::DecodeHello(data, size));
        break;
      case 1:
        again = detail::EncodeWelcome(detail::DecodeWelcome(data, size));
        break;
      case 2:
        again = detail::EncodeRefusal(detail::DecodeRefusal(data, size));
        break;
      case 3:
        again = detail::EncodeWelcome(detail::DecodeWelcome(data, size, true));
        break;
      default: {
        // An empty payload is the older form's no reason; a longer reason than is ever sent is cut.
        const std::string reason = detail::DecodeReason(data, size);
        if (size == 0 || reason.size() > detail::kLargestReason) return;
        again = detail::EncodeReason(reason);
        break;
      }
    }
  } catch (const ipc2::ProtocolError&) {
    return;
  }
  Require(again.size() == size && (size == 0 || std::memcmp(again.data(), data, size) == 0));
}

// The request call ids in the input, as far as its frames can be followed.
std::vector<uint32_t> RequestIds(const uint8_t* data, size_t size) {
  std::vector<uint32_t> ids;
  size_t at = 0;
  while (size - at >= static_cast<size_t>(detail::kFrameHeaderSize)) {
    const detail::FrameHeader header = detail::ReadFrameHeader(data + at);
    if (header.type == static_cast<uint8_t>(detail::FrameType::Request)) {
      ids.push_back(header.callId);
    }
    if (header.payloadLength > size - at - detail::kFrameHeaderSize) {
      break;
    }
    at += detail::kFrameHeaderSize + header.payloadLength;
  }
  return ids;
}

// One server connection over the input, run on this thread from handshake to end.
void ServeConnection(const uint8_t* data, size_t size, size_t largestRead, int64_t largestFrame) {
  auto connector = std::make_shared<ipc2::Connector>();
  ipc2::Settings settings;
  settings.maxFrameBytes = largestFrame;
  auto root = std::make_shared<ServedObject>();
  detail::Registration registration{
      "chconfigi", "Root", root.get(), FuzzStub::Factory(root), detail::NumberModules({"chconfigi", "extra"}),
      "checksum"};
  auto server = std::make_shared<detail::Server>(std::move(registration), connector, settings);
  auto owned = std::make_unique<PeerSocket>(data, size, largestRead);
  PeerSocket& socket = *owned;
  auto connection = std::make_shared<detail::ServerConnection>(server, std::move(owned));
  connection->Run();

  // What the server wrote: frames of server types; after a welcome, one answer per request in order.
  const std::vector<uint8_t>& out = socket.Written();
  const std::vector<uint32_t> requests = RequestIds(data, size);
  // The reasons form only when the client's Hello asked for it: a reason with every NoReply, and at
  // most one Goodbye, last.
  size_t at = 0;
  size_t answers = 0;
  bool welcomed = false;
  bool reasons = false;
  bool saidGoodbye = false;
  while (at < out.size()) {
    Require(!saidGoodbye);
    Require(out.size() - at >= static_cast<size_t>(detail::kFrameHeaderSize));
    const detail::FrameHeader header = detail::ReadFrameHeader(out.data() + at);
    Require(header.payloadLength <= out.size() - at - detail::kFrameHeaderSize);
    const uint8_t* payload = out.data() + at + detail::kFrameHeaderSize;
    switch (static_cast<detail::FrameType>(header.type)) {
      case detail::FrameType::Welcome:
        Require(at == 0 && (header.callId == 0 || header.callId == detail::kHandshakeReasons));
        reasons = header.callId == detail::kHandshakeReasons;
        Require(!reasons || (size >= static_cast<size_t>(detail::kFrameHeaderSize) &&
                             (detail::ReadFrameHeader(data).callId & detail::kHandshakeReasons) != 0));
        detail::DecodeWelcome(payload, header.payloadLength, reasons);
        welcomed = true;
        break;
      case detail::FrameType::Refusal:
        Require(at == 0 && header.callId == 0);
        detail::DecodeRefusal(payload, header.payloadLength);
        break;
      case detail::FrameType::Reply:
      case detail::FrameType::NoReply:
        Require(welcomed && answers < requests.size() && header.callId == requests[answers]);
        if (header.type == static_cast<uint8_t>(detail::FrameType::NoReply)) {
          Require(reasons ? detail::DecodeReason(payload, header.payloadLength).size() <= detail::kLargestReason
                          : header.payloadLength == 0);
        }
        ++answers;
        break;
      case detail::FrameType::Goodbye:
        Require(welcomed && reasons && header.callId == 0);
        detail::DecodeReason(payload, header.payloadLength);
        saidGoodbye = true;
        break;
      default:
        Require(false);
    }
    at += detail::kFrameHeaderSize + header.payloadLength;
  }
}

// A client channel whose server answers with the input; a few callers wait for replies. With
// `reasons`, the server is of the reasons form (its NoReply frames and a Goodbye carry reasons).
void CallServer(const uint8_t* data, size_t size, size_t largestRead, int64_t largestFrame, bool reasons) {
  ipc2::Settings settings;
  settings.maxFrameBytes = largestFrame;
  auto streams = std::make_shared<detail::StreamPool>();
  auto channel = std::make_shared<detail::ClientChannel>(std::make_unique<PeerSocket>(data, size, largestRead),
                                                         "tcp:fuzz", settings, streams);
  channel->SetServerForm(reasons, largestFrame / 2);
  auto connection = std::make_shared<ipc2::ConnectionHandler>(
      std::make_unique<ipc2::ConnectionHandler::Parts>(detail::ModuleIds{}, streams, channel));
  for (int call = 0; call < 4 && connection->IsConnected(); ++call) {
    auto request = connection->Allocate(5);
    ipc2::IntMarshaller::Encode(request, 0, connection);
    const uint8_t op = 'E';
    request->Write(&op, 1);
    std::shared_ptr<ipc2::ByteStream> reply;
    try {
      reply = call == 3 ? connection->Call(std::move(request)) : connection->Send(std::move(request), call % 2 == 0);
    } catch (const ipc2::CallError& error) {
      Require(error.what()[0] != '\0');  // no reply, and a reason for it
      if (!connection->IsConnected()) Require(!connection->LostReason().empty());
      continue;
    } catch (const ipc2::Error&) {
      return;  // the request is over this connection's frame limit
    }
    if (reply) {
      Require(reply->Size() <= largestFrame);
      connection->Free(std::move(reply));
    }
  }
  connection->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    trace_set_sink([](const trace_record*, void*) {}, nullptr);
    return true;
  }();
  (void)quiet;
  if (size < 2) {
    return 0;
  }
  const uint8_t target = data[0];
  // Reads of 1..15 bytes, or as much as asked; frame limits from 0 bytes to 16 KiB, or 1 MiB so that
  // payloads larger than the read buffer are read too.
  const size_t largestRead = (data[1] & 0x0f) == 0 ? SIZE_MAX : (data[1] & 0x0f);
  const int limitShift = data[1] >> 4;
  const int64_t largestFrame = limitShift == 0 ? 0 : int64_t{1} << (limitShift == 15 ? 20 : limitShift);
  data += 2;
  size -= 2;
  switch (target % 4) {
    case 0:
      ReadFrames(data, size, largestRead, largestFrame, (target & 0x10) != 0);
      break;
    case 1:
      DecodeHandshake(target >> 2, data, size);
      break;
    case 2:
      ServeConnection(data, size, largestRead, largestFrame);
      break;
    default:
      CallServer(data, size, largestRead, largestFrame, (target & 0x20) != 0);
      break;
  }
  return 0;
}
