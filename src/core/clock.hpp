// The one clock of the program: wall-clock Unix time. Code that decides on time takes a Clock so
// that tests can move a ManualClock; code that only stamps records calls now_ms().
#pragma once

#include <atomic>
#include <cstdint>

namespace tbk {

/// Current wall-clock time in Unix epoch milliseconds; 0 when the clock reads before 1970.
/// Thread: any.
std::int64_t now_ms();

/// Current wall-clock time in whole Unix seconds; 0 before 1970. Thread: any.
std::int64_t now_seconds();

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t now_ms() const = 0;
};

/// Reads the system clock.
class SystemClock final : public Clock {
public:
    std::int64_t now_ms() const override { return tbk::now_ms(); }
};

/// The program's system clock, for code that keeps a Clock for its whole life. Thread: any.
const Clock& system_clock();

/// A clock that only moves when told to. Thread: any.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t start_ms = 0) : m_now(start_ms) {}
    std::int64_t now_ms() const override { return m_now.load(); }
    void advance(std::int64_t delta_ms) { m_now += delta_ms; }
    void set(std::int64_t at_ms) { m_now = at_ms; }

private:
    std::atomic<std::int64_t> m_now;
};

} // namespace tbk
