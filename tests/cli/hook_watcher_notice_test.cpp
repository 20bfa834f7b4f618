// The hooks' update notice asks the scheduled watcher whether it is in place.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/safe_files.hpp"
#include "cli/hook_entry.hpp"
#include "hooks/repair_notices.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"
#include "watcher/unit_files.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

// The two retry sentences the notice can end with; which one appears depends on the watcher probe.
constexpr std::string_view by_watcher = "The watcher will retry automatically; run quorvanel update to retry now.";
constexpr std::string_view by_hand = "Run quorvanel update to retry after fixing it.";

// A machine whose last update could not be written, with the watcher as a
// systemd timer that is there or not.
std::string session_start_answer(bool timer_installed) {
    FakeContext fake;
    const std::string units = fake.root() + "/units";
    // The systemd user folder is moved into the fake root, so whether a timer counts as installed
    // depends only on what this function writes there.
    env_set(*fake, "QUORVANEL_SYSTEMD_USER_DIR", units);
    // An update record whose result is update_not_writable, which is what makes the session-start
    // hook show the update notice.
    EXPECT_TRUE(write_file_atomic(fake.state_path("update.json"),
                                  R"({"result": "update_not_writable", "result_version": "99.0.0"})")
                    .has_value());
    if (timer_installed) {
        std::filesystem::create_directories(std::filesystem::path(units));
        // The timer file gets the client's own unit text, as an installed watcher would have it.
        testing::write_test_file(units + "/quorvanel-watcher.timer", std::string(systemd_timer_unit_text));
    }
    // The hook gets an empty event object; only its printed answer is checked.
    auto handled = hook_handlers().session_start(*fake, JsonValue(JsonObject{}));
    EXPECT_TRUE(handled.has_value()) << handled.error().message;
    return fake.output();
}

TEST(HookWatcherNotice, TheRetrySentenceFollowsTheInstalledWatcher) {
    const std::string with_timer = session_start_answer(true);
    EXPECT_NE(with_timer.find(by_watcher), std::string::npos) << with_timer;
    const std::string without_timer = session_start_answer(false);
    EXPECT_NE(without_timer.find(by_hand), std::string::npos) << without_timer;
}

TEST(HookWatcherNotice, TheProbeIsLentForAScopeOnly) {
    FakeContext fake;
    // Outside any scope the probe reports no installed watcher for the fake context.
    EXPECT_FALSE(current_watcher_probe()(*fake));
    {
        WatcherProbeScope outer([](SystemContext&) { return true; });
        EXPECT_TRUE(current_watcher_probe()(*fake));
        {
            // Scopes nest: leaving the inner one restores the outer probe, and leaving the outer
            // one restores the default.
            WatcherProbeScope inner(watcher_not_known_installed);
            EXPECT_FALSE(current_watcher_probe()(*fake));
        }
        EXPECT_TRUE(current_watcher_probe()(*fake));
    }
    EXPECT_FALSE(current_watcher_probe()(*fake));
}

}  // namespace
}  // namespace quorvanel
