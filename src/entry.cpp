// Program entry: takes the arguments without the program name and hands them on.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/version.hpp"
#include "entry.hpp"

namespace quorvanel {

int program_main(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--version") {
        std::fputs(client_version_line, stdout);
        std::fputs("\n", stdout);
        return 0;
    }
    std::fputs("usage: quorvanel [--version] <command> ...\n", stderr);
    std::fputs("quorvanel: error: no command given\n", stderr);
    return 2;
}

}  // namespace quorvanel

