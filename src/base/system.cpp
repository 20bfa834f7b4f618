/*
 * Builds the SystemContext of a normal run and supplies the bodies stored in its operation slots:
 * finding programs on PATH, running captured or bounded child processes, starting detached
 * workers, sleeping, opening the browser and prompting. Platform specifics come through
 * system_platform. The two request slots get stubs that only return a client error until a real
 * request layer replaces them. system_run and run_bounded pass child environments through
 * without_client_secrets, while system_spawn_background hands its worker the context's snapshot
 * unchanged.
 */
#include "base/system.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "base/bounded_input.hpp"
#include "base/locations.hpp"
#include "base/logging.hpp"
#include "base/pypath.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

namespace {

// The service request layer sits above this one: the program's entry installs
// it (build_program_context). A context built here alone cannot reach the
// service and says so.
ApiResult unreachable_service() {
    return client_error("Cannot reach the service: no connection to it was set up.");
}

// Has the signature of the send_request slot and ignores every argument.
ApiResult send_request_stub(SystemContext&, std::string_view, std::string_view, const std::optional<std::string>&,
                            std::string_view, const std::optional<JsonValue>&, double) {
    return unreachable_service();
}

ApiResult send_request_with_options_stub(SystemContext&, std::string_view, std::string_view,
                                         const std::optional<std::string>&, std::string_view,
                                         const std::optional<JsonValue>&, const HttpRequestOptions&) {
    return unreachable_service();
}

// The last component of a forward-slash name (after the last "/" or drive
// colon, trailing slashes ignored); empty when there is none.
std::string_view file_name_of(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    // Examples: "C:/tools/git/" loses its trailing slash and gives "git"; "C:git" is cut at the
    // drive colon and also gives "git"; "a/.." gives nothing.
    auto cut = name.find_last_of("/:");
    std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (last == "." || last == "..") return {};
    return last;
}

bool has_extension(std::string_view file_name) {
    auto dot = file_name.rfind('.');
    // A leading dot does not count, so ".profile" has no extension and under Windows rules is
    // tried as ".profile.exe" and ".profile.com".
    return !file_name.empty() && dot != std::string_view::npos && dot != 0;
}

std::vector<std::string> path_folders(std::string_view path_value, char separator) {
    std::vector<std::string> folders;
    std::size_t start = 0;
    // The `<=` also visits the piece after a trailing separator and the single piece of an empty
    // value; "a;;b;" with ';' keeps only "a" and "b". The loop ends once start passes the size.
    while (start <= path_value.size()) {
        std::size_t end = path_value.find(separator, start);
        if (end == std::string_view::npos) end = path_value.size();
        std::string_view piece = path_value.substr(start, end - start);
        while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
        // An empty piece (also one that was only quotes) would search the
        // current folder, which only an explicit entry may do.
        if (!piece.empty()) folders.emplace_back(piece);
        start = end + 1;
    }
    return folders;
}

}  // namespace

WhichRules windows_which_rules() { return WhichRules{';', {".exe", ".com"}}; }

WhichRules platform_which_rules() { return system_platform::which_rules(); }

std::optional<std::string> which_with_rules(const SystemContext& context, std::string_view name,
                                            const WhichRules& rules) {
    // Backslashes become forward slashes first, so the "/" tests below and file_name_of see one
    // spelling.
    std::string program = to_forward_slashes(name);
    std::string_view file_name = file_name_of(program);
    std::vector<std::string> suffixes =
        has_extension(file_name) ? std::vector<std::string>{""} : rules.suffixes_without_extension;

    std::vector<std::string> folders;
    // A name with a folder or drive part is not looked up on PATH; the single empty folder stands
    // for the name as given.
    if (program.find_first_of("/:") != std::string::npos) {
        folders.emplace_back();
    } else {
        auto path_value = env_var(context, "PATH");
        // Without any PATH nothing is found, not even in the current folder.
        if (!path_value) return std::nullopt;
        folders = path_folders(*path_value, rules.path_separator);
    }
    // Folder order outranks suffix order: every suffix is tried in the first folder before the
    // next folder is looked at.
    for (const auto& folder : folders) {
        for (const auto& suffix : suffixes) {
            // With Windows rules, "git" in folder "C:/bin" tries "C:/bin/git.exe" and then
            // "C:/bin/git.com".
            std::string candidate = path_join(folder, program + suffix);
            if (is_runnable_file(candidate)) return candidate;
        }
    }
    return std::nullopt;
}

std::optional<std::string> system_which(SystemContext& context, std::string_view name) {
    return which_with_rules(context, name, platform_which_rules());
}

Expected<ProcessOutput, ProcessError> system_run(const std::vector<std::string>& argv, std::string_view input,
                                                 const EnvironmentMap& environment, std::string_view working_folder,
                                                 SteadyClock::duration timeout) {
    // Callers always pass the program; an empty vector is their mistake.
    if (argv.empty()) return unexpected(ProcessError::failed("no program to run"));
    ProcessCommand command;
    command.program = argv.front();
    command.arguments.assign(argv.begin() + 1, argv.end());
    // Whatever map the caller built, the service token stays with the client:
    // a child that is not the client itself has no use for it, and every tool
    // that child starts would see it too.
    command.environment = without_client_secrets(environment);
    command.working_folder = std::string(working_folder);

    ProcessOptions options;
    options.timeout = timeout;
    options.exit_drain = std::chrono::seconds(1);
    options.kill_wait = std::chrono::seconds(2);
    // 16'777'216 bytes is 16 MiB and 65'536 is 64 KiB, the limits the header promises.
    options.stdout_limit = 16'777'216;
    options.stderr_keep = 65'536;
    options.stderr_limit = 16'777'216;
    options.kill_on_close = !keep_children();

    auto output = run_process(std::move(command), input, options);
    if (!output) return unexpected(std::move(output).error());
    // Invalid UTF-8 is replaced only on success; a ProcessError is returned as run_process gave
    // it.
    output->standard_output = utf8_lossy(output->standard_output);
    output->standard_error = utf8_lossy(output->standard_error);
    return std::move(*output);
}

Expected<void, std::string> system_spawn_background(SystemContext& context, const std::vector<std::string>& arguments) {
    // The log must open first; if it fails, nothing starts and its message becomes the error. The
    // log stays open in this frame while start_detached hands its handle to the worker, whose
    // environment is the snapshot with the token kept.
    auto log = open_worker_log(context);
    if (!log) return unexpected(log.error().message);
    return system_platform::start_detached(context.program_path, arguments, context.environment, &*log);
}

Expected<void, std::string> start_detached_program(const std::string& program,
                                                   const std::vector<std::string>& arguments,
                                                   const EnvironmentMap& environment) {
    // A null log puts all three standard streams on the null device.
    return system_platform::start_detached(program, arguments, environment, nullptr);
}

std::chrono::nanoseconds system_sleep_duration(double seconds) {
    using Nanoseconds = std::chrono::nanoseconds;
    // `!(seconds > 0)` catches NaN as well as zero and negatives, because every comparison with
    // NaN is false.
    if (!(seconds > 0)) return Nanoseconds::zero();
    // Beyond this a sleep might as well be forever; the cap keeps the
    // conversion from overflowing.
    constexpr double longest = 9.0e9;
    // Example: 1.5 gives llround(1.5e9) = 1'500'000'000 ns. Anything from 9e9 seconds on, infinity
    // included, gives 9e18 ns, which is still inside the signed 64-bit range.
    return seconds >= longest ? Nanoseconds(static_cast<Nanoseconds::rep>(longest * 1e9))
                              : Nanoseconds(static_cast<Nanoseconds::rep>(std::llround(seconds * 1e9)));
}

void system_sleep(double seconds) {
    const auto duration = system_sleep_duration(seconds);
    // A zero duration makes no call at all.
    if (duration > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(duration);
}

bool is_browser_address(std::string_view address) {
    // An embedded NUL is refused outright, because the platform code passes the address on as a C
    // string.
    if (address.find('\0') != std::string_view::npos) return false;
    return address.starts_with("http://") || address.starts_with("https://");
}

// Case is ignored, so "quorvanel_token" is dropped as well.
bool is_client_secret_env_var(std::string_view name) { return equals_ignore_ascii_case(name, "QUORVANEL_TOKEN"); }

EnvironmentMap without_client_secrets(const EnvironmentMap& environment) {
    EnvironmentMap kept;
    kept.reserve(environment.size());
    // The entries that are kept stay in their original order.
    for (const auto& entry : environment) {
        if (!is_client_secret_env_var(entry.first)) kept.push_back(entry);
    }
    return kept;
}

EnvironmentMap process_environment_without_secrets() {
    return without_client_secrets(system_platform::process_environment());
}

std::optional<BoundedOutput> run_bounded(std::string_view program,
                                         const std::vector<std::string>& arguments,
                                         SteadyClock::duration timeout) {
    // The thread's deadline can only shorten the time-out. For example, a 5 s time-out with 2 s
    // left runs for 2 s, and a passed deadline leaves zero.
    if (auto deadline = thread_deadline()) {
        SteadyTime now = SteadyClock::now();
        auto remaining = *deadline > now ? *deadline - now : SteadyClock::duration::zero();
        if (remaining < timeout) timeout = remaining;
    }
    // This also covers a caller passing a zero or negative time-out.
    if (timeout <= SteadyClock::duration::zero()) return std::nullopt;

    ProcessCommand command;
    command.program = std::string(program);
    command.arguments = arguments;
    // git and the system's tools have no use for the service token.
    command.environment = process_environment_without_secrets();
    auto result = run_process(std::move(command), {}, bounded_process_options(timeout));
    // Only a failure to run gives none; a nonzero exit code still returns output. Standard error
    // is dropped.
    if (!result) return std::nullopt;
    BoundedOutput output;
    output.exit_code = result->exit_code;
    output.standard_output = utf8_lossy(result->standard_output);
    return output;
}

bool system_open_browser(std::string_view address) {
    if (!is_browser_address(address)) return false;
    return system_platform::open_address(address);
}

bool is_confirming_answer(std::string_view line) {
    if (!is_valid_utf8(line)) return false;
    // For example, " Y\n" becomes "y" and confirms, while "yes please" does not.
    std::string answer = py_lower(trim_unicode_whitespace(line));
    return answer == "yes" || answer == "y";
}

bool system_prompt(SystemContext& context, std::string_view question) {
    // Piped or redirected runs get "no" without writing anything and without blocking on input.
    if (!system_platform::standard_streams_are_terminals()) return false;
    (void)context.output_writer->write(question);
    (void)context.output_writer->flush();
    auto line = system_platform::read_standard_input_line();
    // A failed read counts as "no"; the end of input gives an empty line, which does not confirm
    // either.
    if (!line) return false;
    return is_confirming_answer(*line);
}

std::string system_program_path(const SystemContext& context) {
    // A non-empty QUORVANEL_BIN is returned exactly as set, with no slash conversion; an empty
    // value is ignored.
    if (auto bin = env_var(context, "QUORVANEL_BIN"); bin && !bin->empty()) return *bin;
    auto running = running_executable_path();
    if (!running) return "quorvanel";
    std::string path = to_forward_slashes(*running);
    // When the running file is the installed copy, its path is returned in installed_exe_path's
    // spelling.
    if (is_installed_exe(context, {path})) return installed_exe_path(context);
    return path;
}

SystemContext build_system_context() {
    SystemContext context;
    context.environment = system_platform::process_environment();
    auto folder = system_platform::current_folder();
    context.working_folder = folder ? to_forward_slashes(*folder) : std::string(".");
    context.output_writer = system_platform::standard_output_writer();
    context.input_reader = standard_input_reader();
    // These stubs stay in place until the request layer is installed.
    context.send_request = send_request_stub;
    context.send_request_with_options = send_request_with_options_stub;
    context.spawn_background = system_spawn_background;
    context.run_captured = system_run;
    context.which = system_which;
    context.sleep = system_sleep;
    context.open_browser = system_open_browser;
    context.prompt = system_prompt;
    context.end_process = system_platform::end_process_now;
    context.codex_agent = false;
    // This is set last because system_program_path reads the context's environment snapshot, which
    // must already be filled.
    context.program_path = system_program_path(context);
    return context;
}

}  // namespace quorvanel
