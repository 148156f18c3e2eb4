// SPDX-License-Identifier: MIT
// Frames and the handshake of an ipc2 connection.
//
// Every message on a connection is one frame. All integers are little-endian.
//
//   offset  width  field
//   0       4      payload length n (unsigned; at most the largest frame setting, 64 MiB by default)
//   4       1      frame type (below)
//   5       4      call id (unsigned; 0 in handshake frames)
//   9       n      payload
//
// Frame types:
//   1 Hello     client -> server, first frame of a connection
//   2 Welcome   server -> client, answer to an accepted Hello
//   3 Refusal   server -> client, answer to a refused Hello (or a full server); the server then closes
//   4 Request   client -> server; payload: the request envelope (object id 4 bytes, module id 1,
//               method id 4; ipc2/requestenvelope.h), then the arguments
//   5 Reply     server -> client; payload: the reply bytes, possibly none (a reply of 0 bytes)
//   6 NoReply   server -> client: the request had no reply (unknown object id, the stub returned
//               nothing or threw); no payload, or (reasons form, below) the reason text
//   7 Goodbye   server -> client, reasons form only: the reason text; the server then closes
//
// A text is a 4-byte length, then that many bytes (no terminator).
//
// Hello payload:
//   4   magic "IPC2"
//   4   runtime protocol version (1)
//   ..  component text
//   4   module count m (at most 255)
//   ..  m module name texts
//
// Welcome payload:
//   4   runtime protocol version (1)
//   ..  component text
//   4   module count m (the client's modules, in the client's order)
//   ..  m times: module name text, then its 1-byte id (1..255)
//   ..  protocol checksum text (may be empty)
//   4   reasons form only: the largest frame the server accepts (its IPC2_MAX_FRAME_BYTES)
//
// Refusal payload:
//   ..  reason text, for the client's error message
//
// The reasons form: a client that reads reasons sets kHandshakeReasons in its Hello's call id; a
// server that sends them answers with the same bit in its Welcome's call id, appends its largest
// frame to the Welcome, gives every NoReply the reason as its payload and sends a Goodbye with the
// reason before it closes a connection. Peers of the older form send and expect call id 0 there
// (and an older server ignores the bit), so either side may be of either form.
//
// Rules: the client sends Hello and waits for Welcome or Refusal; only then may it send Requests.
// Handshake frames are at most 64 KiB. The server closes a connection (and writes a trace record
// naming the peer and the reason) on a frame over the size limit, an unknown frame type, a frame a
// client may not send, a Request before the handshake, or a handshake that does not complete within
// the handshake time. The client treats anything but Reply or NoReply (or Goodbye, in the reasons
// form) after the handshake as a lost connection, and closes the connection when a call gets no
// answer within the call timeout. A Reply or NoReply whose call id no caller waits for is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zyk::proglibs::ipc2::detail {

constexpr int32_t kFrameHeaderSize = 9;
constexpr uint32_t kRuntimeProtocolVersion = 1;
constexpr uint32_t kLargestHandshakeFrame = 64 * 1024;
constexpr char kHelloMagic[4] = {'I', 'P', 'C', '2'};
// Module ids are one byte and 0 names none.
constexpr uint32_t kLargestModuleCount = 255;
// The bit of a Hello's and a Welcome's call id that asks for and grants the reasons form.
constexpr uint32_t kHandshakeReasons = 1;
// A reason is cut to this many bytes before it is sent: it is meant for one line of a message.
constexpr size_t kLargestReason = 1024;

enum class FrameType : uint8_t {
  Hello = 1,
  Welcome = 2,
  Refusal = 3,
  Request = 4,
  Reply = 5,
  NoReply = 6,
  Goodbye = 7,
};

struct FrameHeader {
  uint32_t payloadLength = 0;
  uint8_t type = 0;
  uint32_t callId = 0;
};

void WriteFrameHeader(uint8_t* out, uint32_t payloadLength, FrameType type, uint32_t callId);
FrameHeader ReadFrameHeader(const uint8_t* in);
bool IsKnownFrameType(uint8_t type);

struct Hello {
  uint32_t version = kRuntimeProtocolVersion;
  std::string component;
  std::vector<std::string> modules;
};

struct Welcome {
  uint32_t version = kRuntimeProtocolVersion;
  std::string component;
  std::vector<std::pair<std::string, uint8_t>> moduleIds;
  std::string checksum;
  // The reasons form only.
  std::optional<uint32_t> largestFrame;
};

// Payload encoders (the frame header is added by the caller).
std::vector<uint8_t> EncodeHello(const Hello& hello);
std::vector<uint8_t> EncodeWelcome(const Welcome& welcome);
std::vector<uint8_t> EncodeRefusal(const std::string& reason);
// The payload of a NoReply or Goodbye in the reasons form: the reason cut to kLargestReason bytes.
std::vector<uint8_t> EncodeReason(const std::string& reason);

// Payload decoders: they throw ProtocolError naming what is wrong; they never read past `size`.
Hello DecodeHello(const uint8_t* payload, size_t size);
// `reasonsForm`: the Welcome's call id granted kHandshakeReasons, so the largest frame follows.
Welcome DecodeWelcome(const uint8_t* payload, size_t size, bool reasonsForm = false);
std::string DecodeRefusal(const uint8_t* payload, size_t size);
// A NoReply's or Goodbye's reason; an empty payload (a NoReply of the older form) is "".
std::string DecodeReason(const uint8_t* payload, size_t size);

}  // namespace zyk::proglibs::ipc2::detail
