// SPDX-License-Identifier: MIT
#include "wire/framing.h"

#include <cstring>

#include "ipc2/error.h"
#include "wire/littleendian.h"

namespace zyk::proglibs::ipc2::detail {

namespace {

// Turns handshake messages, reasons and frame headers into bytes and back. The encoders append
// integers and length-prefixed texts to a vector; the decoders take the same fields in the same
// order through one PayloadReader, which holds the position and checks each read. Both sides must
// therefore change together. A decoder ends with ExpectEnd, so a payload with too few or too many
// bytes throws ProtocolError and no partly filled result gets out.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

uint32_t GetU32(const uint8_t* in) { return ReadLe32(in); }

void PutText(std::vector<uint8_t>& out, const std::string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

// Reads a handshake payload from the front; every read checks the bytes left.
class PayloadReader {
 public:
  // Keeps only pointers, so the payload must outlive the reader.
  PayloadReader(const uint8_t* data, size_t size, const char* what) : data_(data), size_(size), what_(what) {}

  const uint8_t* Take(size_t n) {
    // position_ never passes size_, so the subtraction cannot wrap, while position_ + n could for
    // a huge n. With size 10 and position 4, n = 6 passes and n = 7 throws.
    if (n > size_ - position_) {
      throw ProtocolError(std::string(what_) + " frame is truncated: " + std::to_string(n) + " bytes needed, " +
                          std::to_string(size_ - position_) + " left");
    }
    const uint8_t* start = data_ + position_;
    position_ += n;
    return start;
  }
  uint32_t U32() { return GetU32(Take(4)); }
  uint8_t U8() { return *Take(1); }
  std::string Text() {
    const uint32_t length = U32();
    // Take checks the peer's length before the string is built, so a false length of 4 billion
    // throws instead of causing a huge allocation.
    const uint8_t* bytes = Take(length);
    return std::string(reinterpret_cast<const char*>(bytes), length);
  }
  uint32_t Count(uint32_t largest) {
    const uint32_t count = U32();
    // Bounds the callers' loops before they start.
    if (count > largest) {
      throw ProtocolError(std::string(what_) + " frame lists " + std::to_string(count) + " modules, at most " +
                          std::to_string(largest) + " allowed");
    }
    return count;
  }
  void ExpectEnd() {
    if (position_ != size_) {
      throw ProtocolError(std::string(what_) + " frame has " + std::to_string(size_ - position_) +
                          " bytes after its end");
    }
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
  const char* what_;
};

}  // namespace

void WriteFrameHeader(uint8_t* out, uint32_t payloadLength, FrameType type, uint32_t callId) {
  for (int i = 0; i < 4; ++i) {
    // Lowest byte first: length 258 (0x102) becomes 02 01 00 00 in bytes 0 to 3. The call id fills
    // bytes 5 to 8, so `out` needs room for 9 bytes.
    out[i] = static_cast<uint8_t>(payloadLength >> (8 * i));
    out[5 + i] = static_cast<uint8_t>(callId >> (8 * i));
  }
  out[4] = static_cast<uint8_t>(type);
}

FrameHeader ReadFrameHeader(const uint8_t* in) {
  FrameHeader header;
  header.payloadLength = GetU32(in);
  // Stays a raw byte, since the peer may send a value that FrameType lacks; IsKnownFrameType tests
  // it.
  header.type = in[4];
  header.callId = GetU32(in + 5);
  return header;
}

bool IsKnownFrameType(uint8_t type) {
  // Relies on the enum values having no gaps: 1 to 7 pass, 0 and 8 do not. A type added after
  // Goodbye needs a new upper bound here.
  return type >= static_cast<uint8_t>(FrameType::Hello) && type <= static_cast<uint8_t>(FrameType::Goodbye);
}

std::vector<uint8_t> EncodeHello(const Hello& hello) {
  std::vector<uint8_t> out(kHelloMagic, kHelloMagic + 4);
  PutU32(out, hello.version);
  PutText(out, hello.component);
  PutU32(out, static_cast<uint32_t>(hello.modules.size()));
  for (const auto& module : hello.modules) {
    PutText(out, module);
  }
  return out;
}

std::vector<uint8_t> EncodeWelcome(const Welcome& welcome) {
  std::vector<uint8_t> out;
  PutU32(out, welcome.version);
  PutText(out, welcome.component);
  PutU32(out, static_cast<uint32_t>(welcome.moduleIds.size()));
  for (const auto& [name, id] : welcome.moduleIds) {
    PutText(out, name);
    out.push_back(id);
  }
  PutText(out, welcome.checksum);
  // Nothing in the payload marks this field, so it must come last and the decoder must be told of
  // it through `reasonsForm`. If the two disagree, decoding throws: 4 bytes are either left over
  // or lacking.
  if (welcome.largestFrame) {
    PutU32(out, *welcome.largestFrame);
  }
  return out;
}

std::vector<uint8_t> EncodeRefusal(const std::string& reason) {
  std::vector<uint8_t> out;
  PutText(out, reason);
  return out;
}

std::vector<uint8_t> EncodeReason(const std::string& reason) {
  std::vector<uint8_t> out;
  // A reason of 1500 bytes gives a payload of 4 + 1024 = 1028 bytes. An empty reason still gives
  // four zero bytes, not an empty payload.
  PutText(out, reason.substr(0, kLargestReason));
  return out;
}

Hello DecodeHello(const uint8_t* payload, size_t size) {
  PayloadReader reader(payload, size, "hello");
  // The magic is four raw bytes with no length before it.
  if (std::memcmp(reader.Take(4), kHelloMagic, 4) != 0) {
    throw ProtocolError("hello frame does not start with the ipc2 magic");
  }
  Hello hello;
  hello.version = reader.U32();
  // Checked before the later fields are read, so a peer of another version gets this error and not
  // a misleading one about its layout.
  if (hello.version != kRuntimeProtocolVersion) {
    throw ProtocolError("runtime protocol version " + std::to_string(hello.version) + " is not supported (this is " +
                        std::to_string(kRuntimeProtocolVersion) + ")");
  }
  hello.component = reader.Text();
  const uint32_t count = reader.Count(kLargestModuleCount);
  for (uint32_t i = 0; i < count; ++i) {
    hello.modules.push_back(reader.Text());
  }
  reader.ExpectEnd();
  return hello;
}

Welcome DecodeWelcome(const uint8_t* payload, size_t size, bool reasonsForm) {
  PayloadReader reader(payload, size, "welcome");
  Welcome welcome;
  welcome.version = reader.U32();
  if (welcome.version != kRuntimeProtocolVersion) {
    throw ProtocolError("server speaks runtime protocol version " + std::to_string(welcome.version) + ", this is " +
                        std::to_string(kRuntimeProtocolVersion));
  }
  welcome.component = reader.Text();
  const uint32_t count = reader.Count(kLargestModuleCount);
  for (uint32_t i = 0; i < count; ++i) {
    std::string name = reader.Text();
    const uint8_t id = reader.U8();
    if (id == 0) {
      // Ids are 1..255: a request for module id 0 would name no module the server knows.
      throw ProtocolError("welcome frame: module " + name + " has id 0 (ids are 1 to 255)");
    }
    // Appending keeps the order of the payload, and a repeated name stays as a second entry.
    welcome.moduleIds.emplace_back(std::move(name), id);
  }
  welcome.checksum = reader.Text();
  if (reasonsForm) {
    welcome.largestFrame = reader.U32();
  }
  reader.ExpectEnd();
  return welcome;
}

std::string DecodeRefusal(const uint8_t* payload, size_t size) {
  PayloadReader reader(payload, size, "refusal");
  std::string reason = reader.Text();
  reader.ExpectEnd();
  return reason;
}

std::string DecodeReason(const uint8_t* payload, size_t size) {
  // Without this, reading the text's length from an empty payload would throw as truncated.
  if (size == 0) {
    return "";
  }
  PayloadReader reader(payload, size, "reason");
  std::string reason = reader.Text();
  reader.ExpectEnd();
  return reason;
}

}  // namespace zyk::proglibs::ipc2::detail
