// A Windows program that does, in a process of its own, the client's work
// that draws random bytes or reaches libgcrypt, and says whether NETAPI32.DLL
// got loaded on the way. Only libgcrypt's own entropy gatherer loads it, so
// its absence shows that the gatherer never ran.
//
//   random_probe <folder> <manifest file> <signature file>
//       a random draw, a safe-file write into <folder>, a run of this program
//       as a child, and the check of the manifest's signature with the
//       build's release keys; prints "netapi32 never loaded" and exits 0, or
//       names the step after which it was loaded and exits 1. Other
//       failures exit 2 with their reason.
//   random_probe child
//       exits 0 at once.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/locations.hpp"
#include "base/process.hpp"
#include "base/random_source.hpp"
#include "base/safe_files.hpp"
#include "watcher/release_manifest.hpp"
#include "watcher/update_settings.hpp"

using namespace quorvanel;

namespace {

bool netapi_loaded() { return GetModuleHandleW(L"netapi32.dll") != nullptr; }

int fail(const std::string& reason) {
    std::printf("probe failed: %s\n", reason.c_str());
    return 2;
}

// The test's own files, written without the owner-only access that the
// client's safe reads insist on.
bool read_all(const char* path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "child") == 0) return 0;
    if (argc != 4) {
        std::fputs("usage: random_probe <folder> <manifest file> <signature file> | child\n", stderr);
        return 2;
    }
    if (netapi_loaded()) return fail("netapi32.dll was loaded before the first step");

    unsigned char bytes[16];
    if (!random_bytes(bytes, sizeof bytes)) return fail("the random draw failed");
    if (netapi_loaded()) return std::puts("netapi32 loaded after a random draw"), 1;

    const std::string folder = argv[1];
    if (auto written = write_file_atomic(folder + "/probe.json", "{}\n"); !written) {
        return fail("the safe-file write failed: " + written.error().message);
    }
    if (netapi_loaded()) return std::puts("netapi32 loaded after a safe-file write"), 1;

    const std::optional<std::string> own_path = running_executable_path();
    if (!own_path) return fail("cannot find this program's path");
    ProcessCommand command;
    command.program = *own_path;
    command.arguments = {"child"};
    auto ran = run_process(command, "", ProcessOptions{});
    if (!ran) return fail("the child did not run: " + ran.error().message);
    if (ran->exit_code != 0) return fail("the child exited with " + std::to_string(ran->exit_code));
    if (netapi_loaded()) return std::puts("netapi32 loaded after a process run"), 1;

    std::string manifest;
    std::string signature;
    if (!read_all(argv[2], manifest) || !read_all(argv[3], signature)) return fail("cannot read the manifest");
    std::vector<ReleasePublicKey> keys;
    for (std::string_view text : built_in_release_key_texts()) {
        if (auto key = parse_release_public_key(text)) keys.push_back(*key);
    }
    if (keys.empty()) return fail("this build trusts no release key");
    if (!verify_release_signature(manifest, signature, keys)) return fail("the manifest's signature did not verify");
    if (netapi_loaded()) return std::puts("netapi32 loaded after a signature check"), 1;

    std::puts("netapi32 never loaded");
    return 0;
}
