// SPDX-License-Identifier: MIT
#include "ipc2/error.h"

namespace zyk::proglibs::ipc2 {

Error::Error(const std::string& what) : std::runtime_error(what) {}
Error::~Error() = default;

ConnectError::ConnectError(const std::string& what) : Error(what) {}
ConnectError::~ConnectError() = default;

StreamError::StreamError(const std::string& what) : Error(what) {}
StreamError::~StreamError() = default;

ProtocolError::ProtocolError(const std::string& what) : Error(what) {}
ProtocolError::~ProtocolError() = default;

CallError::CallError(const std::string& what) : Error(what) {}
CallError::~CallError() = default;

}  // namespace zyk::proglibs::ipc2
