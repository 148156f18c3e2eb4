// SPDX-License-Identifier: MIT
#include "connection/handshake.h"

#include <utility>

#include "base/runtimetrace.h"
#include "ipc2/error.h"
#include "wire/framing.h"

namespace zyk::proglibs::ipc2::detail {

namespace {

// The server's trace record of a refusal, and the Refusal itself.
void Refuse(Socket& socket, const std::string& reason) {
  // The reason is part of the kind, so refusals for different reasons are limited apart from each
  // other; the peer's name is only in the text, so many peers refused for one reason share one
  // limit.
  IPC2_TRACE_OF_KIND(HandshakeFaultTraces(), "refused: " + reason, "ShakeHandsAsServer",
                     "refused " + socket.PeerName() + ": " + reason);
  // The result is dropped: ShakeHandsAsServer returns nothing after a refusal, whether or not the
  // client could still be told.
  WriteRefusal(socket, reason);
}

// A record of a handshake the server ends, one of its kind a second.
void Closed(const char* kind, const std::string& peer, const std::string& why) {
  IPC2_TRACE_OF_KIND(HandshakeFaultTraces(), kind, "ShakeHandsAsServer", "closed " + peer + ": " + why);
}

}  // namespace

RepeatedFaultTraces& HandshakeFaultTraces() {
  static auto* traces = new RepeatedFaultTraces;  // leaked: usable from static destructors
  return *traces;
}

ModuleIds NumberModules(const std::vector<std::string>& modules) {
  // Checked before the cast below: an id is one byte, so at i = 255 the sum 256 would wrap to 0,
  // which ShakeHandsAsServer reads as not served.
  if (modules.size() > kLargestModuleCount) {
    throw Error(std::to_string(modules.size()) + " modules given, at most " + std::to_string(kLargestModuleCount) +
                " allowed on a connection");
  }
  ModuleIds ids;
  ids.reserve(modules.size());
  for (size_t i = 0; i < modules.size(); ++i) {
    // The id is the position plus one: {"a", "b"} gives a 1 and b 2.
    ids.emplace_back(modules[i], static_cast<uint8_t>(i + 1));
  }
  return ids;
}

bool WriteRefusal(Socket& socket, const std::string& reason) {
  const auto refusal = EncodeRefusal(reason);
  return WriteFrame(socket, FrameType::Refusal, 0, refusal.data(), refusal.size());
}

ModuleIds ShakeHandsAsClient(Socket& socket, FrameReader& reader, const std::string& peerName,
                             const std::string& component, const std::vector<std::string>& modules, int64_t timeoutMs) {
  try {
    // The ids are thrown away, since the server chooses the ones this connection uses; only the
    // exception matters here.
    NumberModules(modules);  // the limit, before anything is sent
  } catch (const Error& e) {
    throw ConnectError("cannot connect to " + peerName + ": " + e.what());
  }
  const std::vector<uint8_t> hello = EncodeHello(Hello{kRuntimeProtocolVersion, component, modules});
  // A server that refuses (another user, a full server) may write its Refusal and close before the
  // Hello is through: a failed write is not the end, the Refusal may still be waiting to be read.
  const bool helloWritten = WriteFrame(socket, FrameType::Hello, 0, hello.data(), hello.size());
  // The deadline is computed after the Hello was written, so time spent writing is not taken from
  // timeoutMs.
  Frame frame = reader.Next(kLargestHandshakeFrame, DeadlineAfter(timeoutMs), true);
  switch (frame.status) {
    case Frame::Status::Ok:
      break;
    case Frame::Status::TimedOut:
      throw ConnectError("cannot connect to " + peerName +
                         ": the server accepted the connection but did not complete the handshake within " +
                         std::to_string(timeoutMs) + " ms");
    case Frame::Status::Closed:
      // A failure the socket recorded is more exact than the general message below, so it is used
      // when there is one.
      if (const std::string failure = socket.Failure(); !failure.empty()) {
        throw ConnectError("cannot connect to " + peerName + ": " + failure);
      }
      // Only when the Hello was written in full does the message put the closing down to the
      // server.
      throw ConnectError("cannot connect to " + peerName +
                         (helloWritten ? ": the server closed the connection during the handshake"
                                       : ": the connection closed during the handshake"));
    default:
      throw ConnectError("cannot connect to " + peerName + ": the server's handshake answer is not valid");
  }
  // Points into frame.payload, so frame has to stay as it is until the decoding below is done.
  const uint8_t* payload = frame.payload->Data();
  const auto size = static_cast<size_t>(frame.payload->Size());
  try {
    // Looked at before the check for a Welcome, so that the server's own reason reaches the caller
    // instead of a complaint about the frame type.
    if (frame.header.type == static_cast<uint8_t>(FrameType::Refusal)) {
      throw ConnectError("server refused: " + DecodeRefusal(payload, size) + " (" + peerName + ")");
    }
    if (frame.header.type != static_cast<uint8_t>(FrameType::Welcome)) {
      throw ConnectError("cannot connect to " + peerName + ": the server answered the handshake with frame type " +
                         std::to_string(frame.header.type));
    }
    Welcome welcome = DecodeWelcome(payload, size);
    if (welcome.component != component) {
      throw ConnectError("cannot connect to " + peerName + ": the server there serves " + welcome.component + ", not " +
                         component);
    }
    // Must come before the loop, which indexes welcome.moduleIds by positions of `modules`.
    if (welcome.moduleIds.size() != modules.size()) {
      throw ConnectError("cannot connect to " + peerName + ": the server gave ids for " +
                         std::to_string(welcome.moduleIds.size()) + " of " + std::to_string(modules.size()) +
                         " modules");
    }
    // Names are compared position by position, because the result promises the order of `modules`:
    // asked for {"a", "b"}, an answer that lists b first fails at i = 0.
    for (size_t i = 0; i < modules.size(); ++i) {
      if (welcome.moduleIds[i].first != modules[i]) {
        throw ConnectError("cannot connect to " + peerName + ": the server answered for module " +
                           welcome.moduleIds[i].first + " instead of " + modules[i]);
      }
    }
    // A member of a local is not moved implicitly on return; without std::move the list would be
    // copied.
    return std::move(welcome.moduleIds);
  } catch (const ProtocolError& e) {
    throw ConnectError("cannot connect to " + peerName + ": " + e.what());
  }
}

std::optional<ModuleIds> ShakeHandsAsServer(Socket& socket, FrameReader& reader, const Offer& offer,
                                            Clock::time_point deadline, int64_t timeoutMs,
                                            const std::function<void()>& accepted) {
  Frame frame = reader.Next(kLargestHandshakeFrame, deadline, true);
  const std::string peer = socket.PeerName();
  switch (frame.status) {
    case Frame::Status::Ok:
      break;
    // A peer that sent no readable frame gets no Refusal, here and in the cases below: the
    // connection ends with at most a trace record.
    case Frame::Status::TimedOut:
      Closed("timed out", peer, "no handshake within " + std::to_string(timeoutMs) + " ms");
      return std::nullopt;
    case Frame::Status::NotAdmitted:  // the handshake has no admission
      return std::nullopt;
    case Frame::Status::Closed:
      Closed("left", peer, "the peer left during the handshake");
      return std::nullopt;
    case Frame::Status::TooLarge:
      Closed("too large", peer,
             "handshake frame of " + std::to_string(frame.header.payloadLength) + " bytes is too large");
      return std::nullopt;
    case Frame::Status::UnknownType:
      Closed("unknown type", peer, "unknown frame type " + std::to_string(frame.header.type));
      return std::nullopt;
  }
  if (frame.header.type != static_cast<uint8_t>(FrameType::Hello)) {
    Closed("not hello", peer, "expected a hello frame, got frame type " + std::to_string(frame.header.type));
    return std::nullopt;
  }
  Hello hello;
  try {
    hello = DecodeHello(frame.payload->Data(), static_cast<size_t>(frame.payload->Size()));
  } catch (const ProtocolError& e) {
    // From here on the peer has sent a Hello frame, so it is told why it is turned away.
    Refuse(socket, e.what());
    return std::nullopt;
  }
  if (hello.component != offer.component) {
    Refuse(socket, "this server serves " + offer.component + ", not " + hello.component);
    return std::nullopt;
  }
  Welcome welcome;
  welcome.component = offer.component;
  welcome.checksum = offer.checksum;
  for (const auto& module : hello.modules) {
    // NumberModules starts at 1, so 0 can stand for not found.
    uint8_t id = 0;
    for (const auto& [served, servedId] : offer.moduleIds) {
      if (served == module) {
        id = servedId;
        break;
      }
    }
    // One module that is not served refuses the whole Hello; a client is never let through with
    // part of its list.
    if (id == 0) {
      Refuse(socket, "module " + module + " is not served by " + offer.component);
      return std::nullopt;
    }
    // Keeps the client's order, which ShakeHandsAsClient checks, with the ids of the offer: if a,
    // b, c are served as 1, 2, 3, a client asking for {"c", "a"} gets c 3 and a 1.
    welcome.moduleIds.emplace_back(module, id);
  }
  // Encoded before `accepted` runs, so that an exception from encoding cannot leave a client
  // counted.
  const auto payload = EncodeWelcome(welcome);
  if (accepted) {
    accepted();
  }
  // `accepted` has already run when this write fails, so an empty result does not mean that it was
  // not called.
  if (!WriteFrame(socket, FrameType::Welcome, 0, payload.data(), payload.size())) {
    return std::nullopt;
  }
  return std::move(welcome.moduleIds);
}

}  // namespace zyk::proglibs::ipc2::detail
