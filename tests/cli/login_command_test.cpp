/*
 * Tests the login command's choice of server origin, what it prints, and what it saves. Most tests
 * call run_cli on a FakeContext that hands out scripted HTTP answers in order and records each
 * request's origin and every address it would open in a browser; one runs the built client with a
 * closed environment to see the real transport refuse an empty origin. The origin comes from
 * --url, else the configured url, else public_app_origin(); a refused URL becomes the empty origin
 * rather than a fallback, and QUORVANEL_URL is not consulted.
 */
#include "cli/login_command.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/pyjson.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"
#include "base/safe_files.hpp"
#include "cli/cli.hpp"
#include "service/origins.hpp"
#include "service/sign_in.hpp"
#include "support/fake_context.hpp"
#include "support/process_env.hpp"
#include "support/temp_dir.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

JsonValue parse(const std::string& text) {
    auto value = json_loads(text);
    EXPECT_TRUE(value.has_value()) << text;
    // A failed parse is recorded as a test failure and yields a default JsonValue, so the script
    // still gets built.
    return value ? std::move(*value) : JsonValue();
}

// The three answers of a device sign-in approved at once, then GET /me.
void script_approved_sign_in(FakeContext& fake) {
    // Answers are consumed in order: the device code (201), the token once approved (200), then
    // the account check (200).
    fake.add_response(201, parse(R"({"device_code": "dc", "user_code": "WXYZ-1234", "expires_in": 900,)"
                                 R"( "interval": 1, "verification_uri": "https://sign.example/device",)"
                                 R"( "verification_uri_complete": "https://sign.example/device?code=WXYZ-1234"})"));
    fake.add_response(200, parse(R"({"token": "new-token", "user": {"email": "dev@example.com"},)"
                                 R"( "workspace": {"slug": "acme", "name": "Acme"}, "device": {"name": "pc"}})"));
    fake.add_response(200, parse(R"({"user": {"email": "dev@example.com"}})"));
}

struct Outcome {
    int code = -1;
    std::string err;
};

// Prepends login to the arguments; error text goes to the StringWriter, while standard output is
// read afterwards from fake.output().
Outcome run_login(FakeContext& fake, const std::vector<std::string>& arguments) {
    StringWriter errors;
    std::vector<std::string> line{"login"};
    line.insert(line.end(), arguments.begin(), arguments.end());
    const int code = run_cli(*fake, line, errors);
    return {code, errors.text()};
}

TEST(Login, ARefusedUrlReachesTheSignInAsAnEmptyOrigin) {
    FakeContext fake;
    const Outcome outcome = run_login(fake, {"--url", "http://example.com", "--no-browser"});
    // The header is printed before the origin is refused, with nothing after the separator.
    EXPECT_EQ(fake.output(), "Quorvanel \u00b7 \n");
    EXPECT_EQ(outcome.code, 2);
    // The fake transport still records one request, with an empty origin, and the run ends with
    // code 2.
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].origin, "");
    EXPECT_TRUE(fake.opened_addresses().empty());
}

// The built executable: the real transport refuses the empty origin.
TEST(LoginExecutable, ARefusedUrlPrintsTheBareHeaderAndFails) {
    testing::TempDir machine;
    ProcessCommand command;
    command.program = QV_CLIENT_EXE;
    command.arguments = {"login", "--url", "http://example.com", "--no-browser"};
    // A closed environment: home and config under the temporary folder, plus two host variables
    // only when the test process has them.
    command.environment = std::vector<std::pair<std::string, std::string>>{
        {"HOME", machine.path()},
        {"USERPROFILE", machine.path()},
        {"QUORVANEL_STATE", machine.file("state/cursors.json")},
        {"QUORVANEL_CONFIG", machine.file("config/config.json")},
    };
    for (const char* name : {"SystemRoot", "WINEPREFIX"}) {
        if (auto value = testing::get_process_env(name)) command.environment->emplace_back(name, *value);
    }
    command.working_folder = machine.path();
    ProcessOptions options;
    options.timeout = std::chrono::seconds(120);  // only catches a hang
    auto run = run_process(std::move(command), {}, options);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    EXPECT_EQ(run->exit_code, 2);
    EXPECT_EQ(py_splitlines(run->standard_output), std::vector<std::string>{"Quorvanel \u00b7 "});
    EXPECT_EQ(py_splitlines(run->standard_error),
              std::vector<std::string>{"quorvanel: " + std::string(origin_rule_text)});
    // Nothing is saved when the origin is refused.
    EXPECT_FALSE(path_exists(machine.file("config/config.json")));
}

TEST(Login, NoBrowserSignsInWithoutOpeningItAndSaysWhereItSaved) {
    FakeContext fake;
    // The config path is under the fake home, so the saved message can show it in its ~ form.
    env_set(*fake, "QUORVANEL_CONFIG", fake.home() + "/.config/quorvanel/config.json");
    script_approved_sign_in(fake);
    // The mixed-case origin with a trailing slash comes out lowercased and without the slash, in
    // the header, in every request and in the saved sign-in.
    const Outcome outcome = run_login(fake, {"--url", "https://Sign.Example/", "--no-browser"});
    ASSERT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_TRUE(fake.opened_addresses().empty());
    const std::string& output = fake.output();
    EXPECT_TRUE(output.starts_with("Quorvanel \u00b7 https://sign.example\n")) << output;
    EXPECT_NE(output.find("   \u2713 approved as dev@example.com, workspace \u201cAcme\u201d, device \u201cpc\u201d\n"),
              std::string::npos)
        << output;
    EXPECT_TRUE(output.ends_with("Saved to ~/.config/quorvanel/config.json (readable only by you).\n")) << output;
    ASSERT_FALSE(fake.requests().empty());
    for (const auto& request : fake.requests()) EXPECT_EQ(request.origin, "https://sign.example");

    const SignInStore saved = load_sign_ins(*fake);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].url, "https://sign.example");
    EXPECT_EQ(saved[0].token, "new-token");
}

TEST(Login, WithoutUrlTheConfiguredUrlElseTheDefaultOrigin) {
    struct Case {
        const char* name;
        std::optional<std::string> config;
        std::string origin;
    };
    // Without --url: a usable configured url is normalized (here the default port 443 and the
    // trailing slash go); a missing, unparsable, non-object or non-string one falls back to the
    // public origin; a configured url the rule refuses gives the empty origin, not the public one.
    const Case cases[] = {
        {"configured url", R"({"url": "https://Review.Example:443/"})", "https://review.example"},
        {"no file", std::nullopt, std::string(public_app_origin())},
        {"not JSON", "{url", std::string(public_app_origin())},
        {"not an object", R"(["https://review.example"])", std::string(public_app_origin())},
        {"url not a string", R"({"url": 5})", std::string(public_app_origin())},
        {"refused configured url", R"({"url": "http://review.example"})", ""},
    };
    for (const auto& c : cases) {
        FakeContext fake;
        if (c.config) {
            // The no-file case leaves the config absent.
            ASSERT_TRUE(write_file_atomic(fake.config_path(), *c.config).has_value());
        }
        // No answer is scripted: the sign-in fails at its first request (or
        // before it, for an empty origin); the header line is what counts.
        const Outcome outcome = run_login(fake, {"--no-browser"});
        EXPECT_EQ(outcome.code, 2) << c.name;
        EXPECT_EQ(fake.output(), "Quorvanel \u00b7 " + c.origin + "\n") << c.name;
        // For the empty origin no request is asserted, since the sign-in may end before one is
        // made.
        if (!c.origin.empty()) {
            ASSERT_EQ(fake.requests().size(), 1u) << c.name;
            EXPECT_EQ(fake.requests()[0].origin, c.origin) << c.name;
        }
    }
    // The environment's server is init's business, not login's.
    FakeContext env_fake;
    // QUORVANEL_URL is set, yet the header must show the public origin.
    env_set(*env_fake, "QUORVANEL_URL", "https://env.example");
    (void)run_login(env_fake, {"--no-browser"});
    EXPECT_EQ(env_fake.output(), "Quorvanel \u00b7 " + std::string(public_app_origin()) + "\n");

    // --url wins over the configured one.
    FakeContext fake;
    // A configured url is present, and --url still decides the origin.
    ASSERT_TRUE(write_file_atomic(fake.config_path(), R"({"url": "https://review.example"})").has_value());
    (void)run_login(fake, {"--url", "https://other.example", "--no-browser"});
    EXPECT_EQ(fake.output(), "Quorvanel \u00b7 https://other.example\n");
}

}  // namespace
}  // namespace quorvanel
