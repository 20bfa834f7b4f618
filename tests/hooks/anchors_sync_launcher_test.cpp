/*
 * Checks that spawn_anchors_sync starts a process whose arguments are "anchors sync" followed by
 * the remote, cwd, transcript and session-id options in that fixed order, leaving out any option
 * whose value is absent or empty. It also checks that a start that fails records no spawned
 * process and writes nothing to the output.
 */
#include "hooks/anchors_sync_launcher.hpp"

#include <gtest/gtest.h>

#include "support/fake_context.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using Args = std::vector<std::string>;

TEST(SpawnAnchorsSync, OptionsInOrderAndEmptyValuesLeftOut) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt remote, cwd, transcript, session;
        Args expected;
    };
    // An empty remote is left out just as an absent one is, and a session id that begins with a
    // dash is still passed as the value after its own option.
    const Case cases[] = {
        {{}, {}, {}, {}, {"anchors", "sync"}},
        {"", "/w", {}, {}, {"anchors", "sync", "--cwd", "/w"}},
        {"", "", "", "", {"anchors", "sync"}},
        {"github.com/a/b", "/w", "/t.jsonl", "s-1",
         {"anchors", "sync", "--remote", "github.com/a/b", "--cwd", "/w", "--transcript", "/t.jsonl", "--session-id",
          "s-1"}},
        {"github.com/a/b", {}, {}, "-s", {"anchors", "sync", "--remote", "github.com/a/b", "--session-id", "-s"}},
    };
    for (const Case& c : cases) {
        FakeContext fake;
        // Each case uses a fresh fake context, so spawned() holds only this call's single argument
        // list.
        spawn_anchors_sync(*fake, c.remote, c.cwd, c.transcript, c.session);
        EXPECT_EQ(fake.spawned(), std::vector<Args>{c.expected});
    }
}

TEST(SpawnAnchorsSync, FailedStartChangesNothing) {
    FakeContext fake;
    // After this, every spawn attempt on the fake context fails with that message.
    fake.fail_spawns("The system cannot find the file specified.");
    spawn_anchors_sync(*fake, std::nullopt, "/w", std::nullopt, std::nullopt);
    EXPECT_TRUE(fake.spawned().empty());
    EXPECT_EQ(fake.output(), "");
}

}  // namespace
}  // namespace quorvanel
