/*
 * Holds one process-wide hook pointer; Moment loads it once, so a concurrent removal cannot null
 * it between test and call.
 */
#include "core/moment.h"

#include <atomic>

namespace core {
namespace {

std::atomic<MomentHook> hook{nullptr};

}  // namespace

void SetMomentHook(MomentHook h) { hook.store(h, std::memory_order_release); }

void Moment(std::string_view name) {
  if (MomentHook h = hook.load(std::memory_order_acquire)) h(name);
}

}  // namespace core
