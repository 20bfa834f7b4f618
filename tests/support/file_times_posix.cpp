/*
 * Sets only a file's modification time on POSIX through utimensat, leaving its access time as it
 * was by passing UTIME_OMIT.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>

#include "support/file_times.hpp"

namespace quorvanel::testing {

bool set_file_modified_time(const std::string& path, double epoch_seconds) {
    double whole = std::floor(epoch_seconds);
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(whole);
    // Rounding can reach a whole second: 0.9999999999 gives 1e9 nanoseconds, which the check below
    // carries into tv_sec.
    times[1].tv_nsec = static_cast<long>(std::llround((epoch_seconds - whole) * 1e9));
    if (times[1].tv_nsec >= 1'000'000'000L) {
        times[1].tv_sec += 1;
        times[1].tv_nsec -= 1'000'000'000L;
    }
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace quorvanel::testing
