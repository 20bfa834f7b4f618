// A small Windows program for the checks of how the test programs are run
// under wine.
//   fault   starts like a test program, then writes through a pointer no
//           memory lies behind;
//   screen  prints the screen's size and the outer size a 1200 x 1080 window
//           gets on it.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// Read at run time, so the compiler cannot see where it points.
static volatile std::uintptr_t nowhere = 0x10;

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "fault") == 0) {
        std::puts("[==========] Running 1 test from 1 test suite.");
        std::puts("[ RUN      ] Fault.OnPurpose");
        std::fflush(stdout);
        *reinterpret_cast<volatile int*>(nowhere) = 1;
        std::puts("[       OK ] Fault.OnPurpose");
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "screen") == 0) {
        SetProcessDPIAware();
        HWND window = CreateWindowExW(0, L"STATIC", L"screen", WS_OVERLAPPEDWINDOW, 0, 0, 1200, 1080, nullptr,
                                      nullptr, nullptr, nullptr);
        RECT outer{};
        if (window != nullptr) GetWindowRect(window, &outer);
        std::printf("screen %dx%d window %ldx%ld\n", GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN),
                    outer.right - outer.left, outer.bottom - outer.top);
        if (window != nullptr) DestroyWindow(window);
        return 0;
    }
    std::fputs("usage: wine_checks fault|screen\n", stderr);
    return 2;
}
