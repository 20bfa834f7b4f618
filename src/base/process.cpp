#include "base/process.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/process_platform.hpp"
#include "base/pystr.hpp"

namespace quorvanel {

namespace {

using std::chrono::milliseconds;

constexpr std::size_t kChunk = 65536;
// What one pass reads from a pipe after the child was seen to exit: output
// of descendants that keep writing is drained, but in bounded bites.
constexpr std::size_t kDrainBudget = 1048576;
constexpr auto kLongestWait = milliseconds(20);
constexpr auto kInputCloseWait = milliseconds(50);

// ---- per-thread slots ----

// The thread's cancel flag lives on the heap and the slot holds only its
// address: a thread-local with a destructor is not safe on every runtime
// (with the MinGW runtime the storage of a thread's thread-locals can be
// freed before their destructors run). The flag is released when it is
// replaced; whoever installs one puts the previous one back before its
// thread ends (CancelFlagRestore), so none is left for the thread's end.
constinit thread_local CancelFlag* cancel_slot = nullptr;

void replace_cancel_slot(std::optional<CancelFlag> flag) {
    // Allocated before the old one goes, so a failed allocation changes nothing.
    CancelFlag* installed = flag ? new CancelFlag(std::move(*flag)) : nullptr;
    delete std::exchange(cancel_slot, installed);
}

static_assert(std::is_trivially_destructible_v<std::optional<SteadyTime>>);
constinit thread_local std::optional<SteadyTime> deadline_slot;
constinit thread_local bool keep_children_slot = false;

bool cancel_requested() { return cancel_slot != nullptr && cancel_slot->is_set(); }

ProcessError cancelled() { return ProcessError::failed("Cancelled"); }

SteadyTime saturating_add(SteadyTime start, SteadyClock::duration span) {
    if (span <= SteadyClock::duration::zero()) return start;
    if (span > SteadyTime::max() - start) return SteadyTime::max();
    return start + span;
}

// What one run gathers from its child.
struct Gathered {
    std::string out;
    std::string err;
    std::uint64_t err_count = 0;
};

}  // namespace

// ---- per-thread settings ----

std::optional<SteadyTime> thread_deadline() { return deadline_slot; }
void set_thread_deadline(std::optional<SteadyTime> deadline) { deadline_slot = deadline; }

std::optional<CancelFlag> thread_cancel_flag() {
    if (cancel_slot == nullptr) return std::nullopt;
    return *cancel_slot;
}

std::optional<CancelFlag> swap_cancel_flag(CancelFlag flag) {
    std::optional<CancelFlag> previous = thread_cancel_flag();
    replace_cancel_slot(std::move(flag));
    return previous;
}

void set_cancel_flag(std::optional<CancelFlag> flag) { replace_cancel_slot(std::move(flag)); }

bool keep_children() { return keep_children_slot; }
void set_keep_children(bool keep) { keep_children_slot = keep; }

ProcessError exit_status_unreadable() {
    return ProcessError::failed("the command's exit status could not be read");
}

// ---- the run ----

namespace process_platform {

Expected<ProcessOutput, ProcessError> drive_child(ChildProcess& child, std::string_view input,
                                                  const ProcessOptions& options, SteadyTime deadline,
                                                  const ClockFunction& now) {
    if (input.empty() && child.input_open()) child.close_input(kInputCloseWait);

    auto buffer = std::make_unique<char[]>(kChunk);
    Gathered gathered;
    std::size_t written = 0;
    bool exited = false;
    std::int32_t exit_code = 0;
    SteadyTime exit_time{};
    std::optional<ProcessError> failure;

    // Reads what is waiting in one pipe. Before the exit is seen every byte
    // counts against the limits; afterwards the bytes come from descendants
    // and are dropped.
    auto drain = [&](OutputPipe pipe, bool counted, bool& progress) {
        std::size_t budget = counted ? std::numeric_limits<std::size_t>::max() : kDrainBudget;
        while (budget > 0 && child.output_open(pipe)) {
            PipeRead got = child.read_output(pipe, buffer.get(), std::min(kChunk, budget));
            if (got.state != PipeRead::State::Data) break;
            progress = true;
            budget -= got.count;
            if (!counted) continue;
            if (pipe == OutputPipe::Stdout) {
                if (gathered.out.size() + got.count > options.stdout_limit) {
                    failure = ProcessError::output_limit_exceeded();
                    return;
                }
                gathered.out.append(buffer.get(), got.count);
            } else {
                std::uint64_t before = gathered.err_count;
                gathered.err_count = before + got.count < before
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : before + got.count;
                if (gathered.err_count > options.stderr_limit) {
                    failure = ProcessError::output_limit_exceeded();
                    return;
                }
                if (gathered.err.size() < options.stderr_keep) {
                    std::size_t room = static_cast<std::size_t>(
                        std::min<std::uint64_t>(options.stderr_keep - gathered.err.size(), got.count));
                    gathered.err.append(buffer.get(), room);
                }
            }
        }
    };

    for (;;) {
        if (cancel_requested()) {
            failure = cancelled();
            break;
        }

        // Output written before the exit is all in the pipes by the time the
        // exit is seen, so the pass that sees it still reads without bounds.
        const bool counted = !exited;
        if (!exited) {
            std::int32_t code = 0;
            ExitState state = child.poll_exit(code);
            if (state == ExitState::Unreadable) {
                failure = exit_status_unreadable();
                break;
            }
            if (state == ExitState::Exited) {
                exit_code = code;
                exit_time = now();
                if (child.input_open()) child.close_input(kInputCloseWait);
                exited = true;
            }
        }

        bool progress = false;
        drain(OutputPipe::Stdout, counted, progress);
        if (failure) break;
        drain(OutputPipe::Stderr, counted, progress);
        if (failure) break;

        SteadyTime current = now();
        if (!exited) {
            if (current >= deadline) {
                failure = ProcessError::timed_out();
                break;
            }
        } else {
            bool outputs_closed =
                !child.output_open(OutputPipe::Stdout) && !child.output_open(OutputPipe::Stderr);
            if (outputs_closed || current >= deadline ||
                current >= saturating_add(exit_time, options.exit_drain)) {
                break;
            }
        }

        bool input_waiting = child.input_open() && written < input.size();
        if (input_waiting) {
            std::size_t done = child.pump_input(input.data() + written, input.size() - written);
            if (done > 0) progress = true;
            written += done;
            if (written >= input.size() && child.input_open() && !child.input_pending()) {
                child.close_input(kInputCloseWait);
            }
            input_waiting = child.input_open() && written < input.size();
        }

        // A pass that moved bytes goes straight on: the child may be blocked
        // on a full pipe, and not every platform can wait on its pipes.
        SteadyClock::duration wait = SteadyClock::duration::zero();
        if (!progress) {
            current = now();
            wait = current >= deadline ? SteadyClock::duration::zero()
                                       : std::min<SteadyClock::duration>(kLongestWait, deadline - current);
        }
        child.wait(wait, exited, input_waiting);
    }

    // Whatever the outcome: end what is left, let go of the pipes, reap.
    const SteadyTime kill_deadline = saturating_add(now(), options.kill_wait);
    child.end(exited);
    if (child.input_open()) {
        SteadyTime current = now();
        auto left = current >= kill_deadline ? SteadyClock::duration::zero() : kill_deadline - current;
        child.close_input(std::min<SteadyClock::duration>(left, kInputCloseWait));
    }
    child.close_output(OutputPipe::Stdout);
    child.close_output(OutputPipe::Stderr);
    if (!exited) child.wait_for_exit_until(kill_deadline);

    if (failure) return unexpected(std::move(*failure));
    ProcessOutput output;
    output.standard_output = std::move(gathered.out);
    output.standard_error = std::move(gathered.err);
    output.exit_code = exit_code;
    return output;
}

}  // namespace process_platform

Expected<ProcessOutput, ProcessError> run_process(ProcessCommand command, std::string_view input,
                                                  const ProcessOptions& options) {
    if (cancel_requested()) return unexpected(cancelled());
    const SteadyTime deadline = saturating_add(SteadyClock::now(), options.timeout);
    auto child = process_platform::start_child(std::move(command), options.kill_on_close, options.kill_wait);
    if (!child) return unexpected(std::move(child).error());
    return process_platform::drive_child(**child, input, options, deadline, [] { return SteadyClock::now(); });
}

ProcessOptions bounded_process_options(SteadyClock::duration timeout) {
    ProcessOptions options;
    options.timeout = timeout;
    options.exit_drain = milliseconds(50);
    options.kill_wait = milliseconds(100);
    options.stdout_limit = 1048576;
    options.stderr_keep = 0;
    options.stderr_limit = 1048576;
    options.kill_on_close = !keep_children();
    return options;
}

}  // namespace quorvanel
