/*
 * Exercises the helpers that keep update records in update.json: recording a result, the skip
 * list, the state-file self-test and starting the apply-update helper. Most tests write raw
 * update.json text through FakeContext, call one function, then read the file back to compare
 * member order and compact JSON. Result recording is checked together with
 * mark_update_result_reported and update_header_value, which shows that a new result is announced
 * again. The helper-start tests are built only when QV_TEST_HELPER names a helper program; they
 * copy it to the staged path and poll the record it writes.
 */
#include "watcher/update_records.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "agents/discovery.hpp"
#include "base/locations.hpp"
#include "base/safe_files.hpp"
#include "base/state_files.hpp"
#include "base/system.hpp"
#include "base/timestamps.hpp"
#include "delivery/capture_cursor.hpp"
#include "service/update_hints.hpp"
#include "support/fake_context.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

// Assumes the text is valid JSON; it is only called with fixed literals.
JsonValue parse(std::string_view text) { return json_loads(text).value(); }

// Writes raw bytes the way the client writes its files (owner-only folders).
void write_raw(const std::string& path, std::string_view bytes) {
    // An ASSERT inside a void helper returns from this helper only, not from the calling test; the
    // path is added to the failure message.
    ASSERT_TRUE(write_file_atomic(path, bytes).has_value()) << path;
}

void write_state(FakeContext& fake, std::string_view text) { write_raw(fake.state_path("update.json"), text); }

// Reads the same update.json file that write_state writes, so each test can round-trip its state.
JsonObject update_state(FakeContext& fake) { return read_json_object_file(fake.state_path("update.json")); }

// Keeps the object's stored order, so tests can check where members sit and not just which members
// exist.
std::vector<std::string> keys_of(const JsonObject& object) {
    std::vector<std::string> keys;
    for (const auto& entry : object) keys.push_back(entry.key);
    return keys;
}

// A missing member prints as "<absent>" instead of dereferencing null, so it fails as a readable
// text mismatch.
std::string compact(const JsonValue* value) { return value ? json_dumps_compact(*value) : "<absent>"; }

// ---- Results ----------------------------------------------------------------------------

TEST(UpdateResultWords, EveryCode) {
    // Each row pins both the enumerator's number and its word, so reordering the enum or renaming
    // a word fails here.
    const std::tuple<UpdateResult, int, const char*> words[] = {
        {UpdateResult::ok, 0, "ok"},
        {UpdateResult::update_bad_signature, 1, "update_bad_signature"},
        {UpdateResult::update_checksum, 2, "update_checksum"},
        {UpdateResult::update_smoke_test, 3, "update_smoke_test"},
        {UpdateResult::update_not_writable, 4, "update_not_writable"},
        {UpdateResult::update_rolled_back, 5, "update_rolled_back"},
    };
    for (const auto& [code, number, word] : words) {
        EXPECT_EQ(static_cast<int>(code), number);
        EXPECT_EQ(update_result_word(code), word);
    }
}

TEST(RecordUpdateResult, MembersInOrderReportedEmptiedAndLogged) {
    FakeContext fake;
    // The lower bound is floored so the check still holds if the stored epoch is cut down to whole
    // seconds.
    const double before = std::floor(epoch_seconds_now());
    record_update_result(*fake, UpdateResult::ok, "0.15.0");
    const double after = epoch_seconds_now();

    JsonObject state = update_state(fake);
    // A fresh file gets exactly these five members, in this order, with "reported" started empty.
    EXPECT_EQ(keys_of(state),
              (std::vector<std::string>{"result", "result_version", "result_at", "result_at_epoch", "reported"}));
    EXPECT_EQ(compact(json_object_get(state, "result")), "\"ok\"");
    EXPECT_EQ(compact(json_object_get(state, "result_version")), "\"0.15.0\"");
    EXPECT_EQ(compact(json_object_get(state, "reported")), "[]");
    const JsonValue* epoch = json_object_get(state, "result_at_epoch");
    ASSERT_TRUE(epoch != nullptr && epoch->is_float());
    EXPECT_GE(epoch->as_float(), before);
    EXPECT_LE(epoch->as_float(), after);
    const JsonValue* at = json_object_get(state, "result_at");
    ASSERT_TRUE(at != nullptr && at->is_string());
    // A second-precision ISO 8601 text is 20 characters long, and parsing it back must give the
    // stored epoch floored to the second.
    EXPECT_EQ(at->as_string().size(), 20u);
    EXPECT_EQ(parse_iso8601(at->as_string()), std::floor(epoch->as_float()));

    const std::string log = testing::read_test_file(fake.state_path("client.log"));
    EXPECT_NE(log.find(" update_result "), std::string::npos) << log;
    EXPECT_NE(log.find("result=ok"), std::string::npos) << log;
    EXPECT_NE(log.find("version=0.15.0"), std::string::npos) << log;

    // A later result keeps every other member where it was, empties what was
    // reported, and so is announced again to a server that heard the last.
    write_state(fake, R"({"checked_at": 5, "reported": ["a", "b"], "result": "ok", "skipped": ["0.13.0"]})");
    // Once the result is marked reported for this server and token, the header carries nothing for
    // it until a new result is recorded.
    mark_update_result_reported(*fake, "https://a.example", "t");
    EXPECT_FALSE(update_header_value(*fake, "https://a.example", "t").has_value());
    record_update_result(*fake, UpdateResult::update_rolled_back, "0.15.0");
    state = update_state(fake);
    // Existing members stay in place and the new result members are appended after them.
    EXPECT_EQ(keys_of(state), (std::vector<std::string>{"checked_at", "reported", "result", "skipped",
                                                        "result_version", "result_at", "result_at_epoch"}));
    EXPECT_EQ(compact(json_object_get(state, "reported")), "[]");
    EXPECT_EQ(compact(json_object_get(state, "checked_at")), "5");
    EXPECT_EQ(update_header_value(*fake, "https://a.example", "t"), "update_rolled_back");
}

TEST(RecordUpdateResult, DamagedStateFileIsReplacedNotFatal) {
    // The damaged inputs are broken JSON, an array instead of an object, bytes that do not parse,
    // and an empty file; each one must be overwritten with a fresh object.
    for (const char* damaged : {"{not json", "[1, 2]", "\xff\xfe", ""}) {
        FakeContext fake;
        write_state(fake, damaged);
        record_update_result(*fake, UpdateResult::update_bad_signature, "unknown");
        const JsonObject state = update_state(fake);
        EXPECT_EQ(compact(json_object_get(state, "result")), "\"update_bad_signature\"") << damaged;
        EXPECT_EQ(compact(json_object_get(state, "result_version")), "\"unknown\"") << damaged;
    }
}

TEST(SkipUpdateVersion, AddsOnceAndLeavesOddValues) {
    FakeContext fake;
    // The repeated 0.15.0 is not added a second time, and versions keep the order in which they
    // were first added.
    skip_update_version(*fake, "0.15.0");
    skip_update_version(*fake, "0.15.0");
    skip_update_version(*fake, "0.15.1");
    EXPECT_EQ(compact(json_object_get(update_state(fake), "skipped")), R"(["0.15.0", "0.15.1"])");

    // A "skipped" member that is not an array is left exactly as it was, an array holding
    // non-strings is still appended to, a missing member goes at the end, and a damaged file
    // starts over.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"skipped": "0.15.0", "result": "ok"})", R"({"skipped": "0.15.0", "result": "ok"})"},
        {R"({"skipped": {"0.15.0": true}})", R"({"skipped": {"0.15.0": true}})"},
        {R"({"skipped": [1, null]})", R"({"skipped": [1, null, "0.15.0"]})"},
        {R"({"result": "ok"})", R"({"result": "ok", "skipped": ["0.15.0"]})"},
        {"{damaged", R"({"skipped": ["0.15.0"]})"},
    };
    // The same context is reused, but each case rewrites update.json first, so no earlier case
    // leaks into the next.
    for (const auto& [before, expected] : cases) {
        write_state(fake, before);
        skip_update_version(*fake, "0.15.0");
        EXPECT_EQ(json_dumps_compact(JsonValue(update_state(fake))), expected) << before;
    }
}

// ---- The state-file self-test --------------------------------------------------------

TEST(StateFileSelfTest, NamesFilesAndReadability) {
    FakeContext fake;
    const SystemContext& context = *fake;
    // Only these four lowercase names map to paths; "update" and a differently cased name give
    // nullopt.
    EXPECT_EQ(state_file_path_by_name(context, "config"), config_file_path(context));
    EXPECT_EQ(state_file_path_by_name(context, "cursors"), cursors_file_path(context));
    EXPECT_EQ(state_file_path_by_name(context, "client"), fake.state_path("client.json"));
    EXPECT_EQ(state_file_path_by_name(context, "settings"), claude_settings_path(context));
    EXPECT_EQ(state_file_path_by_name(context, "update"), std::nullopt);
    EXPECT_EQ(state_file_path_by_name(context, "Config"), std::nullopt);

    // A fresh context has none of the four files, so nothing counts as readable.
    EXPECT_TRUE(readable_state_files(context).empty());
    ASSERT_TRUE(write_json_file_atomic(config_file_path(context), parse("{}")).has_value());
    ASSERT_TRUE(write_json_file_atomic(fake.state_path("client.json"), parse(R"({"a": 1})")).has_value());
    write_raw(claude_settings_path(context), R"({"hooks": {}})");
    // No cursors.json on this machine yet.
    EXPECT_EQ(readable_state_files(context), (std::vector<std::string>{"config", "client", "settings"}));

    write_raw(cursors_file_path(context), "{}");
    EXPECT_EQ(readable_state_files(context), (std::vector<std::string>{"config", "cursors", "client", "settings"}));
    EXPECT_TRUE(verify_state_files_read(context, readable_state_files(context)).has_value());

    // "[1]" is valid JSON but not an object, so client no longer counts as readable.
    write_raw(fake.state_path("client.json"), "[1]");
    EXPECT_EQ(readable_state_files(context), (std::vector<std::string>{"config", "cursors", "settings"}));
    // The error names the first listed file that fails; in the next check settings is listed
    // first, so it is the one reported.
    auto verified = verify_state_files_read(context, {"config", "client", "settings"});
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), "client no longer reads");

    write_raw(claude_settings_path(context), "{broken");
    verified = verify_state_files_read(context, {"settings", "client"});
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), "settings no longer reads");

    EXPECT_TRUE(verify_state_files_read(context, {}).has_value());
    // Unknown and empty names are ignored, so they verify just like an empty list.
    EXPECT_TRUE(verify_state_files_read(context, {"update", "", "anything"}).has_value());
}

// ---- The helper start ------------------------------------------------------------------

TEST(ApplyUpdateHelperArguments, CommandLineShape) {
    using Args = std::vector<std::string>;
    // An empty expect list still passes "--expect" with an empty value, names are joined by
    // commas, and "--rollback" is appended only when requested.
    EXPECT_EQ(apply_update_helper_arguments("0.14.1", 4242, {}, false),
              (Args{"apply-update", "--from", "0.14.1", "--parent", "4242", "--expect", ""}));
    EXPECT_EQ(apply_update_helper_arguments("0.15.0", 7, {"config", "client"}, true),
              (Args{"apply-update", "--from", "0.15.0", "--parent", "7", "--expect", "config,client", "--rollback"}));
}

#ifdef QV_TEST_HELPER

// The test helper stands in the staged file's place and writes down how it
// was started.
class StartApplyUpdateHelper : public ::testing::Test {
protected:
    // Copies the helper program under the staged file's name and writes a scenario that records
    // every run. QUORVANEL_BIN is set so the tests can see it dropped, and QV_FROM_SNAPSHOT is set
    // so they can see the context's environment reach the child.
    void SetUp() override {
        staged = fake.root() + "/bin/.quorvanel-0.15.0.partial.exe";
        std::filesystem::create_directories(std::filesystem::path(fake.root() + "/bin"));
        std::filesystem::copy_file(QV_TEST_HELPER, std::filesystem::path(staged));
        record = fake.root() + "/record.txt";
        testing::write_test_file(fake.root() + "/scenario.txt",
                                 "case * *\n  record " + test_helper::quote_token(record) + "\n");
        env_set(*fake, "QV_HELPER_SCENARIO", fake.root() + "/scenario.txt");
        env_set(*fake, "QUORVANEL_BIN", fake.root() + "/elsewhere/quorvanel.exe");
        env_set(*fake, "QV_FROM_SNAPSHOT", "snapshot value");
    }

    // The helper's record once it has written it (generous bound: only a
    // helper that never starts runs into it).
    std::optional<test_helper::RunRecord> wait_for_record() {
        // Polls every 20 ms for up to 60 s and returns the first record found.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            auto records = test_helper::parse_records(testing::read_test_file(record));
            if (!records.empty()) return records.front();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    FakeContext fake;
    std::string staged;
    std::string record;
};

TEST_F(StartApplyUpdateHelper, NormalUpdateEndsWithAnEmptyExpect) {
    ASSERT_TRUE(start_apply_update_helper(*fake, staged, "0.14.1", {}, false).has_value());
    const auto run = wait_for_record();
    ASSERT_TRUE(run.has_value()) << "the helper did not run";
    // argv[0] is the program itself, so 8 entries means the program plus seven arguments; the
    // parent is this test process.
    ASSERT_EQ(run->argv.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(run->argv.begin() + 1, run->argv.end()),
              (std::vector<std::string>{"apply-update", "--from", "0.14.1", "--parent",
                                        std::to_string(current_process_id()), "--expect", ""}));
    // QUORVANEL_BIN is set in the context but must not reach the helper.
    EXPECT_EQ(run->env_value("QUORVANEL_BIN"), nullptr);
    ASSERT_NE(run->env_value("QV_FROM_SNAPSHOT"), nullptr);
    // env_value returns the whole NAME=value entry, not just the value.
    EXPECT_EQ(*run->env_value("QV_FROM_SNAPSHOT"), "QV_FROM_SNAPSHOT=snapshot value");
    // The process's own environment comes along beneath the snapshot.
    if (process_env_var("PATH")) {
        EXPECT_NE(run->env_value("PATH"), nullptr);
    }
}

TEST_F(StartApplyUpdateHelper, RollbackEndsWithTheFlag) {
    ASSERT_TRUE(start_apply_update_helper(*fake, staged, "0.15.0", {"config", "settings"}, true).has_value());
    const auto run = wait_for_record();
    ASSERT_TRUE(run.has_value()) << "the helper did not run";
    // With rollback, the arguments end in the expect list followed by the flag.
    ASSERT_GE(run->argv.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(run->argv.end() - 3, run->argv.end()),
              (std::vector<std::string>{"--expect", "config,settings", "--rollback"}));
    EXPECT_EQ(run->env_value("QUORVANEL_BIN"), nullptr);
}

TEST_F(StartApplyUpdateHelper, MissingProgramIsAnError) {
    // A program path that does not exist fails the start with a non-empty message.
    auto started = start_apply_update_helper(*fake, fake.root() + "/bin/absent.exe", "0.14.1", {}, false);
    ASSERT_FALSE(started.has_value());
    EXPECT_FALSE(started.error().empty());
}

#endif

}  // namespace
}  // namespace quorvanel
