/*
 * Tests the repository capture report. The report reads a folder's git remote, asks the service
 * about that repository once for each sign-in, prints a short block and returns a kind together
 * with the matching sign-in and route. ReportHarness fixes the remote and answers each request by
 * its token, and any token without an answer gets 404, so a test only lists the answers it needs.
 * The cases cover a folder without a remote, one or several workspaces listing the repository,
 * capture turned off, a repository that no project lists, links built from the workspace slug, and
 * routing errors that end the block after its first line.
 */
#include "cli/repository_report.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_context.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/test_json.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;
using testing::test_json;

// Closing line printed after every block that reaches the service's answer; the not-a-repository
// and error cases never print it.
constexpr const char* kClosing =
    "   Sessions in other repositories are not captured until their repository is listed in a project.\n";

// A repository whose origin is acme/widgets, with routing answered per token.
struct ReportHarness {
    FakeContext fake;
    // Routing answers keyed by token.
    std::map<std::string, ApiResult> answers;

    ReportHarness() {
        fake->remote_url_override = [](std::string_view) -> std::optional<std::string> {
            return "https://github.com/acme/widgets.git";
        };
        fake.set_request_handler([this](const testing::RecordedRequest& request) -> ApiResult {
            // Every request must be the routing lookup for the remote's host and path,
            // form-encoded with slashes as %2F.
            EXPECT_EQ(request.path, "/api/v1/repository?remote=github.com%2Facme%2Fwidgets");
            auto found = answers.find(request.token.value_or(""));
            if (found == answers.end()) return ApiResponse{404, test_json("{}")};
            return found->second;
        });
    }

    // Writes the sign-ins into the fake config folder, where the report looks them up.
    void save(const std::vector<SignIn>& sign_ins) {
        ASSERT_TRUE(testing::save_test_sign_ins(fake.config_path(), sign_ins));
    }
    void answer(const std::string& token, const std::string& body) { answers.insert_or_assign(token, ApiResponse{200, test_json(body)}); }

    // The remote override answers for any folder, so "repo dir/" has no effect on routing here.
    Expected<RepositoryCaptureOutcome, CommandError> report() { return report_repository_capture(*fake, "repo dir/"); }
};

// Three routing answers: listed with capture on, listed with capture off, and not listed with no
// project member.
const std::string kListedCaptured =
    R"({"repository": "github.com/acme/widgets", "listed": true, "captured": true, "project": "Widgets"})";
const std::string kListedOff =
    R"({"repository": "github.com/acme/widgets", "listed": true, "captured": false, "project": "Widgets"})";
const std::string kNotListed = R"({"repository": "github.com/acme/widgets", "listed": false, "captured": false})";

TEST(RepositoryReport, NotAGitRepositoryIsOneLine) {
    FakeContext fake;
    fake->remote_url_override = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    // The folder is echoed exactly as given, trailing slashes included, and no request is sent.
    auto outcome = report_repository_capture(*fake, "./some where//");
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->kind, RepositoryCaptureKind::NotAGitRepository);
    EXPECT_EQ(outcome->identity, "");
    EXPECT_EQ(fake.output(), "   \xC2\xB7 ./some where// is not a git repository: nothing here is captured.\n");
    EXPECT_TRUE(fake.requests().empty());

    // A folder that does not exist, without any override, reads the same way.
    FakeContext plain;
    auto missing = report_repository_capture(*plain, plain.root() + "/missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->kind, RepositoryCaptureKind::NotAGitRepository);
}

TEST(RepositoryReport, OneSignInListedAndCaptured) {
    ReportHarness h;
    h.save({testing::test_sign_in("https://q.example", "t1", "acme", "Acme")});
    h.answer("t1", kListedCaptured);
    auto outcome = h.report();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->kind, RepositoryCaptureKind::Listed);
    EXPECT_EQ(outcome->identity, "github.com/acme/widgets");
    // The listed result carries the sign-in that answered and its route.
    ASSERT_TRUE(outcome->listed);
    EXPECT_EQ(outcome->listed->sign_in.token, "t1");
    EXPECT_EQ(outcome->listed->route.project, std::optional<std::string>("Widgets"));
    EXPECT_EQ(h.fake.output(),
              "   git remote  acme/widgets\n"
              "   \xE2\x9C\x93 captured: listed in the Repositories of project \xE2\x80\x9CWidgets\xE2\x80\x9D\n" +
                  std::string(kClosing));
}

TEST(RepositoryReport, ListedBySecondWorkspaceWithCaptureOff) {
    ReportHarness h;
    h.save({testing::test_sign_in("https://q.example", "t1", "one", "One"),
            testing::test_sign_in("https://q.example", "t2", "team-b", "Team B")});
    // t1 does not list the repository and t2 does, so the report picks t2 and names its workspace
    // by its display name, with a link built from its slug.
    h.answer("t1", kNotListed);
    h.answer("t2", kListedOff);
    auto outcome = h.report();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->kind, RepositoryCaptureKind::Listed);
    EXPECT_EQ(outcome->listed->sign_in.token, "t2");
    EXPECT_EQ(h.fake.output(),
              "   git remote  acme/widgets\n"
              "   \xC2\xB7 capture off or paused: listed in the Repositories of project \xE2\x80\x9CWidgets\xE2\x80\x9D"
              " in workspace \xE2\x80\x9CTeam B\xE2\x80\x9D\n"
              "     Enable capture in the project's settings, or resume it for yourself: "
              "https://q.example/workspaces/team-b\n" +
                  std::string(kClosing));
    // The report asks the service, never the cache.
    EXPECT_EQ(h.fake.requests().size(), 2u);
    h.fake.clear_output();
    ASSERT_TRUE(h.report());
    // Two sign-ins make two requests per report, so the count goes from 2 to 4.
    EXPECT_EQ(h.fake.requests().size(), 4u);
}

TEST(RepositoryReport, ListedWithoutProjectOrWorkspaceAndPreEditPause) {
    ReportHarness h;
    // A sign-in made only from environment variables has no workspace slug, so the settings link
    // below is the bare service URL.
    env_set(*h.fake, "QUORVANEL_URL", "https://q.example");
    env_set(*h.fake, "QUORVANEL_TOKEN", "env-token");
    // The answer has no project member, so the project shows as None, and the enabled
    // pre_edit_policy adds the warning line.
    h.answer("env-token", R"({"repository": "github.com/acme/widgets", "listed": true, "captured": false,
                              "pre_edit_policy": {"enabled": true}})");
    auto outcome = h.report();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->kind, RepositoryCaptureKind::Listed);
    EXPECT_EQ(h.fake.output(),
              "   git remote  acme/widgets\n"
              "   \xC2\xB7 capture off or paused: listed in the Repositories of project \xE2\x80\x9CNone\xE2\x80\x9D\n"
              "     ! Pre-edit pause: enabled by the owner but unavailable on this device. Install supported Codex "
              "0.165 or newer, run quorvanel init, trust PreToolUse and sync policy. No pre-edit enforcement is "
              "claimed here.\n"
              "     Enable capture in the project's settings, or resume it for yourself: https://q.example\n" +
                  std::string(kClosing));
}

TEST(RepositoryReport, NotListedLinks) {
    // Each case gives a label, either saved sign-ins or one from the environment, one routing
    // answer used for both t1 and t2, and the lines expected between the remote line and the
    // closing line.
    struct Case {
        const char* what;
        std::vector<SignIn> saved;
        bool environment_sign_in;
        std::string answer;
        std::string lines;
    };
    // In the second case "Acme/my widgets" goes into the create link as Acme%2Fmy+widgets, with
    // the slash as %2F and the blank as +. In the third, an answer without a repository name falls
    // back to the short remote name acme/widgets, and both links use the first sign-in's slug.
    const std::vector<Case> cases = {
        {"a sign-in from the environment: the bare origin, no create link",
         {},
         true,
         kNotListed,
         "   \xC2\xB7 not captured yet: no project lists github.com/acme/widgets.\n"
         "     Add it to a project's Repositories at https://q.example\n"},
        {"a blank and a slash in the service's name, form-encoded",
         {testing::test_sign_in("https://q.example", "t1", "acme")},
         false,
         R"({"repository": "Acme/my widgets", "listed": false, "captured": false})",
         "   \xC2\xB7 not captured yet: no project lists Acme/my widgets.\n"
         "     Create a project with it (filled in): "
         "https://q.example/workspaces/acme/projects/new?repository=Acme%2Fmy+widgets\n"
         "     or add it to a project's Repositories: https://q.example/workspaces/acme/settings/projects\n"},
        {"two sign-ins and no name from the service: the short name",
         {testing::test_sign_in("https://q.example", "t1", "acme"),
          testing::test_sign_in("https://q.example", "t2", "beta")},
         false,
         R"({"listed": false, "captured": false})",
         "   \xC2\xB7 not captured yet: no project in this machine's workspaces lists acme/widgets.\n"
         "     Create a project with it (filled in): "
         "https://q.example/workspaces/acme/projects/new?repository=acme%2Fwidgets\n"
         "     or add it to a project's Repositories: https://q.example/workspaces/acme/settings/projects\n"},
    };
    for (const Case& c : cases) {
        // A new harness for each case, so that sign-ins, answers and output do not carry over
        // between cases.
        ReportHarness h;
        if (c.environment_sign_in) {
            env_set(*h.fake, "QUORVANEL_URL", "https://q.example");
            env_set(*h.fake, "QUORVANEL_TOKEN", "t1");
        } else {
            h.save(c.saved);
        }
        // Both tokens get the same answer; a case that saves only t1 never asks with t2.
        h.answer("t1", c.answer);
        h.answer("t2", c.answer);
        auto outcome = h.report();
        ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().message;
        EXPECT_EQ(outcome->kind, RepositoryCaptureKind::NotListed) << c.what;
        // The identity comes from the remote even when the service names the repository
        // differently.
        EXPECT_EQ(outcome->identity, "github.com/acme/widgets") << c.what;
        EXPECT_FALSE(outcome->listed) << c.what;
        EXPECT_EQ(h.fake.output(), "   git remote  acme/widgets\n" + c.lines + kClosing) << c.what;
    }
}

TEST(RepositoryReport, SeveralWorkspacesLabelFallsBackToSlug) {
    ReportHarness h;
    // t1 has no display name, so its label falls back to the slug team-a, while t2 shows its name,
    // Team B.
    h.save({testing::test_sign_in("https://q.example", "t1", "team-a"),
            testing::test_sign_in("https://q.example", "t2", "team-b", "Team B")});
    h.answer("t1", kListedCaptured);
    h.answer("t2", kListedCaptured);
    auto outcome = h.report();
    ASSERT_TRUE(outcome) << outcome.error().message;
    // Two workspaces listing the repository is a kind of its own, not Listed.
    EXPECT_EQ(outcome->kind, RepositoryCaptureKind::ListedBySeveral);
    EXPECT_EQ(h.fake.output(),
              "   git remote  acme/widgets\n"
              "   \xC2\xB7 not captured: workspaces \xE2\x80\x9Cteam-a\xE2\x80\x9D and \xE2\x80\x9CTeam B\xE2\x80\x9D "
              "both list acme/widgets; a repository is captured by one workspace only. Remove it from all but one.\n" +
                  std::string(kClosing));
}

TEST(RepositoryReport, WorkspaceLabels) {
    // Label order: the display name, then the slug when the name is empty, then the service URL
    // when the slug is empty too.
    EXPECT_EQ(workspace_label(testing::test_sign_in("https://q.example", "t", "s", "N")),
              "N");
    EXPECT_EQ(workspace_label(testing::test_sign_in("https://q.example", "t", "s", "")),
              "s");
    EXPECT_EQ(workspace_label(testing::test_sign_in("https://q.example", "t", "")), "https://q.example");
}

TEST(RepositoryReport, RoutingErrorsEndAfterTheRemoteLine) {
    ReportHarness h;
    h.save({testing::test_sign_in("https://q.example", "t1", "acme")});
    // A 401 from routing becomes NotSignedIn, and the report returns that error with only the
    // remote line printed.
    h.answers.insert_or_assign("t1", ApiResponse{401, test_json(R"({"message": "Token revoked."})")});
    auto outcome = h.report();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, CommandErrorKind::NotSignedIn);
    EXPECT_EQ(h.fake.output(), "   git remote  acme/widgets\n");

    // No sign-in at all is routing's error too.
    ReportHarness none;
    // With no sign-in saved, the report ends the same way, after the remote line.
    auto unsigned_outcome = none.report();
    ASSERT_FALSE(unsigned_outcome);
    EXPECT_EQ(unsigned_outcome.error().kind, CommandErrorKind::NotSignedIn);
    EXPECT_EQ(none.fake.output(), "   git remote  acme/widgets\n");
}

}  // namespace
}  // namespace quorvanel
