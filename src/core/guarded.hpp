// A value behind its own mutex: every store of the application state is one. The rule for its
// users: lock one store, copy out or change what is needed, unlock; call out (events, I/O) with
// no lock held unless the owner of the store says otherwise. Depends on nothing.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tbk {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    /// Runs `action` with the value locked and returns what it returns.
    template <class Action>
    decltype(auto) with(Action&& action)
    {
        std::lock_guard lock(m_mutex);
        return std::forward<Action>(action)(m_value);
    }
    template <class Action>
    decltype(auto) with(Action&& action) const
    {
        std::lock_guard lock(m_mutex);
        return std::forward<Action>(action)(m_value);
    }

    /// Runs `action` with the value locked, only when the lock is free at once (for a caller that
    /// must never wait, such as the engine's tick); returns whether it ran.
    template <class Action>
    bool try_with(Action&& action)
    {
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        std::forward<Action>(action)(m_value);
        return true;
    }

    /// A copy of the value, taken under the lock.
    T copy() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

    /// Replaces the value under the lock.
    void replace(T value)
    {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value{};
};

/// A store that background threads also hold: each holder keeps a copy of the handle.
template <class T>
using SharedStore = std::shared_ptr<Guarded<T>>;

template <class T>
SharedStore<T> make_shared_store(T value = T{})
{
    return std::make_shared<Guarded<T>>(std::move(value));
}

} // namespace tbk
