/*
 * Runs run_cli on a fake context and collects its exit code, the fake's printed output and a
 * separate error writer's text.
 */
#include "support/cli_outcome.hpp"

#include "cli/cli.hpp"

namespace quorvanel::testing {

CliOutcome run_cli_in(FakeContext& fake, const std::vector<std::string>& arguments) {
    fake.clear_output();
    StringWriter errors;
    CliOutcome outcome;
    outcome.code = run_cli(*fake, arguments, errors);
    outcome.out = fake.output();
    outcome.err = errors.text();
    return outcome;
}

}  // namespace quorvanel::testing
