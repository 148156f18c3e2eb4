// SPDX-License-Identifier: MIT
#include "ipc2/error.h"

namespace zyk::proglibs::ipc2 {

// Exception types whose constructors pass their text down to std::runtime_error, so that what()
// returns it. CallError also keeps a cause, an endpoint and a reason apart from that text, for
// callers that must tell failures apart.
Error::Error(const std::string& what) : std::runtime_error(what) {}
Error::~Error() = default;

ConnectError::ConnectError(const std::string& what) : Error(what) {}
ConnectError::~ConnectError() = default;

StreamError::StreamError(const std::string& what) : Error(what) {}
StreamError::~StreamError() = default;

ProtocolError::ProtocolError(const std::string& what) : Error(what) {}
ProtocolError::~ProtocolError() = default;

// Given only a text, the cause is NoReply and what() and the reason are the same.
CallError::CallError(const std::string& what) : Error(what), cause_(Cause::NoReply), reason_(what) {}
CallError::CallError(Cause cause, const std::string& endpoint, const std::string& reason, const std::string& what)
    : Error(what), cause_(cause), endpoint_(endpoint), reason_(reason) {}
CallError::~CallError() = default;

CallError::Cause CallError::GetCause() const { return cause_; }
const std::string& CallError::GetEndpoint() const { return endpoint_; }
const std::string& CallError::GetReason() const { return reason_; }

}  // namespace zyk::proglibs::ipc2
