// SPDX-License-Identifier: MIT
// The ipc2 runtime: connections, message buffers, object tables and primitive encodings.
#pragma once

#include "ipc2/budgets.h"
#include "ipc2/bytestream.h"
#include "ipc2/connectionhandler.h"
#include "ipc2/connector.h"
#include "ipc2/error.h"
#include "ipc2/marshallers.h"
#include "ipc2/proxystub.h"
#include "ipc2/pvalue.h"
#include "ipc2/requestenvelope.h"
#include "ipc2/settings.h"
