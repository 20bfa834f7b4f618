/*
 * POSIX entry point that passes the arguments after the program name to the installer.
 */
#include <string>
#include <vector>

#include "install_hooks.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return quorvanel::hook_installer::install_hooks_main(args);
}
