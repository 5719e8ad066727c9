// A value behind its own mutex: every store of the application state is one. The rule for its
// users: lock one store, copy out or change what is needed, unlock; call out (events, I/O) with
// no lock held unless the owner of the store says otherwise. An exception that leaves a holder of
// the lock marks the store poisoned: its value may be half changed. Users that must not work on
// such a value ask with try_with(); the others go on as before. Depends on nothing.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace tbk {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    /// Runs `action` with the value locked and returns what it returns, poisoned or not.
    template <class Action>
    decltype(auto) with(Action&& action)
    {
        std::lock_guard lock(m_mutex);
        const PoisonOnUnwind guard{m_poisoned};
        return std::forward<Action>(action)(m_value);
    }
    template <class Action>
    decltype(auto) with(Action&& action) const
    {
        std::lock_guard lock(m_mutex);
        const PoisonOnUnwind guard{m_poisoned};
        return std::forward<Action>(action)(m_value);
    }

    /// Runs `action` with the value locked, unless an earlier holder left by an exception: then
    /// nothing runs and the answer is empty. `action` returning void gives a bool (it ran).
    template <class Action>
    auto try_with(Action&& action) { return try_with_impl(*this, std::forward<Action>(action)); }
    template <class Action>
    auto try_with(Action&& action) const { return try_with_impl(*this, std::forward<Action>(action)); }

    /// Whether a holder of the lock left by an exception.
    bool poisoned() const
    {
        std::lock_guard lock(m_mutex);
        return m_poisoned;
    }

    /// Runs `action` with the value locked, only when the lock is free at once (for a caller that
    /// must never wait, such as the engine's tick); returns whether it ran.
    template <class Action>
    bool with_if_free(Action&& action)
    {
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        const PoisonOnUnwind guard{m_poisoned};
        std::forward<Action>(action)(m_value);
        return true;
    }

    /// Like with_if_free, and also refused when an earlier holder left by an exception.
    template <class Action>
    bool try_with_if_free(Action&& action)
    {
        std::unique_lock lock(m_mutex, std::try_to_lock);
        if (!lock.owns_lock() || m_poisoned) return false;
        const PoisonOnUnwind guard{m_poisoned};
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
    /// Marks the store poisoned when it is destroyed by an exception's unwinding.
    struct PoisonOnUnwind {
        bool& poisoned;
        int exceptions_at_lock = std::uncaught_exceptions();
        ~PoisonOnUnwind()
        {
            if (std::uncaught_exceptions() > exceptions_at_lock) poisoned = true;
        }
    };

    template <class Self, class Action>
    static auto try_with_impl(Self& self, Action&& action)
    {
        using Value = decltype(std::forward<Action>(action)(self.m_value));
        std::lock_guard lock(self.m_mutex);
        const PoisonOnUnwind guard{self.m_poisoned};
        if constexpr (std::is_void_v<Value>) {
            if (self.m_poisoned) return false;
            std::forward<Action>(action)(self.m_value);
            return true;
        } else {
            if (self.m_poisoned) return std::optional<std::decay_t<Value>>();
            return std::optional<std::decay_t<Value>>(std::forward<Action>(action)(self.m_value));
        }
    }

    mutable std::mutex m_mutex;
    T m_value{};
    mutable bool m_poisoned = false; ///< Written and read under m_mutex.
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
