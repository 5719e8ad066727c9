// Stands in for readdir in the whole test program (the program's own definition comes before
// the C library's for every caller, the standard library's folder iterators included) and
// hands every call on to the C library's, apart from the faults a test asks for.
#include "support/listing_faults.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <mutex>

namespace tbk::testing {

namespace {

struct FaultState {
    std::mutex mutex;
    bool active = false;
    std::string name;
    ListingFault fault = ListingFault::Once;
    bool tripped = false; ///< The named entry was met: FromThereOn fails every read from now on.
    std::atomic<int> failed_reads = 0;
};

FaultState& fault_state()
{
    static FaultState state;
    return state;
}

template <class Function>
Function* next_definition(const char* name)
{
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

/// Whether this read, which would give `entry` (null at the end of the folder), fails instead.
bool should_fail(const char* entry_name)
{
    auto& state = fault_state();
    std::lock_guard lock(state.mutex);
    if (!state.active) return false;
    if (state.fault == ListingFault::FromThereOn && state.tripped) return true;
    if (!entry_name || state.name != entry_name) return false;
    state.tripped = true;
    return true;
}

template <class Entry>
Entry* read_with_faults(Entry* (*next)(DIR*), DIR* stream)
{
    Entry* entry = next(stream);
    if (should_fail(entry ? entry->d_name : nullptr)) {
        ++fault_state().failed_reads;
        errno = EIO;
        return nullptr;
    }
    return entry;
}

} // namespace

ScopedListingFault::ScopedListingFault(std::string name, ListingFault fault)
{
    auto& state = fault_state();
    std::lock_guard lock(state.mutex);
    state.active = true;
    state.name = std::move(name);
    state.fault = fault;
    state.tripped = false;
    state.failed_reads = 0;
}

ScopedListingFault::~ScopedListingFault()
{
    auto& state = fault_state();
    std::lock_guard lock(state.mutex);
    state.active = false;
}

int ScopedListingFault::failed_reads() const
{
    return fault_state().failed_reads.load();
}

} // namespace tbk::testing

extern "C" {

dirent* readdir(DIR* stream)
{
    static auto* const next = tbk::testing::next_definition<dirent*(DIR*)>("readdir");
    return tbk::testing::read_with_faults(next, stream);
}

dirent64* readdir64(DIR* stream)
{
    static auto* const next = tbk::testing::next_definition<dirent64*(DIR*)>("readdir64");
    return tbk::testing::read_with_faults(next, stream);
}

}
