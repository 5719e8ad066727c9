// Keeping the machine awake while unattended work runs: a request that the machine does not go
// idle and fall asleep on its own, released when the work ends. A suspend the user asks for is
// never blocked. On Linux the request is a systemd-logind inhibitor taken over the system bus;
// without logind (a container, a build machine) nothing happens and nothing fails.
// Depends on core.
#pragma once

#include <memory>
#include <string>

namespace tbk::platform {

/// The keep-awake request of the program. Thread: any; calls never wait on the system.
class KeepAwake {
public:
    virtual ~KeepAwake() = default;
    /// Takes (true) or releases (false) the request. Returns at once; the system is told in the
    /// background, and only the latest wish counts when several come before it answers.
    virtual void request(bool wanted) = 0;
};

/// The logind inhibitor ("idle", block mode, for com.tallowbrook.ide) on the system bus. Its
/// destructor releases a request still held and waits for its background thread.
std::unique_ptr<KeepAwake> system_keep_awake();

/// The same on the bus at `bus_address` (a D-Bus address), for a private bus.
std::unique_ptr<KeepAwake> keep_awake_on_bus(std::string bus_address);

} // namespace tbk::platform
