/*
 * Tests how repair notices are built from update state and agent hook files, filtered against what
 * was already shown, and handed out once per agent. NoticeHarness points a fake context at a
 * temporary home with its own agent config folders. It writes update.json and the codex hooks.json
 * and config.toml, and reads back notice keys from build_notices. The tests feed these files to
 * build_notices, codex_approval_key and codex_entry_needs_approval. They then drive
 * take_pending_notices, which appends new notice texts to a message, records the shown keys per
 * agent in notices.json, and does nothing while the notices state lock is held elsewhere.
 */
#include "hooks/repair_notices.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents/claude_hooks.hpp"
#include "agents/discovery.hpp"
#include "base/locks.hpp"
#include "base/pypath.hpp"
#include "base/state_files.hpp"
#include "base/version.hpp"
#include "support/fake_context.hpp"
#include "support/json_text.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::parse_json_text;

// Expected notice texts are compared verbatim, so any change to a notice's wording must be
// mirrored here.
const std::string kClaudeSetup =
    "Quorvanel's hooks for Claude Code need setup. Run quorvanel init to install the missing hooks.";
const std::string kCodexSetup = "Quorvanel's hooks for Codex need setup. Run quorvanel init to install the missing hooks.";
const std::string kTrust =
    "Quorvanel's Codex hooks need your approval. Open /hooks in Codex, or Review hooks in the app, and approve "
    "Quorvanel's hooks.";

// Reduces notices to their keys in build order, so tests can check which notices appear and in
// what order without restating their texts.
std::vector<std::string> keys(const std::vector<Notice>& notices) {
    std::vector<std::string> out;
    for (const Notice& notice : notices) out.push_back(notice.key);
    return out;
}

// Each test builds a fresh harness, so its temporary home, state and config files start empty.
struct NoticeHarness {
    FakeContext fake;

    NoticeHarness() {
        // The program sits under the fake home so the update notice shows its folder as
        // ~/AppData/Local/Quorvanel/bin; one test later moves it outside home to check the
        // absolute form.
        fake->program_path = fake.home() + "/AppData/Local/Quorvanel/bin/quorvanel.exe";
        // Both agent config roots are redirected inside the fake root, so hook lookups only ever
        // read files the tests wrote.
        env_set(*fake, "CODEX_HOME", fake.root() + "/codex");
        env_set(*fake, "CLAUDE_CONFIG_DIR", fake.root() + "/claude");
        std::filesystem::create_directories(fake.root() + "/codex");
    }
    void write_state(const std::string& name, const std::string& json_text) {
        // An ASSERT inside a void helper returns only from the helper; the calling test carries
        // on, so a failed write shows up as a later mismatch.
        ASSERT_TRUE(write_json_file_atomic(fake.state_path(name), parse_json_text(json_text)).has_value());
    }
    void update_failed(const std::string& version) {
        // Writes the update_not_writable result, the only update result shown here to produce a
        // notice.
        write_state("update.json", R"({"result": "update_not_writable", "result_version": ")" + version + "\"}");
    }
    void codex_files(const std::string& hooks_json, const std::string& config_toml) {
        testing::write_test_file(codex_hooks_json_path(*fake), hooks_json);
        testing::write_test_file(codex_config_toml_path(*fake), config_toml);
    }
    // Leaves out build_notices' optional watcher check; the update test shows that this default
    // gives the manual-retry wording.
    std::vector<std::string> current(NoticeAgents agents) { return keys(build_notices(*fake, agents)); }
};

// hooks.json with our entry under each named event (and a user's own hook
// before it under SessionStart, as a real Codex home has).
std::string codex_hooks(const std::vector<std::string>& events) {
    // For {"Stop"} this builds {"hooks": {"Stop": [{"hooks": [{... "'/opt/quorvanel' hook codex
    // x"}]}]}}; an empty list gives {"hooks": {}}.
    std::string text = R"({"hooks": {)";
    bool first = true;
    for (const std::string& event : events) {
        if (!first) text += ", ";
        first = false;
        text += "\"" + event + "\": [";
        // The user's group goes first, which puts our SessionStart entry in group 1; that is why
        // approval_key passes 1 for session_start.
        if (event == "SessionStart") text += R"({"hooks": [{"type": "command", "command": "bash ~/.codex/state.sh"}]}, )";
        text += R"({"hooks": [{"type": "command", "command": "'/opt/quorvanel' hook codex x"}]}])";
    }
    return text + "}}";
}

// The approval key Codex writes for our entry of an event (group 0, entry 0;
// SessionStart's own is in group 1 behind the user's hook).
std::string approval_key(NoticeHarness& h, const std::string& codex_key) {
    // The key joins the hooks.json path, the event key, the group and the entry with colons, so it
    // depends on the harness's codex folder.
    return codex_approval_key(codex_hooks_json_path(*h.fake), codex_key, codex_key == "session_start" ? 1 : 0, 0);
}

TEST(Notices, UpdateNoticeOnlyForANewerVersion) {
    struct Case {
        const char* version;
        std::vector<std::string> keys;
    };
    // Only a newer three-part version yields a notice: a leading v and the two-part 1.0 are not
    // read as newer, and 0.13.9 is older.
    const Case cases[] = {
        {client_version, {}}, {"0.13.9", {}}, {"0.15.0", {"update_not_writable:0.15.0"}}, {"v0.15.0", {}}, {"1.0", {}},
    };
    for (const Case& c : cases) {
        NoticeHarness h;
        h.update_failed(c.version);
        EXPECT_EQ(h.current(NoticeAgents::Both), c.keys) << c.version;
    }
    NoticeHarness h;
    // A plain update_failed result produces no notice, even for a newer version.
    h.write_state("update.json", R"({"result": "update_failed", "result_version": "0.15.0"})");
    EXPECT_TRUE(h.current(NoticeAgents::Both).empty());
}

TEST(Notices, UpdateNoticeNamesTheProgramsOwnFolderAndTheRightRetry) {
    NoticeHarness h;
    h.update_failed("0.15.0");
    // Passed as the watcher check; returning true selects the automatic-retry sentence.
    const auto installed = [](SystemContext&) { return true; };
    std::vector<Notice> notices = build_notices(*h.fake, NoticeAgents::ClaudeCode, installed);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text,
              "Quorvanel could not install 0.15.0. Restore your account's write access to "
              "~/AppData/Local/Quorvanel/bin. The watcher will retry automatically; run quorvanel update to retry now.");
    // Without the watcher, or with automatic updates off, nobody retries.
    notices = build_notices(*h.fake, NoticeAgents::ClaudeCode);
    EXPECT_EQ(notices.at(0).text,
              "Quorvanel could not install 0.15.0. Restore your account's write access to "
              "~/AppData/Local/Quorvanel/bin. Run quorvanel update to retry after fixing it.");
    // With auto_update false in the config, an installed watcher still gets the manual-retry
    // sentence.
    ASSERT_TRUE(write_json_file_atomic(h.fake.config_path(), parse_json_text(R"({"auto_update": false})")).has_value());
    EXPECT_NE(build_notices(*h.fake, NoticeAgents::ClaudeCode, installed).at(0).text.find("Run quorvanel update to retry after"),
              std::string::npos);
    // Outside home, the folder is shown as an absolute path with no ~ form.
    h.fake->program_path = "/usr/local/bin/quorvanel";
    EXPECT_NE(build_notices(*h.fake, NoticeAgents::ClaudeCode).at(0).text.find("write access to /usr/local/bin. "),
              std::string::npos);
}

TEST(Notices, ClaudeHooksInstalledInPart) {
    NoticeHarness h;
    EXPECT_TRUE(h.current(NoticeAgents::ClaudeCode).empty()) << "no settings at all";
    // install_claude_hooks writes all four events; removing two of them below turns the complete
    // install into a partial one.
    ASSERT_TRUE(install_claude_hooks(*h.fake, claude_hook_command(*h.fake)).has_value());
    EXPECT_TRUE(h.current(NoticeAgents::ClaudeCode).empty()) << "all four events";
    const std::string path = claude_settings_path(*h.fake);
    JsonValue settings = parse_json_text(testing::read_test_file(path));
    JsonObject& hooks = json_object_get_mut(settings.as_object(), "hooks")->as_object();
    json_object_remove(hooks, "PostToolUse");
    json_object_remove(hooks, "SessionStart");
    // Writing the settings back without PostToolUse and SessionStart yields one hooks:claude_code
    // key for the partial install.
    testing::write_test_file(path, json_dumps_to_string(settings, false, true));
    EXPECT_EQ(h.current(NoticeAgents::ClaudeCode), std::vector<std::string>{"hooks:claude_code"});
    EXPECT_EQ(build_notices(*h.fake, NoticeAgents::ClaudeCode).at(0).text, kClaudeSetup);
    EXPECT_TRUE(h.current(NoticeAgents::Codex).empty()) << "Claude Code's notices are not Codex's";
    // Malformed settings are treated like missing settings, not like a partial install.
    testing::write_test_file(path, "{not json");
    EXPECT_TRUE(h.current(NoticeAgents::ClaudeCode).empty()) << "unreadable settings add nothing";
}

TEST(Notices, CodexHooksAndApproval) {
    const std::vector<std::string> main_four = {"Stop", "UserPromptSubmit", "PostToolUse", "SessionStart"};
    std::vector<std::string> all_five = main_four;
    all_five.push_back("PreToolUse");
    struct Case {
        const char* name;
        std::vector<std::string> events;
        // config.toml, with KEY(<codex key>) standing for the quoted approval key.
        std::vector<std::pair<std::string, std::string>> approvals;
        std::vector<std::string> keys;
    };
    // Only the presence of trusted_hash matters in these cases; the hash text differs between
    // cases without changing the expected keys.
    const std::string trusted = "\ntrusted_hash = \"sha256:00\"\n";
    // hooks:codex appears while some of our events are missing, and trust:codex while a present
    // entry lacks approval. An entry with enabled = false needs no approval, and a trusted_hash
    // under another table does not approve it.
    const std::vector<Case> cases = {
        {"none of ours", {}, {}, {}},
        {"all five trusted but PreToolUse", all_five,
         {{"stop", trusted}, {"user_prompt_submit", trusted}, {"post_tool_use", trusted}, {"session_start", trusted}},
         {"trust:codex"}},
        {"Stop alone, trusted in an inline table", {"Stop"}, {{"stop", " = { trusted_hash = \"sha256:11\" }\n"}},
         {"hooks:codex"}},
        {"Stop alone, disabled", {"Stop"}, {{"stop", "\nenabled  =   false\n"}}, {"hooks:codex"}},
        {"Stop alone, trusted only in a later table", {"Stop"},
         {{"stop", "\nenabled = true\n[hooks.state.\"other\"]\ntrusted_hash = \"sha256:22\"\n"}},
         {"hooks:codex", "trust:codex"}},
        {"Stop alone, no approval at all", {"Stop"}, {}, {"hooks:codex", "trust:codex"}},
    };
    for (const Case& c : cases) {
        NoticeHarness h;
        // The features table comes first, so each hooks.state table appended after it is a
        // separate TOML table.
        std::string config = "[features]\nhooks = true\n";
        for (const auto& [codex_key, body] : c.approvals) {
            // An inline table stands on the key's own line.
            if (body.starts_with(" =")) {
                // Inline form: a bare [hooks.state] header, followed by the quoted key assigned an
                // inline table.
                config += "[hooks.state]\n" + approval_key(h, codex_key) + body;
            } else {
                // Table form: the quoted key goes into the header, and the body's lines belong to
                // that table until the next header.
                config += "[hooks.state." + approval_key(h, codex_key) + "]" + body;
            }
        }
        h.codex_files(codex_hooks(c.events), config);
        EXPECT_EQ(h.current(NoticeAgents::Codex), c.keys) << c.name;
        // Codex hook files never give the ClaudeCode agent a notice.
        EXPECT_TRUE(h.current(NoticeAgents::ClaudeCode).empty()) << c.name;
    }
}

TEST(Notices, ApprovalKeyIsQuotedAsTomlText) {
    // The key is written as a TOML basic string: each backslash is doubled, each quote is escaped,
    // and the whole is wrapped in quotes.
    EXPECT_EQ(codex_approval_key("C:\\Users\\a \"b\"\\.codex/hooks.json", "stop", 2, 3),
              "\"C:\\\\Users\\\\a \\\"b\\\"\\\\.codex/hooks.json:stop:2:3\"");
    // An empty config has no entry for the key, so approval is needed.
    EXPECT_TRUE(codex_entry_needs_approval("", "\"k\""));
    EXPECT_FALSE(codex_entry_needs_approval("[x.\"k\"]\ntrusted_hash = 1", "\"k\""));
    // enabled=false inside the inline table means the entry needs no approval.
    EXPECT_FALSE(codex_entry_needs_approval("\"k\" = {enabled=false}", "\"k\""));
    // The trusted_hash on the line after the inline table is not part of it, so the entry still
    // needs approval.
    EXPECT_TRUE(codex_entry_needs_approval("\"k\" = {enabled=true}\ntrusted_hash = 1", "\"k\""));
}

TEST(Notices, RealCodexHomeWithOurEntryAdded) {
    const std::string samples = testing::shared_fixtures_dir();
    const std::string home = samples + "/agent-samples/codex-home-rileyschuit";
    // Skips rather than fails when the fixtures folder is not configured or lacks the sample.
    if (samples.empty() || !path_exists(home + "/hooks.json")) GTEST_SKIP() << "the real Codex home sample is absent";
    const std::string real_hooks = testing::read_test_file(home + "/hooks.json");
    const std::string real_config = testing::read_test_file(home + "/config.toml");

    NoticeHarness h;
    // As the user has it: one hook of their own, trusted; nothing of ours.
    h.codex_files(real_hooks, real_config);
    EXPECT_TRUE(h.current(NoticeAgents::Codex).empty());

    // Our SessionStart entry beside theirs, as the second group.
    JsonValue hooks = parse_json_text(real_hooks);
    JsonObject& events = json_object_get_mut(hooks.as_object(), "hooks")->as_object();
    // Our group is appended after the user's, matching the group index 1 that approval_key uses
    // for session_start.
    json_object_get_mut(events, "SessionStart")
        ->as_array()
        .push_back(parse_json_text(R"({"hooks": [{"type": "command", "command": "'/opt/quorvanel' hook codex session-start"}]})"));
    const std::string hooks_text = json_dumps_to_string(hooks, false, true);
    h.codex_files(hooks_text, real_config);
    // With only SessionStart of ours present, the hooks are incomplete and the new entry is
    // unapproved.
    EXPECT_EQ(h.current(NoticeAgents::Codex), (std::vector<std::string>{"hooks:codex", "trust:codex"}));
    // Approved the way Codex approved the user's own entry.
    h.codex_files(hooks_text, real_config + "\n[hooks.state." + approval_key(h, "session_start") +
                                  "]\ntrusted_hash = \"sha256:754d\"\n");
    // Approval clears trust:codex but not the notice about incomplete hooks.
    EXPECT_EQ(h.current(NoticeAgents::Codex), std::vector<std::string>{"hooks:codex"});
}

TEST(Notices, UndeliveredKeepsListOrderAndIgnoresOtherItems) {
    const std::vector<Notice> notices = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
    // Only string items count as shown: the number, the null and the nested ["a"] are skipped, so
    // "a" is still undelivered.
    const JsonArray shown = parse_json_text(R"(["b", 1, null, ["a"]])").as_array();
    EXPECT_EQ(keys(undelivered_notices(notices, shown)), (std::vector<std::string>{"a", "c"}));
}

TEST(Notices, NewerVersions) {
    EXPECT_TRUE(is_newer_client_version("0.14.2"));
    EXPECT_TRUE(is_newer_client_version("1.0.0"));
    EXPECT_FALSE(is_newer_client_version(client_version));
    EXPECT_FALSE(is_newer_client_version("0.9.99"));
    // A two-part version is not newer even though 0.15.0 is.
    EXPECT_FALSE(is_newer_client_version("0.15"));
    EXPECT_FALSE(is_newer_client_version(""));
}

TEST(TakePendingNotices, EachNoticeIsShownOncePerAgent) {
    NoticeHarness h;
    h.update_failed("0.15.0");
    // A lone Stop entry with an empty config gives the codex agent both the hooks and the trust
    // notices; the ClaudeCode agent sees neither.
    h.codex_files(codex_hooks({"Stop"}), "");
    // The update text is the same for both agents, so it serves as the expected line for each.
    const std::string update = build_notices(*h.fake, NoticeAgents::ClaudeCode).at(0).text;

    // An empty message with one new notice is just the notice.
    EXPECT_EQ(take_pending_notices(*h.fake, ""), update);
    // The update key is now recorded under claude_code, so the message comes back unchanged.
    EXPECT_EQ(take_pending_notices(*h.fake, "hello"), "hello");
    // Codex keeps its own record: the same update notice once more, with its hook notices.
    h.fake->codex_agent = true;
    // The message and each new notice text are joined by newlines: the update first, then the
    // codex hook notices in build order.
    EXPECT_EQ(take_pending_notices(*h.fake, "m"), "m\n" + update + "\n" + kCodexSetup + "\n" + kTrust);
    EXPECT_EQ(take_pending_notices(*h.fake, "m"), "m");
    const JsonObject stored = read_json_object_file(h.fake.state_path("notices.json"));
    // Each agent's list holds exactly the keys it was shown, in build order.
    EXPECT_EQ(json_dumps_compact(JsonValue(stored)),
              R"({"claude_code": ["update_not_writable:0.15.0"], "codex": ["update_not_writable:0.15.0", "hooks:codex", "trust:codex"]})");
}

TEST(TakePendingNotices, OneOfTwoAlreadyShownAddsOneLine) {
    NoticeHarness h;
    h.update_failed("0.15.0");
    h.codex_files(codex_hooks({"Stop"}), "");
    h.fake->codex_agent = true;
    // A recorded key that is no longer built ("gone") and another agent's list ("desktop") test
    // what a rewrite keeps.
    h.write_state("notices.json", R"({"codex": ["hooks:codex", "gone"], "desktop": ["x"]})");
    const std::string update = build_notices(*h.fake, NoticeAgents::Codex).at(0).text;
    // hooks:codex was already shown, so only the update and trust lines are added.
    EXPECT_EQ(take_pending_notices(*h.fake, "m"), "m\n" + update + "\n" + kTrust);
    // The codex list is rewritten as the current notice keys: gone is dropped and hooks:codex
    // kept, while desktop is left untouched.
    EXPECT_EQ(json_dumps_compact(JsonValue(read_json_object_file(h.fake.state_path("notices.json")))),
              R"({"codex": ["update_not_writable:0.15.0", "hooks:codex", "trust:codex"], "desktop": ["x"]})");
}

TEST(TakePendingNotices, NoNoticesRemovesTheAgentsRecord) {
    NoticeHarness h;
    EXPECT_EQ(take_pending_notices(*h.fake, "m"), "m");
    EXPECT_FALSE(path_exists(h.fake.state_path("notices.json"))) << "nothing is created without notices";
    h.write_state("notices.json", R"({"claude_code": ["hooks:claude_code"], "codex": ["trust:codex"]})");
    // With nothing to show, the current agent's claude_code record is deleted while the codex
    // record stays.
    EXPECT_EQ(take_pending_notices(*h.fake, ""), "");
    EXPECT_EQ(json_dumps_compact(JsonValue(read_json_object_file(h.fake.state_path("notices.json")))),
              R"({"codex": ["trust:codex"]})");
}

TEST(TakePendingNotices, ABusyLockShowsNothingAndRecordsNothing) {
    NoticeHarness h;
    h.update_failed("0.15.0");
    // Holding the notices lock here means take_pending_notices finds it busy.
    auto held = state_lock(*h.fake, "notices", LockMode::Wait);
    ASSERT_TRUE(held && held->has_value());
    // A busy lock returns the message as is and records nothing, so the notice is not marked
    // shown.
    EXPECT_EQ(take_pending_notices(*h.fake, "m"), "m");
    EXPECT_FALSE(path_exists(h.fake.state_path("notices.json")));
    held->reset();
    EXPECT_NE(take_pending_notices(*h.fake, "m"), "m") << "offered again once the lock is free";
}

}  // namespace
}  // namespace quorvanel
