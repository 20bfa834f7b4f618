/*
 * Gives the printed name of an error kind through one switch; a kind listed under no case falls
 * through to "Error".
 */
#include "base/command_error.hpp"

namespace quorvanel {

std::string_view reported_kind_name(CommandErrorKind kind) {
    switch (kind) {
        case CommandErrorKind::ClientError:
        case CommandErrorKind::TimedOut:
            return "ClientError";
        case CommandErrorKind::NotSignedIn:
            return "NotSignedIn";
        case CommandErrorKind::Error:
            break;
    }
    return "Error";
}

}  // namespace quorvanel
