// SPDX-License-Identifier: MIT
// Wire encodings of the value types and of interface references. Every marshaller has three static
// operations: Encode appends a value to a stream, Decode reads one back, SizeOf tells beforehand how
// many bytes Encode appends (a request is allocated once, at its exact size).
//
// Layouts (int: 4 bytes, two's complement, least significant byte first; string: the runtime's form,
// a 4-byte length then the bytes):
//   ContradictionType   int value (0, 1, 2; a decoded value is not range-tested)
//   Range               int lower bound, int upper bound
//   range list          int count n, then n Range
//   SymbolList          int count n, then n strings
//   Predicate           string name
//   NumericPredicate    string name, range list
//   SymbolicPredicate   string name, SymbolList
//   PredicateDispatcher int kind tag (0 plain, 1 symbolic, 2 numeric), then that kind's encoding
//   predicate list      int count n, then n PredicateDispatcher
//   interface reference int object id (the id of the object's stub on the server's connection)
//
// Decoding bytes from a peer: a count below 1 gives an empty list; an unknown kind tag gives a plain
// Predicate with an empty name and nothing more is read for it; a stream that ends too early throws
// the runtime's StreamError, and no partly decoded value is returned. A count reserves memory only
// after it has been checked against the bytes that remain.
//
//   auto request = connection->Allocate(RangeMarshaller::SizeOf(range));
//   RangeMarshaller::Encode(request, range, connection, brokers);
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "chconfigi/contradictiontype.h"
#include "chconfigi/export.h"
#include "chconfigi/predicate.h"
#include "chconfigi/range.h"
#include "chconfigi/symbollist.h"
#include "ipc2/bytestream.h"
#include "ipc2/connectionhandler.h"

namespace zyk::iface::chconfigi {

class IBuilder;
class IContradictionConfiguration;
struct InterfaceBrokers;

using ByteStreamPtr = std::shared_ptr<zyk::proglibs::ipc2::ByteStream>;
using ConnectionHandlerPtr = std::shared_ptr<zyk::proglibs::ipc2::ConnectionHandler>;
using InterfaceBrokersPtr = std::shared_ptr<InterfaceBrokers>;

struct CHCONFIGI_API ContradictionTypeMarshaller {
  static void Encode(ByteStreamPtr stream, ContradictionType value, ConnectionHandlerPtr connectionHandler);
  static ContradictionType Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler);
  static int SizeOf(ContradictionType value);
};

struct CHCONFIGI_API RangeMarshaller {
  static void Encode(ByteStreamPtr stream, const Range& value, ConnectionHandlerPtr connectionHandler,
                     InterfaceBrokersPtr brokers);
  static Range Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers);
  static int SizeOf(const Range& value);
};

struct CHCONFIGI_API RangeListMarshaller {
  static void Encode(ByteStreamPtr stream, const std::vector<Range>& value, ConnectionHandlerPtr connectionHandler,
                     InterfaceBrokersPtr brokers);
  static std::vector<Range> Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                   InterfaceBrokersPtr brokers);
  static int SizeOf(const std::vector<Range>& value);
};

struct CHCONFIGI_API SymbolListMarshaller {
  static void Encode(ByteStreamPtr stream, const SymbolList& value, ConnectionHandlerPtr connectionHandler,
                     InterfaceBrokersPtr brokers);
  static SymbolList Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers);
  static int SizeOf(const SymbolList& value);
};

// The name alone, whatever kind the predicate holds.
struct CHCONFIGI_API PredicateMarshaller {
  static void Encode(ByteStreamPtr stream, const Predicate& value, ConnectionHandlerPtr connectionHandler,
                     InterfaceBrokersPtr brokers);
  static Predicate Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers);
  static int SizeOf(const Predicate& value);
};

struct CHCONFIGI_API NumericPredicateMarshaller {
  static void Encode(ByteStreamPtr stream, const NumericPredicate& value, ConnectionHandlerPtr connectionHandler,
                     InterfaceBrokersPtr brokers);
  static NumericPredicate Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                 InterfaceBrokersPtr brokers);
  static int SizeOf(const NumericPredicate& value);
};

struct CHCONFIGI_API SymbolicPredicateMarshaller {
  static void Encode(ByteStreamPtr stream, const SymbolicPredicate& value, ConnectionHandlerPtr connectionHandler,
                     InterfaceBrokersPtr brokers);
  static SymbolicPredicate Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                  InterfaceBrokersPtr brokers);
  static int SizeOf(const SymbolicPredicate& value);
};

// A predicate of any kind behind its kind tag; the tag follows the kind of the object the Predicate
// holds, not the static type it is passed as.
struct CHCONFIGI_API PredicateDispatcher {
  static void Encode(ByteStreamPtr stream, const Predicate& value, ConnectionHandlerPtr connectionHandler,
                     InterfaceBrokersPtr brokers);
  static Predicate Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers);
  static int SizeOf(const Predicate& value);
};

struct CHCONFIGI_API PredicateListMarshaller {
  static void Encode(ByteStreamPtr stream, const std::vector<Predicate>& value, ConnectionHandlerPtr connectionHandler,
                     InterfaceBrokersPtr brokers);
  static std::vector<Predicate> Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                       InterfaceBrokersPtr brokers);
  static int SizeOf(const std::vector<Predicate>& value);
};

// Interface references. On the server Encode finds or makes the object's stub on the connection
// (through the brokers) and writes its id; on the client it writes the id of the proxy passed in,
// which must be a proxy of that connection (anything else throws std::invalid_argument). Decode on
// the client finds or makes the proxy for the id; on the server it finds the implementation the
// stub with that id serves. An id that gives no object of the interface makes a fatal report
// through the trace facility and decodes as an empty pointer.
//
// An empty builder encoded on the server (an implementation whose openBuilder returned nothing) is
// written as the id of a stub that serves nothing: the client gets a proxy whose every call is
// answered with an empty reply.
struct CHCONFIGI_API BuilderMarshaller {
  static void Encode(ByteStreamPtr stream, std::shared_ptr<IBuilder> reference, ConnectionHandlerPtr connectionHandler,
                     InterfaceBrokersPtr brokers);
  static std::shared_ptr<IBuilder> Decode(ByteStreamPtr stream, ConnectionHandlerPtr connectionHandler,
                                          InterfaceBrokersPtr brokers);
  static int SizeOf(std::shared_ptr<IBuilder> reference);
};

struct CHCONFIGI_API ContradictionConfigurationMarshaller {
  static void Encode(ByteStreamPtr stream, std::shared_ptr<IContradictionConfiguration> reference,
                     ConnectionHandlerPtr connectionHandler, InterfaceBrokersPtr brokers);
  static std::shared_ptr<IContradictionConfiguration> Decode(ByteStreamPtr stream,
                                                             ConnectionHandlerPtr connectionHandler,
                                                             InterfaceBrokersPtr brokers);
  static int SizeOf(std::shared_ptr<IContradictionConfiguration> reference);
};

}  // namespace zyk::iface::chconfigi
