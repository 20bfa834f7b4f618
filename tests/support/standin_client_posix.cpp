/*
 * Does one exchange over a plain IPv4 TCP socket to the loopback address: it sends all the request
 * bytes, then reads until the peer closes. A reply counts only when the read ends with an orderly
 * close. A failed connect, short send, socket error or timeout gives none.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "support/standin_client.hpp"

namespace quorvanel::testing {

std::optional<std::string> raw_loopback_exchange(int port, const std::string& request_bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::nullopt;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> out;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        std::size_t sent = 0;
        while (sent < request_bytes.size()) {
            // `MSG_NOSIGNAL` makes a closed peer give an error from `send` rather than a SIGPIPE
            // that would end the test process.
            const ssize_t n = ::send(fd, request_bytes.data() + sent, request_bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (sent == request_bytes.size()) {
            std::string answer;
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
                // A receive error, including a timeout, discards whatever was read so far.
                if (n < 0) break;
                if (n == 0) {
                    out = std::move(answer);
                    break;
                }
                answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return out;
}

}  // namespace quorvanel::testing
