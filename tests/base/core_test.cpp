/*
 * Tests the SystemContext helpers: environment names that fold only ASCII case, and print_line and
 * its variants against a writer that fails at a chosen step. It also covers reading all input, the
 * fallback used when a context lacks the request-with-options operation, and how command error
 * kinds are named when reported.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/command_error.hpp"
#include "base/core.hpp"
#include "base/process.hpp"
#include "support/fake_context.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

// Setting a name removes every entry spelled another way and leaves one entry under the new
// spelling; removing drops every spelling, and removing a missing name changes nothing.
TEST(SystemContextEnvironment, NamesCompareIgnoringAsciiCase) {
    struct Case {
        const char* what;
        EnvironmentMap before;
        // One change: set `name` to `value`, or remove `name` when value is null.
        const char* name;
        const char* value;
        EnvironmentMap after;
    };
    const std::vector<Case> cases = {
        {"set replaces a name spelled otherwise", {{"FOO", "1"}}, "Foo", "2", {{"Foo", "2"}}},
        {"set adds a new name", {{"A", "1"}}, "b", "2", {{"A", "1"}, {"b", "2"}}},
        {"set leaves one entry of several spellings", {{"Path", "x"}, {"PATH", "y"}, {"Q", "1"}}, "path", "z",
         {{"Q", "1"}, {"path", "z"}}},
        {"remove drops every spelling", {{"Path", "x"}, {"HOME", "h"}, {"PATH", "y"}}, "path", nullptr,
         {{"HOME", "h"}}},
        {"remove of a missing name changes nothing", {{"A", "1"}}, "B", nullptr, {{"A", "1"}}},
        // Only ASCII letters fold: "É" and "é" are different names.
        {"non-ASCII letters do not fold", {{"\xC3\x89T\xC3\x89", "1"}}, "\xC3\xA9t\xC3\xA9", nullptr,
         {{"\xC3\x89T\xC3\x89", "1"}}},
    };
    for (const auto& c : cases) {
        SystemContext context;
        context.environment = c.before;
        if (c.value) {
            env_set(context, c.name, c.value);
        } else {
            env_remove(context, c.name);
        }
        EXPECT_EQ(context.environment, c.after) << c.what;
    }

    SystemContext context;
    context.environment = {{"Path", "C:/bin"}, {"EMPTY", ""}};
    // Lookup folds case too but needs the whole name, so PAT and PATHX miss.
    EXPECT_EQ(env_var(context, "path"), "C:/bin");
    EXPECT_EQ(env_var(context, "PATH"), "C:/bin");
    EXPECT_EQ(env_var(context, "empty"), "");  // present but empty is still present
    EXPECT_EQ(env_var(context, "PAT"), std::nullopt);
    EXPECT_EQ(env_var(context, "PATHX"), std::nullopt);
}

// Fails a chosen step and counts the steps it was asked to do.
class FailingWriter : public OutputWriter {
public:
    explicit FailingWriter(int failing_step) : failing_step_(failing_step) {}
    // Each call to write or flush counts one step, and the failing step returns before appending,
    // so text holds only what succeeded.
    IoResult write(std::string_view bytes) override {
        if (++steps == failing_step_) return unexpected(std::string("disk full"));
        text += bytes;
        return {};
    }
    IoResult flush() override {
        if (++steps == failing_step_) return unexpected(std::string("flush failed"));
        return {};
    }
    int steps = 0;
    std::string text;

private:
    int failing_step_;
};

// All three forms write to the same output and end each text with a newline, so the empty text
// adds just a line end.
TEST(SystemContextOutput, PrintLineWritesTextNewlineAndFlushes) {
    FakeContext fake;
    print_line(*fake, "first");
    auto sink = print_line_closure(*fake);
    sink("second \xE2\x80\xA6");
    EXPECT_TRUE(print_line_checked(*fake, ""));
    EXPECT_EQ(fake.output(), "first\nsecond \xE2\x80\xA6\n\n");
}

// print_line_checked writes the text, then the newline, then flushes, and stops at the first
// failure. A failing newline leaves the text without its line end, and steps_taken equals the
// failing step, so nothing after it is tried.
TEST(SystemContextOutput, FirstFailingStepEndsTheLine) {
    struct Case {
        int failing_step;  // 1: the text, 2: the line end, 3: the flush
        const char* error;
        int steps_taken;
        const char* written;
    };
    const Case cases[] = {
        {1, "disk full", 1, ""},
        {2, "disk full", 2, "text"},
        {3, "flush failed", 3, "text\n"},
    };
    for (const auto& c : cases) {
        SystemContext context;
        auto writer = std::make_unique<FailingWriter>(c.failing_step);
        FailingWriter* seen = writer.get();
        context.output_writer = std::move(writer);
        auto result = print_line_checked(context, "text");
        ASSERT_FALSE(result) << c.failing_step;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(seen->steps, c.steps_taken);
        EXPECT_EQ(seen->text, c.written);

        // print_line swallows the same failure and returns normally.
        seen->steps = 0;
        seen->text.clear();
        print_line(context, "text");
        EXPECT_EQ(seen->steps, c.steps_taken);
    }
}

TEST(SystemContextInput, ReadsWholeInput) {
    FakeContext fake;
    EXPECT_EQ(read_all_input(*fake->input_reader).value(), "");
    // A 200000-byte input must come back whole and unchanged.
    std::string big(200000, 'x');
    fake.set_input(big);
    EXPECT_EQ(read_all_input(*fake->input_reader).value(), big);
}

// The fake answers in the order its responses were added. After drop_request_with_options the fake
// lacks that operation, so send_with_options falls back to send_request: the headers are lost, the
// 12.5 timeout is kept, and the request is marked as not sent with options.
TEST(SystemContextRequests, WithoutTheOptionsOperationEveryRequestGoesThroughSendRequest) {
    FakeContext fake;
    fake.add_response(200, JsonValue("first"));
    fake.add_response(201, JsonValue("second"));
    HttpRequestOptions options{{{"Quorvanel-Test", "1"}}, 12.5};

    auto with = send_with_options(*fake, "POST", "https://a.example", std::string("tok"), "/api/v1/x",
                                  JsonValue(1), options);
    ASSERT_TRUE(with);
    EXPECT_EQ(with->status, 200);
    fake.drop_request_with_options();
    auto without = send_with_options(*fake, "GET", "https://a.example", std::nullopt, "/api/v1/y", std::nullopt,
                                     options);
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 201);

    ASSERT_EQ(fake.requests().size(), 2u);
    EXPECT_TRUE(fake.requests()[0].with_options);
    EXPECT_EQ(fake.requests()[0].options.headers.size(), 1u);
    const auto& plain = fake.requests()[1];
    EXPECT_FALSE(plain.with_options);
    EXPECT_TRUE(plain.options.headers.empty());
    EXPECT_EQ(plain.options.timeout, 12.5);
    EXPECT_EQ(plain.method, "GET");
    EXPECT_EQ(plain.path, "/api/v1/y");
    EXPECT_EQ(plain.token, std::nullopt);
}

TEST(CommandErrors, KindsAndReportedNames) {
    // client_error yields an error value with kind ClientError and the given message.
    Expected<int, CommandError> failed = client_error("Check quorvanel status.");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, CommandErrorKind::ClientError);
    EXPECT_EQ(failed.error().message, "Check quorvanel status.");

    // A time-out is reported as a client error wherever kinds are printed or logged.
    EXPECT_EQ(reported_kind_name(CommandErrorKind::ClientError), "ClientError");
    EXPECT_EQ(reported_kind_name(CommandErrorKind::TimedOut), "ClientError");
    EXPECT_EQ(reported_kind_name(CommandErrorKind::NotSignedIn), "NotSignedIn");
    EXPECT_EQ(reported_kind_name(CommandErrorKind::Error), "Error");
}

}  // namespace
}  // namespace quorvanel
