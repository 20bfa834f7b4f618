// What every step of the self-updater shares: the outcome of a check, the
// result codes it records in update.json, the list of versions never to
// install again, the self-test of the state files a new binary must still
// read, and the detached start of the apply-update helper.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core.hpp"
#include "base/locks.hpp"
#include "base/result.hpp"

namespace quorvanel {

// The outcome of one update attempt, recorded in update.json "result".
enum class UpdateResult {
    ok = 0,
    update_bad_signature = 1,
    update_checksum = 2,
    update_smoke_test = 3,
    update_not_writable = 4,
    update_rolled_back = 5,
};

// The word stored and logged for the code ("ok", "update_checksum", ...).
std::string_view update_result_word(UpdateResult result);

// Why a newer release was found but not staged.
enum class UpdateAvailableReason {
    auto_update_off,
    not_installed_copy,
};

// The result of an update check or of staging.
struct UpdateCheckOutcome {
    // no_release_key: this build trusts no release key, so it verifies no
    // manifest and nothing was fetched or recorded.
    enum class Kind { not_due, busy, error, replayed, up_to_date, skipped, available, failed, staged, no_release_key };
    Kind kind = Kind::not_due;
    // error: what stopped the check.
    std::string message;
    // skipped, available, staged: the release's version.
    std::string version;
    // available only.
    UpdateAvailableReason reason = UpdateAvailableReason::auto_update_off;
    // failed only: the code that was recorded.
    UpdateResult result = UpdateResult::ok;

    static UpdateCheckOutcome not_due() { return of(Kind::not_due); }
    static UpdateCheckOutcome busy() { return of(Kind::busy); }
    static UpdateCheckOutcome error(std::string message) {
        UpdateCheckOutcome outcome = of(Kind::error);
        outcome.message = std::move(message);
        return outcome;
    }
    static UpdateCheckOutcome replayed() { return of(Kind::replayed); }
    static UpdateCheckOutcome up_to_date() { return of(Kind::up_to_date); }
    static UpdateCheckOutcome skipped(std::string version) { return of(Kind::skipped, std::move(version)); }
    static UpdateCheckOutcome available(std::string version, UpdateAvailableReason reason) {
        UpdateCheckOutcome outcome = of(Kind::available, std::move(version));
        outcome.reason = reason;
        return outcome;
    }
    static UpdateCheckOutcome failed(UpdateResult result) {
        UpdateCheckOutcome outcome = of(Kind::failed);
        outcome.result = result;
        return outcome;
    }
    static UpdateCheckOutcome staged(std::string version) { return of(Kind::staged, std::move(version)); }
    static UpdateCheckOutcome no_release_key() { return of(Kind::no_release_key); }

    friend bool operator==(const UpdateCheckOutcome&, const UpdateCheckOutcome&) = default;

private:
    static UpdateCheckOutcome of(Kind kind, std::string version = {}) {
        UpdateCheckOutcome outcome;
        outcome.kind = kind;
        outcome.version = std::move(version);
        return outcome;
    }
};

// Takes the lock "update" that serialises every update activity: tried
// without waiting 20 times, with a 50 ms sleep (the context's) after each
// try that finds it held. None when it stays held or cannot be taken.
std::optional<StateLock> take_update_lock(SystemContext& context);

// Stores the result in update.json ("result", "result_version", "result_at",
// "result_at_epoch", and "reported" emptied so that each signed-in server is
// told once) and logs `update_result`. Never fails: recording must not change
// the outcome it records.
void record_update_result(const SystemContext& context, UpdateResult result, std::string_view version);

// Adds the version to update.json "skipped" unless it is there already (or
// "skipped" is not a list). Never fails.
void skip_update_version(const SystemContext& context, std::string_view version);

// The file behind a self-test name: "config", "cursors", "client" or
// "settings"; none for any other name.
std::optional<std::string> state_file_path_by_name(const SystemContext& context, std::string_view name);

// The self-test names whose files read as JSON objects now, in the order
// config, cursors, client, settings.
std::vector<std::string> readable_state_files(const SystemContext& context);

// Checks that each named file still reads as a JSON object (names without a
// file are passed over), then runs the sign-in and update.json readers once.
// The error is "<name> no longer reads".
Expected<void, std::string> verify_state_files_read(const SystemContext& context,
                                                    const std::vector<std::string>& names);

// The helper's arguments after its program: "apply-update", "--from" the
// version being replaced, "--parent" the process id, "--expect" the names
// joined with ",", and "--rollback" last for a rollback.
std::vector<std::string> apply_update_helper_arguments(std::string_view from_version, std::uint64_t parent_id,
                                                       const std::vector<std::string>& names, bool rollback);

// Starts the staged program as the apply-update helper of this process:
// detached, without a window, every standard stream on the null device, with
// the process's environment overlaid by the context's snapshot and without
// QUORVANEL_BIN (the helper must act as itself). Not waited for; the error is
// the system's reason the start failed.
Expected<void, std::string> start_apply_update_helper(const SystemContext& context, std::string_view staged_path,
                                                      std::string_view from_version,
                                                      const std::vector<std::string>& names, bool rollback);

}  // namespace quorvanel
