/*
 * Tests parse_capture_options on the --block value and on the boolean and text options. It also
 * checks the fixed option sets for the hook worker, auto capture and the watcher, and the "None"
 * and project label texts.
 */
#include "capture/capture_options.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorvanel {
namespace {

// Builds bare ParsedArgs for the "capture" command. The options map uses std::less<> so lookups
// can take string views.
ParsedArgs capture_args(std::vector<std::string> flags = {}, std::map<std::string, std::string, std::less<>> options = {}) {
    ParsedArgs args;
    args.command = "capture";
    args.flags = std::move(flags);
    args.options = std::move(options);
    return args;
}

TEST(ParseCaptureOptions, BlockValues) {
    struct Case {
        std::optional<std::string> block;
        std::uint64_t expected;
    };
    // Only ASCII digits with at most one leading plus are accepted, and the value must fit in 64
    // bits. Anything else falls back to 120. For example, 18446744073709551615 gives UINT64_MAX,
    // while one more overflows and gives 120.
    const Case cases[] = {
        {std::nullopt, 120},
        {"40", 40},
        {"+40", 40},
        {"0", 0},
        {"18446744073709551615", UINT64_MAX},
        {"-40", 120},
        {"4x", 120},
        {"", 120},
        {"+", 120},
        {"-", 120},
        {"++4", 120},
        {" 40", 120},
        {"40 ", 120},
        {"4.0", 120},
        {"18446744073709551616", 120},
        {"99999999999999999999", 120},
        {"\xD9\xA4", 120},  // an Arabic-Indic digit is not a decimal digit here
    };
    for (const Case& c : cases) {
        ParsedArgs args = capture_args();
        // A case with no value leaves the option out entirely, testing the default rather than an
        // empty string.
        if (c.block) args.options["--block"] = *c.block;
        EXPECT_EQ(parse_capture_options(args).block_size, c.expected) << c.block.value_or("(absent)");
    }
}

TEST(ParseCaptureOptions, FlagsAndValues) {
    const CaptureOptions plain = parse_capture_options(capture_args());
    EXPECT_EQ(plain.trigger, "manual");
    EXPECT_EQ(plain.model, std::nullopt);
    EXPECT_EQ(plain.effort, std::nullopt);
    EXPECT_EQ(plain.block_count, 1u);
    EXPECT_FALSE(plain.continue_blocks || plain.wait_idle || plain.dry_run || plain.print_delta || plain.refresh);
    EXPECT_FALSE(plain.timing.has_value());

    // --all raises block_count to 10000 and turns on continue_blocks. None of these flags sets
    // refresh.
    const CaptureOptions all = parse_capture_options(
        capture_args({"--all", "--wait-idle", "--dry-run", "--print-delta"}, {{"--model", ""}, {"--effort", "high"}}));
    EXPECT_EQ(all.model, std::optional<std::string>("")) << "an empty model stays an empty text";
    EXPECT_EQ(all.effort, std::optional<std::string>("high"));
    EXPECT_EQ(all.block_count, 10000u);
    EXPECT_TRUE(all.continue_blocks && all.wait_idle && all.dry_run && all.print_delta);
    EXPECT_FALSE(all.refresh);
}

TEST(FixedCaptureOptions, HookWorkerAutoAndWatcher) {
    struct Case {
        CaptureOptions options;
        const char* trigger;
        std::optional<std::string> model;
    };
    // Auto capture reports the "manual" trigger. The watcher set takes no model or effort.
    const Case cases[] = {
        {hook_worker_capture_options("opus", "low"), "hook", "opus"},
        {auto_capture_options("opus", "low"), "manual", "opus"},
        {watcher_capture_options(), "watcher", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.options.trigger, c.trigger);
        EXPECT_EQ(c.options.model, c.model) << c.trigger;
        // Effort is "low" exactly where a model was passed, and absent for the watcher.
        EXPECT_EQ(c.options.effort, c.model ? std::optional<std::string>("low") : std::nullopt) << c.trigger;
        EXPECT_EQ(c.options.block_size, 120u) << c.trigger;
        EXPECT_EQ(c.options.block_count, 5u) << c.trigger;
        EXPECT_TRUE(c.options.continue_blocks) << c.trigger;
        EXPECT_FALSE(c.options.wait_idle || c.options.dry_run || c.options.print_delta || c.options.refresh)
            << c.trigger;
    }
}

TEST(CaptureTargetTexts, NoneAndProjectLabel) {
    EXPECT_EQ(none_text(), "None");
    // The label suffix is appended even to the "None" text.
    EXPECT_EQ(project_capture_label(none_text()), "None (captured without a task)");
    EXPECT_EQ(project_capture_label("Web"), "Web (captured without a task)");
}

}  // namespace
}  // namespace quorvanel
