// Named moments inside long operations ("backup.manifest-written"): the
// points at which the end-to-end tests hold the real program, to kill it
// there and see what its next start makes of what it left. A deployment
// installs no hook, and a moment then costs one atomic load.
#pragma once

#include <string_view>

namespace core {

// Runs on the thread that reached the moment, in the middle of its work.
using MomentHook = void (*)(std::string_view name);

// Installs hook for every moment reached from now on; null removes it.
void SetMomentHook(MomentHook hook);

// The calling thread's work has reached the named moment.
void Moment(std::string_view name);

}  // namespace core
