// The supervision engine's thread: it wakes every 200 ms and runs one tick. The tick's work
// (screens, prompts, the scheduler pass, keep-awake) is given by the caller, so this module
// owns only the rhythm. Depends on nothing.
#pragma once

#include <chrono>
#include <functional>

namespace tbk::detect {

inline constexpr std::chrono::milliseconds tick_period{200};

/// Body of the engine thread: sleeps one period, then runs `tick`, for as long as `tick`
/// returns true (it returns false once the application it works for is gone). The first tick
/// comes one period after the start; a slow tick delays the next one, nothing is caught up.
void engine_loop(const std::function<bool()>& tick);

} // namespace tbk::detect
