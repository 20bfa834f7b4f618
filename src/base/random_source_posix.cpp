#include "base/random_source_platform.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace quorvanel {

namespace {

// Kernels before getrandom(2), and sandboxes that filter it out.
bool read_urandom(unsigned char* out, std::size_t size) {
    int fd;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    bool ok = true;
    while (size > 0) {
        const ssize_t n = ::read(fd, out, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    ::close(fd);
    return ok;
}

}  // namespace

// getrandom(2) takes no file descriptor and no library set-up, and blocks
// only until the kernel's generator is first seeded at boot.
bool system_random_bytes(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::getrandom(out, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ENOSYS) return read_urandom(out, size);
            return false;
        }
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace quorvanel
