// Start-up repair of the spool: workers cut off while launching or working go back to pending,
// and nothing else changes.
#include "heartbeat/hb_library.hpp"
#include "heartbeat/spool.hpp"
#include "heartbeat/store_files.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::spool;
using namespace tbk::store_files;

namespace {

TEST(WorkerReset, OnlyLaunchingAndWorkingBecomePending)
{
    TempRoot root;
    write_text(workers_path(root.path()), case_file("heartbeat", "workers.json"));
    write_text(campaigns_path(root.path()), case_file("heartbeat", "campaigns.json"));
    const auto spool = load_spool(root.path());
    const auto workers_before = spool->workers.copy();
    const auto campaigns_before = spool->campaigns.copy();
    ASSERT_FALSE(workers_before.empty());

    reset_interrupted_workers(*spool);

    const auto workers_after = spool->workers.copy();
    ASSERT_EQ(workers_after.size(), workers_before.size());
    int reset_count = 0;
    for (std::size_t index = 0; index < workers_before.size(); ++index) {
        SCOPED_TRACE(workers_before[index].id);
        auto expected = workers_before[index];
        if (expected.state.kind == WorkerStateKind::Launching || expected.state.kind == WorkerStateKind::Working) {
            expected.state.kind = WorkerStateKind::Pending;
            ++reset_count;
        }
        EXPECT_EQ(encode(workers_after[index]), encode(expected));
    }
    // The case file holds one launching and one working worker, and one of every other state.
    EXPECT_EQ(reset_count, 2);
    EXPECT_EQ(spool->campaigns.copy(), campaigns_before);
}

TEST(WorkerReset, KeepsAParkedWorkerWhoseTimeHasPassed)
{
    Spool spool;
    Worker parked;
    parked.id = "w1";
    parked.campaign_id = "hbc1";
    parked.session_uuid = "u";
    parked.state = {WorkerStateKind::Parked, 1};
    parked.current_unit = "a";
    spool.workers.replace({parked});

    reset_interrupted_workers(spool);

    EXPECT_EQ(spool.workers.copy(), std::vector<Worker>{parked});
}

} // namespace
