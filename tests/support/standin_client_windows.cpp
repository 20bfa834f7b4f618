/*
 * The Winsock version of the loopback exchange: the same steps and results as the POSIX one, with
 * Winsock started once per process before the first socket.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <mutex>

#include "support/standin_client.hpp"

namespace quorvanel::testing {

std::optional<std::string> raw_loopback_exchange(int port, const std::string& request_bytes) {
    static std::once_flag once;
    // `call_once` starts Winsock 2.2 only once even when several threads call at the same time;
    // its result is not checked and no cleanup follows.
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return std::nullopt;
    // Winsock takes `SO_RCVTIMEO` and `SO_SNDTIMEO` as a DWORD of milliseconds, so 30000 is thirty
    // seconds.
    DWORD limit = 30000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof(limit));
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::string> out;
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        std::size_t sent = 0;
        while (sent < request_bytes.size()) {
            // Winsock's `send` takes an int length, so the remaining count is narrowed; Windows
            // raises no SIGPIPE, so no flag is passed.
            const int n = ::send(s, request_bytes.data() + sent, static_cast<int>(request_bytes.size() - sent), 0);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (sent == request_bytes.size()) {
            std::string answer;
            char buffer[65536];
            for (;;) {
                const int n = ::recv(s, buffer, sizeof(buffer), 0);
                // An error or timeout leaves the result as none; only a zero-byte read, the peer's
                // orderly close, gives the reply.
                if (n < 0) break;
                if (n == 0) {
                    out = std::move(answer);
                    break;
                }
                answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::closesocket(s);
    return out;
}

}  // namespace quorvanel::testing
