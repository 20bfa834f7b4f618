// Windows entry: the setup window for no arguments or the single argument
// "--setup", the command line for everything else.
#include <cwchar>
#include <string>
#include <vector>

#include "entry.hpp"
#include "base/system.hpp"
#include "base/wide_text.hpp"
#include "setup/window_state.hpp"
#include "setup/windows_setup.hpp"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        // An argument with an unpaired surrogate has no UTF-8 form; guessing
        // one could name another file or folder than the user meant.
        auto text = quorvanel::narrow_strict(argv[i], std::wcslen(argv[i]));
        if (!text) {
            auto errors = quorvanel::system_platform::standard_error_writer();
            (void)errors->write("quorvanel: error: an argument is not valid Unicode text\n");
            (void)errors->flush();
            return 2;
        }
        args.push_back(std::move(*text));
    }
    if (quorvanel::choose_program_path(args) == quorvanel::ProgramPath::SetupWindow) {
        return quorvanel::run_window_path();
    }
    return quorvanel::program_main(args);
}
