#include "core/clock.hpp"

#include <chrono>

namespace tbk {

std::int64_t now_ms()
{
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : ms;
}

std::int64_t now_seconds()
{
    return now_ms() / 1000;
}

const Clock& system_clock()
{
    static const SystemClock clock;
    return clock;
}

} // namespace tbk
