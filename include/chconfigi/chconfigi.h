// SPDX-License-Identifier: MIT
// Every public name of the chconfigi binding: the service interfaces and entry points, the value
// types, their text forms, the marshallers and the brokers; the runtime's exceptions that the entry
// points throw (zyk::proglibs::ipc2::ConnectError and the others) and its settings and endpoints
// (Settings, SetEndpoint, ResolveEndpoint, ServedEndpoint); the library's version.
#pragma once

#include "ipc2/error.h"
#include "ipc2/settings.h"

#include "chconfigi/brokers.h"
#include "chconfigi/contradictiontype.h"
#include "chconfigi/description.h"
#include "chconfigi/ibuilder.h"
#include "chconfigi/icontradictionconfiguration.h"
#include "chconfigi/marshallers.h"
#include "chconfigi/predicate.h"
#include "chconfigi/range.h"
#include "chconfigi/symbollist.h"
#include "chconfigi/tostring.h"
#include "chconfigi/version.h"
