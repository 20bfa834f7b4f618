// Windows entry: UTF-16 arguments converted to UTF-8.
#include <cwchar>
#include <string>
#include <vector>

#include "base/wide_text.hpp"
#include "install_hooks.hpp"

// Skips argv[0] and converts each UTF-16 argument to UTF-8 before handing them to the installer.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(quorvanel::narrow(argv[i], std::wcslen(argv[i])));
    return quorvanel::hook_installer::install_hooks_main(args);
}
