// The state of one setup step or check row: the setup window shows it, and
// the first-use evidence check of `status` and `init` gives it too.
#pragma once

#include <string_view>

namespace quorvanel {

// The numbering is fixed: the window's rows and the evidence check share it.
enum class SetupStepState {
    Ready = 0,
    Pending = 1,
    Blocked = 2,
    Unknown = 3,
};

// The state's display word: exactly its name ("Ready", "Pending", ...).
inline std::string_view setup_step_state_word(SetupStepState state) {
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
