// The application's side of prompt handling: which campaign and recurring task a session works
// for (from the campaign spool), and the blocked-turn telemetry that the outbox refuses.
#include "shell/engine_host.hpp"

#include "shell/state.hpp"
#include "usage/telemetry.hpp"
#include "usage/usage_db.hpp"

#include <gtest/gtest.h>

using namespace tbk;

TEST(AppMissionHost, FindsTheCampaignAndRecurringTaskOfASession)
{
    AppState state;
    state.spool->campaigns.with([](std::vector<spool::Campaign>& campaigns) {
        spool::Campaign turn;
        turn.id = "hbc1";
        turn.schedule_id = "hb3";
        campaigns.push_back(turn);
        spool::Campaign batch;
        batch.id = "c2";
        campaigns.push_back(batch);
    });
    state.spool->workers.with([](std::vector<spool::Worker>& workers) {
        workers.push_back(spool::Worker{.id = "w1", .campaign_id = "hbc1"});
        workers.push_back(spool::Worker{.id = "w2", .campaign_id = "c2"});
        workers.push_back(spool::Worker{.id = "w3", .campaign_id = "gone"});
    });
    AppMissionHost host(state);
    EXPECT_EQ(host.campaign_of("w1"), "hbc1");
    EXPECT_EQ(host.schedule_of("w1"), "hb3");
    // A campaign that is no recurring turn, a campaign that is gone, a session that is no worker.
    EXPECT_EQ(host.campaign_of("w2"), "c2");
    EXPECT_FALSE(host.schedule_of("w2").has_value());
    EXPECT_FALSE(host.schedule_of("w3").has_value());
    EXPECT_FALSE(host.campaign_of("agent-1").has_value());
    EXPECT_FALSE(host.schedule_of("agent-1").has_value());
}

TEST(AppMissionHost, TheBlockedTurnEventIsRefusedQuietly)
{
    AppState state;
    state.usage_db.replace(usage::open_usage_in_memory().value());
    AppMissionHost host(state);
    host.enqueue_telemetry("heartbeat_blocked", Json{{"provider", "claude"}, {"reason", "asked_confirmation"}});
    const auto queued = state.usage_db.with([](sqlite::Database& db) { return usage::telemetry::unsent_batch(db.get(), 10).value(); });
    EXPECT_TRUE(queued.empty());
    // A catalogued type goes through the same path.
    host.enqueue_telemetry("app_opened", Json::object());
    EXPECT_EQ(state.usage_db.with([](sqlite::Database& db) { return usage::telemetry::unsent_batch(db.get(), 10).value(); }).size(), 1u);
}
