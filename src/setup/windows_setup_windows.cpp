// The setup window with the standard controls of user32. Every decision is
// window_state's; this file turns its requests into window calls and runs
// the message loop that feeds it commands and timer ticks.
#include "setup/windows_setup.hpp"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include <array>
#include <cstring>
#include <cwchar>
#include <map>
#include <utility>
#include <vector>

#include "base/locations.hpp"
#include "base/process_platform.hpp"
#include "base/wide_text.hpp"
#include "base/win32_windows.hpp"
#include "cli/program_context.hpp"

namespace quorvanel {
namespace {

// The system colour the window and its labels are painted with.
constexpr int setup_window_background = COLOR_WINDOW;
// The private message that carries a command id (wParam) to the loop.
constexpr UINT command_message = WM_APP + 1;
// Enough for any path the picker can give (the long-path limit).
constexpr DWORD picked_path_capacity = 0x8000;
// The picker's flags: file-system folders only, an edit box, the new style.
constexpr UINT browse_flags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;

// Implements the setup window with the standard user32 controls. run_window_path hides a console
// made for this process alone, refuses machines that are not native x64, enters a single-threaded
// COM apartment, sets dpi awareness and then calls run_setup_window. That function registers the
// class, creates the main window and the controls of setup_control_table, and builds a
// SetupWindowState over a WindowsSetupHost that maps control roles to handles. The window
// procedure turns close requests and button clicks into the private command message. The message
// loop feeds those commands, Esc, Enter and timer ticks to window_state on the window thread.
HWND as_window(void* handle) { return static_cast<HWND>(handle); }

LRESULT CALLBACK setup_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    // PostQuitMessage makes GetMessageW return 0, which ends run_message_loop.
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    case WM_CLOSE:
        // Closing goes through the command handler, which waits for a
        // running worker instead of destroying the window under it.
        PostMessageW(window, command_message, setup_command_close, 0);
        return 0;
    case WM_CTLCOLORSTATIC: {
        // Labels and read-only text would get the dialog face colour, grey
        // bands on the window's own background: they take the window's.
        SetBkColor(reinterpret_cast<HDC>(wparam), GetSysColor(setup_window_background));
        // A brush from GetSysColorBrush belongs to the system, so nothing here frees it.
        return reinterpret_cast<LRESULT>(GetSysColorBrush(setup_window_background));
    }
    case WM_COMMAND:
        // A button click, menu or accelerator (notification code 0) becomes
        // a command; edit-box notifications go on to the default procedure.
        if (wparam <= 0xFFFF) {
            PostMessageW(window, command_message, wparam, 0);
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// Adapts browse_callback to the calling convention and parameter types that BROWSEINFOW's callback
// needs.
int CALLBACK browse_callback_entry(HWND dialog, UINT message, LPARAM lparam, LPARAM data) {
    return browse_callback(dialog, message, lparam, data);
}

// The window's controls and the services window_state asks of them.
class WindowsSetupHost final : public SetupWindowHost {
public:
    HWND main_window = nullptr;
    // Holds only rows with a role whose control was created; find gives null for any other role,
    // so enabling skips it and text calls get a null handle.
    std::map<SetupControl, HWND> controls;

    std::string control_text(SetupControl control) override { return quorvanel::control_text(find(control)); }
    void set_control_text(SetupControl control, std::string_view text) override {
        quorvanel::set_control_text(find(control), text);
    }
    void set_control_enabled(SetupControl control, bool enabled) override {
        if (HWND handle = find(control)) EnableWindow(handle, enabled ? TRUE : FALSE);
    }
    void destroy_window() override {
        if (main_window != nullptr && IsWindow(main_window)) DestroyWindow(main_window);
    }

    std::optional<std::string> choose_folder(const std::optional<std::string>& initial) override {
        std::wstring title = widen(browse_dialog_title);
        // The picker parses the folder as a shell name, which knows only the
        // backslash; the folder box shows paths with forward slashes.
        std::optional<std::wstring> start;
        // start must outlive SHBrowseForFolderW, because info.lParam points into its buffer and
        // browse_callback reads it while the dialog opens.
        if (initial) start = widen_native_path(*initial);
        BROWSEINFOW info{};
        info.hwndOwner = main_window;
        info.pidlRoot = nullptr;
        info.pszDisplayName = nullptr;
        info.lpszTitle = title.c_str();
        info.ulFlags = browse_flags;
        info.lpfn = browse_callback_entry;
        info.lParam = start ? reinterpret_cast<LPARAM>(start->c_str()) : 0;
        PIDLIST_ABSOLUTE picked = SHBrowseForFolderW(&info);
        if (picked == nullptr) return std::nullopt;
        std::vector<wchar_t> buffer(picked_path_capacity, L'\0');
        // The picked item list is freed right after the path is read, whether or not the read
        // succeeded.
        const BOOL read = SHGetPathFromIDListEx(picked, buffer.data(), picked_path_capacity, GPFIDL_DEFAULT);
        CoTaskMemFree(picked);
        if (!read) return std::nullopt;
        std::size_t length = 0;
        while (length < buffer.size() && buffer[length] != L'\0') ++length;
        return narrow_replacing(buffer.data(), length);
    }

    bool copy_to_clipboard(std::string_view text) override { return quorvanel::copy_to_clipboard(main_window, text); }

    bool start_installed_copy(std::string_view program, const std::optional<std::string>& working_folder) override {
        // line must be a writable buffer, because CreateProcessW may modify the command line it is
        // given.
        std::wstring line = process_platform::command_line(program, {"--setup"});
        std::optional<std::wstring> folder;
        if (working_folder) folder = widen(*working_folder);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        // A console program started this way gets no console window at all.
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            folder ? folder->c_str() : nullptr, &startup, &info)) {
            return false;
        }
        // Both handles are closed at once; the started copy is not waited for and keeps running on
        // its own.
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return true;
    }

private:
    HWND find(SetupControl control) const {
        auto found = controls.find(control);
        return found != controls.end() ? found->second : nullptr;
    }
};

void run_message_loop(HWND main_window, SetupWindowState& state, const SetupWindowOptions& options) {
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        // Esc and Enter are taken before IsDialogMessageW, which would otherwise turn them into
        // its own OK and Cancel. Keys for windows outside this one are passed through untouched.
        if (message.message == WM_KEYDOWN &&
            (message.hwnd == main_window || IsChild(main_window, message.hwnd))) {
            if (message.wParam == VK_ESCAPE) {
                handle_setup_command(state, setup_command_escape);
                continue;
            }
            if (message.wParam == VK_RETURN) {
                HWND focus = GetFocus();
                // With no focused control the id is 0, which is outside the button range that
                // setup_enter_command checks.
                handle_setup_command(state, setup_enter_command(focus != nullptr ? GetDlgCtrlID(focus) : 0));
                continue;
            }
        }
        if (message.message == WM_TIMER) {
            // Every tick drains the worker's channel. Draining can destroy the window, so
            // after_tick runs only while it still exists.
            drain_setup_messages(state);
            if (options.after_tick && IsWindow(main_window)) options.after_tick(main_window);
            // A control's own timer (an edit box scrolling while a selection
            // is dragged past its edge) still reaches the control.
            if (message.hwnd != nullptr && message.hwnd != main_window) DispatchMessageW(&message);
            continue;
        }
        if (message.message == command_message) {
            // Commands come from setup_window_proc, which posts the id in wParam, so a click is
            // handled here and not inside the window procedure.
            handle_setup_command(state, static_cast<int>(message.wParam));
            continue;
        }
        // IsDialogMessageW gives Tab and arrow navigation between the controls. It is skipped once
        // the window is gone.
        if (IsWindow(main_window) && IsDialogMessageW(main_window, &message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace

void* create_setup_control(void* parent, void* font, double scale, const SetupControlRow& row) {
    std::wstring class_name = widen(row.class_name);
    std::wstring text = widen(row.text);
    // A child window's control id travels in the menu parameter, which is why row.id is cast to
    // HMENU.
    HWND control = CreateWindowExW(
        0, class_name.c_str(), text.c_str(), WS_CHILD | WS_VISIBLE | row.extra_style,
        scale_setup_length(row.x, scale), scale_setup_length(row.y, scale), scale_setup_length(row.width, scale),
        scale_setup_length(row.height, scale), as_window(parent),
        reinterpret_cast<HMENU>(static_cast<INT_PTR>(row.id)), GetModuleHandleW(nullptr), nullptr);
    if (control != nullptr && font != nullptr) {
        // TRUE redraws the control with the new font at once. With no font, the control keeps the
        // system default.
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
    return control;
}

std::string control_text(void* control) {
    // The reported length can exceed the real text, so the result uses the count GetWindowTextW
    // actually copied. A negative length is treated as empty.
    int length = GetWindowTextLengthW(as_window(control));
    if (length < 0) length = 0;
    std::vector<wchar_t> buffer(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(as_window(control), buffer.data(), length + 1);
    return narrow_replacing(buffer.data(), copied > 0 ? static_cast<std::size_t>(copied) : 0);
}

void set_control_text(void* control, std::string_view text) {
    std::wstring wide = widen(text);
    SetWindowTextW(as_window(control), wide.c_str());
}

bool copy_to_clipboard(void* owner_window, std::string_view text) {
    if (!OpenClipboard(as_window(owner_window))) return false;
    std::wstring wide = widen(text);
    // The byte count includes the terminating NUL, which CF_UNICODETEXT requires.
    const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    bool set = false;
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory != nullptr) {
        if (void* target = GlobalLock(memory)) {
            std::memcpy(target, wide.c_str(), bytes);
            GlobalUnlock(memory);
            // EmptyClipboard is called only after the copy is ready, so a failed allocation or
            // lock leaves the old clipboard contents in place.
            set = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
        }
        // Once set, the clipboard owns the memory.
        if (!set) GlobalFree(memory);
    }
    // Reached on every path after a successful OpenClipboard, so the clipboard is never left open.
    CloseClipboard();
    return set;
}

int browse_callback(void* dialog, unsigned message, std::intptr_t lparam, std::intptr_t data) {
    if (message == BFFM_INITIALIZED && data != 0) {
        // A TRUE wParam tells the dialog that lParam is a path string rather than an item list.
        SendMessageW(as_window(dialog), BFFM_SETSELECTIONW, TRUE, static_cast<LPARAM>(data));
    }
    return 0;
}

int run_setup_window(double scale, const SetupWindowOptions& options) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    const std::wstring class_name = widen(setup_window_class_name);
    WNDCLASSW window_class{};
    window_class.style = 0;
    window_class.lpfnWndProc = setup_window_proc;
    window_class.hInstance = instance;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour index plus one is the brush value window classes accept for that colour.
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(setup_window_background + 1));
    window_class.lpszClassName = class_name.c_str();
    if (RegisterClassW(&window_class) == 0) return 2;
    // Unregisters the class on every return after registration, including the one where the main
    // window could not be created.
    struct ClassScope {
        const wchar_t* name;
        HINSTANCE instance;
        ~ClassScope() { UnregisterClassW(name, instance); }
    } class_scope{class_name.c_str(), instance};

    const std::wstring title = widen(setup_window_title());
    HWND main_window = CreateWindowExW(0, class_name.c_str(), title.c_str(), setup_window_style, CW_USEDEFAULT,
                                       CW_USEDEFAULT, scale_setup_length(setup_window_width, scale),
                                       scale_setup_length(setup_window_height, scale), nullptr, nullptr, instance,
                                       nullptr);
    if (main_window == nullptr) return 2;

    const std::wstring font_name = widen(setup_font_name);
    // The negative height is scaled too, for example -16 at scale 1.5 gives -24. A null font is
    // tolerated by create_setup_control.
    HFONT font = CreateFontW(scale_setup_length(setup_font_height, scale), 0, 0, 0, setup_font_weight, 0, 0, 0,
                             DEFAULT_CHARSET, 0, 0, 0, 0, font_name.c_str());

    SetupContextFactory build_context = options.build_context ? options.build_context : SetupContextFactory(build_program_context);
    // The window's own context lives as long as the window.
    SystemContext context = build_context();
    const bool installed = options.installed ? *options.installed : is_installed_copy(context, context.program_path);

    WindowsSetupHost host;
    host.main_window = main_window;
    const std::vector<SetupControlRow> table = setup_control_table(installed, setup_initial_folder(context.working_folder));
    for (const SetupControlRow& row : table) {
        HWND control = static_cast<HWND>(create_setup_control(main_window, font, scale, row));
        if (control != nullptr && row.role) host.controls[*row.role] = control;
    }

    SetupWindowState state = make_setup_window_state(host, build_context, installed);
    // Test workers replace the defaults only after make_setup_window_state has built them over
    // build_context.
    if (options.workers) state.workers = *options.workers;
    show_setup_idle_controls(state);

    ShowWindow(main_window, SW_SHOW);
    // Every 100 ms this timer makes the loop drain worker messages; nothing else polls the
    // channel.
    SetTimer(main_window, setup_timer_id, setup_timer_period_ms, nullptr);
    run_message_loop(main_window, state, options);
    // The loop usually ends after destroy_window has run, so DestroyWindow is called only for a
    // window still alive. The font is deleted after the controls that used it are gone.
    if (IsWindow(main_window)) DestroyWindow(main_window);
    if (font != nullptr) DeleteObject(font);
    // Reached only after the window was shown and the loop ended, so the result is 0 however the
    // window closed.
    return 0;
}

std::uint16_t native_processor_architecture() {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    return info.wProcessorArchitecture;
}

std::optional<unsigned> user32_system_dpi() {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) return std::nullopt;
    FARPROC found = GetProcAddress(user32, "GetDpiForSystem");
    if (found == nullptr) return std::nullopt;
    using GetDpiForSystemFunction = UINT(WINAPI*)();
    // The conversion goes through void* to get from the generic FARPROC to the real signature.
    auto get_dpi = reinterpret_cast<GetDpiForSystemFunction>(reinterpret_cast<void*>(found));
    return get_dpi();
}

std::optional<unsigned> screen_logical_dpi() {
    HDC screen = GetDC(nullptr);
    if (screen == nullptr) return std::nullopt;
    const int dpi = GetDeviceCaps(screen, LOGPIXELSX);
    ReleaseDC(nullptr, screen);
    if (dpi <= 0) return std::nullopt;
    return static_cast<unsigned>(dpi);
}

unsigned system_dpi() {
    // A zero from GetDpiForSystem counts as no answer and falls through to the older query.
    if (auto dpi = user32_system_dpi(); dpi && *dpi > 0) return *dpi;
    if (auto dpi = screen_logical_dpi()) return *dpi;
    return 96;
}

int run_window_path(const WindowPathOptions& options) {
    if (options.hide_own_console) {
        // One process on the console means the system made it for us (a
        // double-click); a terminal's console has its shell attached too.
        DWORD processes[2] = {};
        // A list of two is enough to tell one attached process from several. A process without a
        // console gets 0 and hides nothing.
        if (GetConsoleProcessList(processes, 2) == 1) {
            if (HWND console = GetConsoleWindow()) ShowWindow(console, SW_HIDE);
        }
    }
    const std::uint16_t architecture =
        options.native_architecture ? options.native_architecture() : native_processor_architecture();
    if (!is_supported_native_architecture(architecture)) {
        const std::wstring text = widen(unsupported_machine_text);
        const std::wstring caption = widen(unsupported_machine_caption);
        MessageBoxW(nullptr, text.c_str(), caption.c_str(), MB_ICONINFORMATION);
        return 2;
    }
    // A failed CoInitializeEx does not stop the window. Only a successful call, S_FALSE included,
    // is balanced by CoUninitialize.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Set before any window exists, so sizes are in real pixels and not stretched by the system.
    SetProcessDPIAware();
    // For example, 144 dpi gives scale 1.5, so the 800 by 720 window is created 1200 by 1080.
    const int code = run_setup_window(setup_display_scale(system_dpi()), options.window);
    if (SUCCEEDED(com)) CoUninitialize();
    return code;
}

}  // namespace quorvanel
