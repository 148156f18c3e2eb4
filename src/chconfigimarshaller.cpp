// SPDX-License-Identifier: MIT
// Value encodings and interface references (layouts in chconfigi/marshallers.h).
#include "chconfigi/marshallers.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "brokers/factories.h"
#include "chconfigi/brokers.h"
#include "chconfigitrace.h"
#include "ipc2/error.h"
#include "ipc2/marshallers.h"

namespace zyk::iface::chconfigi {

namespace ipc2 = zyk::proglibs::ipc2;

namespace {

constexpr const char* kSourceFile = "chconfigimarshaller";
constexpr int kCountSize = 4;

enum PredicateKind : int32_t { KIND_PLAIN = 0, KIND_SYMBOLIC = 1, KIND_NUMERIC = 2 };

void WriteRawInt(const ByteStreamPtr& stream, int32_t value) {
  const auto bits = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8),
                            static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 24)};
  stream->Write(bytes, 4);
}

int32_t ReadRawInt(const ByteStreamPtr& stream) {
  const uint8_t* bytes = stream->Read(4);
  return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                              (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24));
}

// Sizes add up in 64 bits; a value too large for one message is an error, not a wrapped size.
int CheckedSize(int64_t size, const char* what) {
  if (size > std::numeric_limits<int32_t>::max()) {
    throw std::length_error(std::string(what) + " needs " + std::to_string(size) +
                            " bytes, more than one message can hold");
  }
  return static_cast<int>(size);
}

template <typename List>
void WriteCount(const ByteStreamPtr& stream, const List& list, const char* what) {
  if (list.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw std::length_error(std::string(what) + " has " + std::to_string(list.size()) +
                            " elements, more than a count can carry");
  }
  WriteRawInt(stream, static_cast<int32_t>(list.size()));
}

// A count read from a peer. Every element takes at least `minimumElementSize` bytes, so a count the
// remaining bytes cannot hold is refused at once instead of decoding up to 2^31 elements first.
int32_t ReadCount(const ByteStreamPtr& stream, int32_t minimumElementSize, const char* what) {
  const int32_t count = ReadRawInt(stream);
  if (count < 1) {
    return 0;
  }
  const int64_t needed = static_cast<int64_t>(count) * minimumElementSize;
  if (needed > stream->Remaining()) {
    throw ipc2::StreamError(std::string(what) + " count " + std::to_string(count) + " needs at least " +
                            std::to_string(needed) + " bytes, " + std::to_string(stream->Remaining()) +
                            " remain in the stream");
  }
  return count;
}

constexpr int32_t kMinimumRangeSize = 8;
constexpr int32_t kMinimumStringSize = 4;
constexpr int32_t kMinimumPredicateSize = 4;

}  // namespace

// --- ContradictionType ---

void ContradictionTypeMarshaller::Encode(ByteStreamPtr stream, ContradictionType value, ConnectionHandlerPtr) {
  WriteRawInt(stream, static_cast<int32_t>(value));
}

ContradictionType ContradictionTypeMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr) {
  return static_cast<ContradictionType>(ReadRawInt(stream));
}

int ContradictionTypeMarshaller::SizeOf(ContradictionType) { return 4; }

// --- Range ---

void RangeMarshaller::Encode(ByteStreamPtr stream, const Range& value, ConnectionHandlerPtr connectionHandler,
                             InterfaceBrokersPtr) {
  ipc2::IntMarshaller::Encode(stream, value.getLowerBound(), connectionHandler);
  ipc2::IntMarshaller::Encode(stream, value.getUpperBound(), connectionHandler);
}

Range RangeMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr) {
  Range range;
  range.setLowerBound(ipc2::IntMarshaller::Decode(stream, connectionHandler));
  range.setUpperBound(ipc2::IntMarshaller::Decode(stream, connectionHandler));
  return range;
}

int RangeMarshaller::SizeOf(const Range& value) {
  return ipc2::IntMarshaller::SizeOf(value.getLowerBound()) + ipc2::IntMarshaller::SizeOf(value.getUpperBound());
}

// --- range list ---

void RangeListMarshaller::Encode(ByteStreamPtr stream, const std::vector<Range>& value,
                                 ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers) {
  WriteCount(stream, value, "range list");
  for (const Range& range : value) {
    RangeMarshaller::Encode(stream, range, connectionHandler, brokers);
  }
}

std::vector<Range> RangeListMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                               InterfaceBrokersPtr brokers) {
  std::vector<Range> ranges;
  const int32_t count = ReadCount(stream, kMinimumRangeSize, "range list");
  for (int32_t i = 0; i < count; ++i) {
    ranges.push_back(RangeMarshaller::Decode(stream, connectionHandler, brokers));
  }
  return ranges;
}

int RangeListMarshaller::SizeOf(const std::vector<Range>& value) {
  int64_t size = kCountSize;
  for (const Range& range : value) {
    size += RangeMarshaller::SizeOf(range);
  }
  return CheckedSize(size, "range list");
}

// --- SymbolList ---

void SymbolListMarshaller::Encode(ByteStreamPtr stream, const SymbolList& value, ConnectionHandlerPtr connectionHandler,
                                  InterfaceBrokersPtr) {
  WriteCount(stream, value, "symbol list");
  for (const std::string& symbol : value) {
    ipc2::StringMarshaller::Encode(stream, symbol, connectionHandler);
  }
}

SymbolList SymbolListMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                        InterfaceBrokersPtr) {
  SymbolList symbols;
  const int32_t count = ReadCount(stream, kMinimumStringSize, "symbol list");
  for (int32_t i = 0; i < count; ++i) {
    symbols.push_back(ipc2::StringMarshaller::Decode(stream, connectionHandler));
  }
  return symbols;
}

int SymbolListMarshaller::SizeOf(const SymbolList& value) {
  int64_t size = kCountSize;
  for (const std::string& symbol : value) {
    size += ipc2::StringMarshaller::SizeOf(symbol);
  }
  return CheckedSize(size, "symbol list");
}

// --- Predicate (name only) ---

void PredicateMarshaller::Encode(ByteStreamPtr stream, const Predicate& value, ConnectionHandlerPtr connectionHandler,
                                 InterfaceBrokersPtr) {
  ipc2::StringMarshaller::Encode(stream, value.getName(), connectionHandler);
}

Predicate PredicateMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                      InterfaceBrokersPtr) {
  Predicate predicate;
  predicate.setName(ipc2::StringMarshaller::Decode(stream, connectionHandler));
  return predicate;
}

int PredicateMarshaller::SizeOf(const Predicate& value) { return ipc2::StringMarshaller::SizeOf(value.getName()); }

// --- NumericPredicate ---

void NumericPredicateMarshaller::Encode(ByteStreamPtr stream, const NumericPredicate& value,
                                        ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers) {
  ipc2::StringMarshaller::Encode(stream, value.getName(), connectionHandler);
  RangeListMarshaller::Encode(stream, value.getIncludedValues(), connectionHandler, brokers);
}

NumericPredicate NumericPredicateMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                                    InterfaceBrokersPtr brokers) {
  NumericPredicate predicate;
  predicate.setName(ipc2::StringMarshaller::Decode(stream, connectionHandler));
  predicate.setIncludedValues(RangeListMarshaller::Decode(stream, connectionHandler, brokers));
  return predicate;
}

int NumericPredicateMarshaller::SizeOf(const NumericPredicate& value) {
  return CheckedSize(static_cast<int64_t>(ipc2::StringMarshaller::SizeOf(value.getName())) +
                         RangeListMarshaller::SizeOf(value.getIncludedValues()),
                     "numeric predicate");
}

// --- SymbolicPredicate ---

void SymbolicPredicateMarshaller::Encode(ByteStreamPtr stream, const SymbolicPredicate& value,
                                         ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers) {
  ipc2::StringMarshaller::Encode(stream, value.getName(), connectionHandler);
  SymbolListMarshaller::Encode(stream, value.getIncludedValues(), connectionHandler, brokers);
}

SymbolicPredicate SymbolicPredicateMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                                      InterfaceBrokersPtr brokers) {
  SymbolicPredicate predicate;
  predicate.setName(ipc2::StringMarshaller::Decode(stream, connectionHandler));
  predicate.setIncludedValues(SymbolListMarshaller::Decode(stream, connectionHandler, brokers));
  return predicate;
}

int SymbolicPredicateMarshaller::SizeOf(const SymbolicPredicate& value) {
  return CheckedSize(static_cast<int64_t>(ipc2::StringMarshaller::SizeOf(value.getName())) +
                         SymbolListMarshaller::SizeOf(value.getIncludedValues()),
                     "symbolic predicate");
}

// --- Predicate of any kind ---

void PredicateDispatcher::Encode(ByteStreamPtr stream, const Predicate& value, ConnectionHandlerPtr connectionHandler,
                                 InterfaceBrokersPtr brokers) {
  if (value.instanceOf<SymbolicPredicate>()) {
    ipc2::IntMarshaller::Encode(stream, KIND_SYMBOLIC, connectionHandler);
    SymbolicPredicateMarshaller::Encode(stream, value.share<SymbolicPredicate>(), connectionHandler, brokers);
  } else if (value.instanceOf<NumericPredicate>()) {
    ipc2::IntMarshaller::Encode(stream, KIND_NUMERIC, connectionHandler);
    NumericPredicateMarshaller::Encode(stream, value.share<NumericPredicate>(), connectionHandler, brokers);
  } else {
    ipc2::IntMarshaller::Encode(stream, KIND_PLAIN, connectionHandler);
    PredicateMarshaller::Encode(stream, value, connectionHandler, brokers);
  }
}

Predicate PredicateDispatcher::Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                      InterfaceBrokersPtr brokers) {
  switch (ipc2::IntMarshaller::Decode(stream, connectionHandler)) {
    case KIND_PLAIN:
      return PredicateMarshaller::Decode(stream, connectionHandler, brokers);
    case KIND_SYMBOLIC:
      // Moving keeps the symbolic object and its copy function inside the Predicate.
      return Predicate(SymbolicPredicateMarshaller::Decode(stream, connectionHandler, brokers));
    case KIND_NUMERIC:
      return Predicate(NumericPredicateMarshaller::Decode(stream, connectionHandler, brokers));
    default:
      return Predicate();
  }
}

int PredicateDispatcher::SizeOf(const Predicate& value) {
  int64_t size = 0;
  if (value.instanceOf<SymbolicPredicate>()) {
    size = ipc2::IntMarshaller::SizeOf(KIND_SYMBOLIC) +
           int64_t{SymbolicPredicateMarshaller::SizeOf(value.share<SymbolicPredicate>())};
  } else if (value.instanceOf<NumericPredicate>()) {
    size = ipc2::IntMarshaller::SizeOf(KIND_NUMERIC) +
           int64_t{NumericPredicateMarshaller::SizeOf(value.share<NumericPredicate>())};
  } else {
    size = ipc2::IntMarshaller::SizeOf(KIND_PLAIN) + int64_t{PredicateMarshaller::SizeOf(value)};
  }
  return CheckedSize(size, "predicate");
}

// --- predicate list ---

void PredicateListMarshaller::Encode(ByteStreamPtr stream, const std::vector<Predicate>& value,
                                     ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers) {
  WriteCount(stream, value, "predicate list");
  for (const Predicate& predicate : value) {
    PredicateDispatcher::Encode(stream, predicate, connectionHandler, brokers);
  }
}

std::vector<Predicate> PredicateListMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                                       InterfaceBrokersPtr brokers) {
  std::vector<Predicate> predicates;
  const int32_t count = ReadCount(stream, kMinimumPredicateSize, "predicate list");
  for (int32_t i = 0; i < count; ++i) {
    predicates.push_back(PredicateDispatcher::Decode(stream, connectionHandler, brokers));
  }
  return predicates;
}

int PredicateListMarshaller::SizeOf(const std::vector<Predicate>& value) {
  int64_t size = kCountSize;
  for (const Predicate& predicate : value) {
    size += PredicateDispatcher::SizeOf(predicate);
  }
  return CheckedSize(size, "predicate list");
}

// --- interface references ---

namespace {

// The id to write for a reference: on the server the id of the object's stub on this connection
// (found or made through the stub factory), on the client the id of the proxy itself.
template <typename Interface>
int32_t ReferenceId(bool server, const std::shared_ptr<Interface>& reference,
                    const ConnectionHandlerPtr& connectionHandler, const char* interfaceName,
                    ipc2::StubFactory factory) {
  if (server) {
    auto stub =
        connectionHandler->GetOrCreateStub(static_cast<void*>(reference.get()), interfaceName, std::move(factory));
    if (!stub) {
      throw std::runtime_error(std::string("chconfigi: the broker made no stub for a ") + interfaceName +
                               " reference on " + connectionHandler->PeerName());
    }
    return stub->GetObjectId();
  }
  auto proxy = std::dynamic_pointer_cast<ipc2::IProxy>(reference);
  if (!proxy) {
    throw std::invalid_argument(std::string("chconfigi: a ") + interfaceName +
                                " reference sent by a client must be a proxy of its connection");
  }
  return proxy->GetObjectId();
}

}  // namespace

void BuilderMarshaller::Encode(ByteStreamPtr stream, std::shared_ptr<IBuilder> reference,
                               ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers) {
  const bool server = connectionHandler->IsServer();
  ipc2::StubFactory factory = server ? MakeBuilderStubFactory(reference, brokers) : ipc2::StubFactory();
  WriteRawInt(stream, ReferenceId(server, reference, connectionHandler, "Builder", std::move(factory)));
}

std::shared_ptr<IBuilder> BuilderMarshaller::Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                                    InterfaceBrokersPtr brokers) {
  const int32_t objectId = ReadRawInt(stream);
  std::shared_ptr<IBuilder> result;
  if (connectionHandler->IsServer()) {
    result = BrokerOf(brokers).getBuilderInstance(connectionHandler->GetStub(objectId));
  } else {
    result = std::dynamic_pointer_cast<IBuilder>(
        connectionHandler->GetOrCreateProxy(objectId, MakeBuilderProxyFactory(brokers)));
  }
  if (!result) {
    trace::FatalReport(kSourceFile, __LINE__, "zyk::iface::chconfigi::BuilderMarshaller::Decode",
                       "Failed to decode Builder");
  }
  return result;
}

int BuilderMarshaller::SizeOf(std::shared_ptr<IBuilder>) { return 4; }

void ContradictionConfigurationMarshaller::Encode(ByteStreamPtr stream,
                                                  std::shared_ptr<IContradictionConfiguration> reference,
                                                  ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers) {
  const bool server = connectionHandler->IsServer();
  ipc2::StubFactory factory =
      server ? MakeContradictionConfigurationStubFactory(reference, brokers) : ipc2::StubFactory();
  WriteRawInt(stream,
              ReferenceId(server, reference, connectionHandler, "ContradictionConfiguration", std::move(factory)));
}

std::shared_ptr<IContradictionConfiguration> ContradictionConfigurationMarshaller::Decode(
    ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers) {
  const int32_t objectId = ReadRawInt(stream);
  std::shared_ptr<IContradictionConfiguration> result;
  if (connectionHandler->IsServer()) {
    result = BrokerOf(brokers).getContradictionConfigurationInstance(connectionHandler->GetStub(objectId));
  } else {
    result = std::dynamic_pointer_cast<IContradictionConfiguration>(
        connectionHandler->GetOrCreateProxy(objectId, MakeContradictionConfigurationProxyFactory(brokers)));
  }
  if (!result) {
    trace::FatalReport(kSourceFile, __LINE__, "zyk::iface::chconfigi::ContradictionConfigurationMarshaller::Decode",
                       "Failed to decode ContradictionConfiguration");
  }
  return result;
}

int ContradictionConfigurationMarshaller::SizeOf(std::shared_ptr<IContradictionConfiguration>) { return 4; }

}  // namespace zyk::iface::chconfigi
