// Standard input on POSIX systems: poll() bounds the wait for input.
#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/bounded_input.hpp"
#include "base/process_platform.hpp"

namespace quorvanel {

namespace {

class StandardInputReader : public InputReader {
public:
    Expected<std::size_t, std::string> read(char* buffer, std::size_t size) override {
        for (;;) {
            ssize_t n = ::read(0, buffer, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return unexpected(process_platform::os_error_text(errno));
        }
    }

    Expected<std::optional<std::size_t>, std::string> read_until(char* buffer, std::size_t size,
                                                                 SteadyTime deadline) override {
        for (;;) {
            const auto left = deadline - SteadyClock::now();
            // Rounded up, so that the last wait does not end just short of
            // the deadline and spin.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            ms = std::clamp<decltype(ms)>(ms, 0, 60'000);
            pollfd fd{0, POLLIN, 0};
            int ready = ::poll(&fd, 1, static_cast<int>(ms));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return unexpected(process_platform::os_error_text(errno));
            }
            if (ready > 0) {
                // Data, the writer's end of the input, or an error: the read
                // tells which without blocking.
                auto got = read(buffer, size);
                if (!got) return unexpected(std::move(got.error()));
                return std::optional<std::size_t>(*got);
            }
            if (SteadyClock::now() >= deadline) return std::optional<std::size_t>();
        }
    }
};

}  // namespace

std::unique_ptr<InputReader> standard_input_reader() { return std::make_unique<StandardInputReader>(); }

}  // namespace quorvanel
