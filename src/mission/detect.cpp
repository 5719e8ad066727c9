#include "mission/detect.hpp"

#include <thread>

namespace tbk::detect {

void engine_loop(const std::function<bool()>& tick)
{
    for (;;) {
        std::this_thread::sleep_for(tick_period);
        if (!tick()) return;
    }
}

} // namespace tbk::detect
