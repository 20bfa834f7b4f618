/*
 * Reads this machine's host name for device sign-in, or none when the call fails.
 */
#include <unistd.h>

#include <climits>

#include "service/device.hpp"

namespace quorvanel::device_platform {

std::optional<std::string> computer_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer keeps a final zero even when the name is cut short.
    if (gethostname(buffer, sizeof buffer - 1) != 0) return std::nullopt;
    return std::string(buffer);
}

}  // namespace quorvanel::device_platform
