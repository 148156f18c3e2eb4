// SPDX-License-Identifier: MIT
// IBuilder: describes one contradiction configuration. A server implements it; a client gets a proxy
// from IContradictionConfiguration::openBuilder whose every call is one request to the server.
//
//   auto builder = service->openBuilder();
//   builder->addNumericDomain("speed", Range(0, 120));
//   builder->addContradiction({Predicate("p")}, CONTRADICTIONTYPE_VIOLATION, "first", "second");
//   builder->close();
//
// On a proxy every call blocks until the server's reply; on a lost connection it returns normally
// (no call here can tell the caller that it did not reach the server).
#pragma once

#include <string>
#include <vector>

#include "chconfigi/contradictiontype.h"
#include "chconfigi/export.h"
#include "chconfigi/predicate.h"
#include "chconfigi/range.h"
#include "chconfigi/symbollist.h"

namespace zyk::iface::chconfigi {

class CHCONFIGI_API IBuilder {
 public:
  virtual void addNumericDomain(const std::string& name, const Range& range) = 0;
  virtual void addSymbolicDomain(const std::string& name, const SymbolList& symbols) = 0;
  virtual void addFlaggedSymbolicDomain(const std::string& name, const SymbolList& symbols, bool flag) = 0;
  virtual void addContradiction(const std::vector<Predicate>& predicates, ContradictionType type,
                                const std::string& firstText, const std::string& secondText) = 0;
  virtual void close() = 0;
  virtual ~IBuilder();
};

}  // namespace zyk::iface::chconfigi
