// SPDX-License-Identifier: MIT
// The settings the environment gives (the IPC2_* variables of ipc2/settings.h). GetSettings reads
// them once; tests read them again after changing the environment.
#pragma once

#include "ipc2/settings.h"

namespace zyk::proglibs::ipc2::detail {

// Each variable that is unset or empty gives its default; one that is not a whole decimal number,
// or lies outside its range, gives its default too, with a trace record that says why.
Settings SettingsFromEnvironment();

}  // namespace zyk::proglibs::ipc2::detail
