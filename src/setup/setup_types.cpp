#include "setup/setup_types.hpp"

namespace quorvanel {

std::string_view setup_step_state_word(SetupStepState state) {
    switch (state) {
        case SetupStepState::Ready:
            return "Ready";
        case SetupStepState::Pending:
            return "Pending";
        case SetupStepState::Blocked:
            return "Blocked";
        case SetupStepState::Unknown:
            break;
    }
    return "Unknown";
}

}  // namespace quorvanel
