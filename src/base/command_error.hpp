// The error value of command handlers and of every operation that fails with
// a message meant for the user.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace quorvanel {

enum class CommandErrorKind {
    // An ordinary user-facing error.
    ClientError,
    // A service request that ran out of time; reported as ClientError.
    TimedOut,
    // The service refused the credential, or there is no usable sign-in.
    NotSignedIn,
    // An unexpected failure: local state that cannot be locked or written,
    // a service answer that is not JSON, and the like.
    Error,
};

struct CommandError {
    CommandErrorKind kind = CommandErrorKind::Error;
    // A complete sentence, shown to the user as it is.
    std::string message;

    friend bool operator==(const CommandError&, const CommandError&) = default;
};

// The kind's word where kinds are printed or logged: TimedOut counts as a
// client error there.
std::string_view reported_kind_name(CommandErrorKind kind);

// The conventional failure of a component with a message for the user.
inline Unexpected<CommandError> client_error(std::string message) {
    return unexpected(CommandError{CommandErrorKind::ClientError, std::move(message)});
}

inline Unexpected<CommandError> command_error(CommandErrorKind kind, std::string message) {
    return unexpected(CommandError{kind, std::move(message)});
}

}  // namespace quorvanel
