// The setup window's shared types.
#pragma once

#include <string_view>

namespace quorvanel {

// The state of one setup step or check row. The first-use evidence check
// gives it too, so its numbering is fixed.
enum class SetupStepState {
    Ready = 0,
    Pending = 1,
    Blocked = 2,
    Unknown = 3,
};

// The state's display word: exactly its name ("Ready", "Pending", ...).
std::string_view setup_step_state_word(SetupStepState state);

}  // namespace quorvanel
