/*
 * Finds the codex_hook_table row whose sub_command matches by linear scan; null when none does.
 */
#include "agents/codex_hooks.hpp"

namespace quorvanel {

const CodexHookRow* codex_hook_row_for_sub_command(std::string_view sub_command) {
    for (const auto& row : codex_hook_table) {
        if (row.sub_command == sub_command) return &row;
    }
    return nullptr;
}

}  // namespace quorvanel
