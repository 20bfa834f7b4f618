/*
 * Handles the digest command: loads this machine's sign-ins, keeps only one workspace's when
 * asked, runs the due digests and prints one line per outcome. A watcher run, a busy lock and an
 * empty outcome list each end with exit code 0 before the per-outcome lines.
 */
#include "handoffs/digest_command.hpp"

#include <optional>
#include <vector>

namespace quorvanel {

namespace {

constexpr std::string_view lock_busy_text = "Another digest is running on this machine.";
constexpr std::string_view signed_out_text = "This device is not signed in. Run: quorvanel init";
// " · ": a space, U+00B7 and a space.
constexpr std::string_view label_separator = " \xC2\xB7 ";

// The view points into the caller's optional, so `model` and `effort` must outlive the run_digest
// call, which they do as locals.
std::optional<std::string_view> option_view(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return std::string_view(*value);
}

}  // namespace

std::string digest_outcome_line(const DigestOutcome& outcome) {
    // For a Recorded outcome with label "W", project "P", version 3, 5 topics, 12 decisions and 1
    // unsure placement: "W · P: digest v3, 5 topics from 12 decisions, 1 placements to check. "
    // followed by the url; NothingDue uses the label alone.
    const std::string head = outcome.label + std::string(label_separator) + outcome.project + ": ";
    switch (outcome.kind) {
        case DigestOutcomeKind::NothingDue:
            return outcome.label +
                   ": nothing to digest (each project is summarized once a day, or after 10 new decisions).";
        case DigestOutcomeKind::Recorded:
            return head + "digest v" + std::to_string(outcome.version) + ", " + std::to_string(outcome.topics) +
                   " topics from " + std::to_string(outcome.decisions) + " decisions, " +
                   std::to_string(outcome.unsure) + " placements to check. " + outcome.url;
        case DigestOutcomeKind::Rejected: return head + "Quorvanel refused the digest: " + outcome.message;
        case DigestOutcomeKind::Failed: return head + "digest failed (" + outcome.code + "): " + outcome.message;
    }
    // Reached only for a value outside the enumeration.
    return {};
}

CommandResult run_digest_command(SystemContext& context, const ParsedArgs& args) {
    std::vector<SignIn> sign_ins = load_sign_ins(context);
    if (sign_ins.empty()) return command_error(CommandErrorKind::NotSignedIn, sign_in_missing_message(context));

    if (const std::optional<std::string> workspace = args.option("--workspace")) {
        // A sign-in without a workspace compares unequal and is dropped too.
        std::erase_if(sign_ins, [&](const SignIn& sign_in) { return sign_in.workspace != *workspace; });
        if (sign_ins.empty()) return client_error("No sign-in for workspace " + *workspace + " on this machine.");
    }

    const std::optional<std::string> model = args.option("--model");
    const std::optional<std::string> effort = args.option("--effort");
    auto run = run_digest(context, sign_ins, option_view(model), option_view(effort));
    if (!run) return unexpected(std::move(run.error()));

    // The watcher does not read what its child prints or how it ends.
    if (args.has_flag("--from-watcher")) return 0;

    if (run->lock_busy) {
        print_line(context, lock_busy_text);
        return 0;
    }
    if (run->outcomes.empty()) {
        // Every sign-in was refused by its service.
        print_line(context, signed_out_text);
        return 0;
    }
    int exit_code = 0;
    for (const DigestOutcome& outcome : run->outcomes) {
        print_line(context, digest_outcome_line(outcome));
        // Every line is printed even after a failure; one rejected or failed outcome is enough for
        // exit code 1.
        if (outcome.kind == DigestOutcomeKind::Rejected || outcome.kind == DigestOutcomeKind::Failed) exit_code = 1;
    }
    return exit_code;
}

}  // namespace quorvanel
