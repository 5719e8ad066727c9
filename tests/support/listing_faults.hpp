// Failed reads of folder entries, for tests of code that lists folders. A real file system hardly
// ever fails one read of a folder on purpose, so the test program stands in for the C library's
// readdir: normally it only hands each call on; while a ScopedListingFault is alive, the read that
// would have returned the named entry fails with EIO instead.
#pragma once

#include <string>

namespace tbk::testing {

enum class ListingFault {
    Once,          ///< That one read fails (its entry is lost); the reads after it work again.
    FromThereOn,   ///< That read and every later one fail: the folder's stream is broken.
};

/// Makes the read of the entry called `name` (in any folder) fail as `fault` says, until
/// destroyed. Only one at a time. Thread: the test's; the reads may happen on any thread.
class ScopedListingFault {
public:
    ScopedListingFault(std::string name, ListingFault fault);
    ~ScopedListingFault();
    ScopedListingFault(const ScopedListingFault&) = delete;
    ScopedListingFault& operator=(const ScopedListingFault&) = delete;

    /// How many reads failed so far.
    int failed_reads() const;
};

} // namespace tbk::testing
