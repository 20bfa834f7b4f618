/*
 * Hands the arguments after the program name, unchanged, to the shared entry.
 */
#include <string>
#include <vector>

#include "entry.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return quorvanel::program_main(args);
}
