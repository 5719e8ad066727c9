// Leaves a process almost no room for new memory mappings, so that a new thread's stack (8 MiB
// by default) cannot be mapped and starting a thread fails the way it does on a machine out of
// memory or threads. For death tests only: the limit holds for the rest of the process.
#pragma once

#include <fstream>
#include <string>
#include <sys/resource.h>

namespace tbk::testing {

/// Caps the address space at what the process maps now plus `room_bytes`. False when the cap
/// could not be set.
inline bool leave_no_room_for_thread_stacks(std::size_t room_bytes = 512 * 1024)
{
    std::ifstream status("/proc/self/status");
    std::size_t mapped_kib = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmSize:", 0) == 0) mapped_kib = std::stoul(line.substr(7));
    }
    if (mapped_kib == 0) return false;
    rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = mapped_kib * 1024 + room_bytes;
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

} // namespace tbk::testing
