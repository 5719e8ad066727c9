// What the terminal sessions reach of the application state: its events, data root and
// settings. Depends on terminals/sessions.
#pragma once

#include "terminals/sessions.hpp"

namespace tbk {

struct AppState;

/// The application's side of the terminal sessions. Thread: any.
class TerminalHost final : public terminals::Host {
public:
    explicit TerminalHost(AppState& state) : m_state(state) {}

    void emit(std::string_view name, Json payload) override;
    std::filesystem::path data_root() const override;
    bool kill_switch() const override;
    bool auto_distill_on_close() const override;
    void start_memory_capture(const terminals::MemoryCapture& capture) override;

private:
    AppState& m_state;
};

} // namespace tbk
