// The Windows setup window and the window path of the program entry. Windows
// build only: the bodies are in windows_setup_windows.cpp. What the window
// decides lives in window_state; this part owns the real window, its
// controls, its message loop and the few system services the state asks for.
//
// Window and font handles cross this header as void* (HWND, HFONT), so that
// it stays free of system headers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "setup/window_state.hpp"
#include "setup/worker_context.hpp"

namespace quorvanel {

// What a test puts in place of the real pieces; the program leaves all unset.
struct SetupWindowOptions {
    // The contexts of the window (working folder, installed copy, pages) and
    // of its workers; unset: the program's own context.
    SetupContextFactory build_context;
    // The worker bodies; unset: the real ones over build_context.
    std::optional<SetupWorkerBodies> workers;
    // Whether the window runs from the installed copy; unset: asked of the
    // window's context.
    std::optional<bool> installed;
    // Runs on the window thread after each timer tick has drained the
    // worker's messages, with the main window (HWND).
    std::function<void(void* main_window)> after_tick;
};

// Creates the setup window at the display scale, runs its message loop on the
// calling thread and returns the exit code of the window path: 0 once the
// window has been shown and closed, 2 when the window class could not be
// registered or the main window could not be created.
int run_setup_window(double scale, const SetupWindowOptions& options = {});

// Creates one child control of the window: its row's rectangle scaled, the
// child and visible styles plus its extra style, and the font. The handle, or
// null when the control could not be made.
void* create_setup_control(void* parent, void* font, double scale, const SetupControlRow& row);

// The control's whole text as UTF-8 (unpaired surrogates replaced).
std::string control_text(void* control);
// Sets the control's text from UTF-8.
void set_control_text(void* control, std::string_view text);

// Puts the text on the clipboard as Unicode text with the window as owner;
// whether the clipboard took it.
bool copy_to_clipboard(void* owner_window, std::string_view text);

// The folder picker's callback: on its initialisation message, selects the
// folder `data` points to (a NUL-terminated UTF-16 path) when there is one.
// Always 0.
int browse_callback(void* dialog, unsigned message, std::intptr_t lparam, std::intptr_t data);

// ---- The window path of the program entry ------------------------------------

// Gives the machine's native processor architecture (the system's numbering:
// 9 is x64, 12 is ARM64).
using NativeArchitectureQuery = std::function<std::uint16_t()>;

// The native architecture, as the system reports it for the machine rather
// than for this process (an x64 program under emulation sees ARM64).
std::uint16_t native_processor_architecture();

// The system dpi: GetDpiForSystem when user32 has it (looked up at run time,
// so that the program still loads on systems from before it), else the
// screen's logical pixels per inch; 96 when neither answers.
unsigned system_dpi();
// The system dpi as GetDpiForSystem gives it, none when user32 lacks it.
std::optional<unsigned> user32_system_dpi();
// The screen's logical pixels per inch (the older way); none when unreadable.
std::optional<unsigned> screen_logical_dpi();

struct WindowPathOptions {
    // Unset: native_processor_architecture.
    NativeArchitectureQuery native_architecture;
    // Hides the console the system made for this process alone (started from
    // Explorer or the Start menu); a terminal's console is never hidden.
    bool hide_own_console = true;
    SetupWindowOptions window;
};

// The window path: hides an own console, refuses a machine that is not native
// x64 with a message box (exit code 2), makes this thread a single-threaded
// COM apartment, makes the process aware of the system dpi and runs the
// window at its scale. The exit code of the process.
int run_window_path(const WindowPathOptions& options = {});

}  // namespace quorvanel
