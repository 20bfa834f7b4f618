// The real setup window under a display (wine with Xvfb in the test run):
// a script runs on the window thread after each timer tick, looks at the
// controls, posts keys and commands and moves scripted workers along.
#include "setup/windows_setup.hpp"

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/locations.hpp"
#include "base/wide_text.hpp"
#include "base/version.hpp"
#include "service/request.hpp"
#include "setup/user_install.hpp"
#include "setup/window_state.hpp"
#include "support/context_copy.hpp"
#include "support/fake_context.hpp"
#include "support/helper_programs.hpp"
#include "support/process_env.hpp"
#include "support/saved_sign_ins.hpp"
#include "support/standin_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_helper/helper_protocol.hpp"
#include "support/test_in_another_process.hpp"

namespace quorvanel {
namespace {

using testing::FakeContext;

// A generous bound that only catches a hang.
constexpr auto script_limit = std::chrono::seconds(300);

// Collects child handles in the order EnumChildWindows reports them, which the tests index as
// creation order. The vector reaches the callback through the LPARAM and stays on this frame for
// the whole synchronous enumeration.
std::vector<HWND> children_of(HWND window) {
    std::vector<HWND> found;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM data) -> BOOL {
            auto* list = reinterpret_cast<std::vector<HWND>*>(data);
            // Direct children only: the controls have none of their own.
            list->push_back(child);
            // Returning TRUE keeps the enumeration going to the last child, so every control is
            // collected.
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// Reads the window class name into a 64-character buffer, so longer names come back cut short.
// GetClassNameW returns 0 on failure, which the clamp turns into an empty string rather than a
// negative size.
std::string class_of(HWND window) {
    wchar_t name[64] = {};
    const int length = GetClassNameW(window, name, 64);
    return narrow_replacing(name, length > 0 ? static_cast<std::size_t>(length) : 0);
}

// The controls in creation order: 3 is the folder box, 5 the text panel.
HWND folder_box(HWND main) { return children_of(main).at(3); }
// Index 5 in creation order is the read-only text panel that every state message is written to.
HWND text_panel(HWND main) { return children_of(main).at(5); }
HWND button(HWND main, int id) { return GetDlgItem(main, id); }
std::string panel_text(HWND main) { return control_text(text_panel(main)); }
// Idle disables only Cancel operation, so an enabled Cancel is how every step tells that a worker
// is running.
bool busy_look(HWND main) { return IsWindowEnabled(button(main, setup_command_cancel_operation)) != FALSE; }

// The click is posted, not sent, with the button's handle as the LPARAM, as a real click would
// carry it. The handler runs after the current step returns, so a later step has to poll for the
// effect.
void press(HWND main, int id) {
    PostMessageW(main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button(main, id)));
}
// Posts only the key-down message, with a zero LPARAM, to the target control's queue. No key-up or
// character message follows.
void key_down(HWND target, WPARAM key) { PostMessageW(target, WM_KEYDOWN, key, 0); }

// Returns nullopt both when the clipboard cannot be opened (another thread holds it) and when it
// holds no Unicode text. Once opened, the clipboard is always closed again.
std::optional<std::string> clipboard_text() {
    if (!OpenClipboard(nullptr)) return std::nullopt;
    std::optional<std::string> text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
            // narrow_replacing copies the characters into the string, so the global memory can be
            // unlocked right after.
            text = narrow_replacing(chars, std::wcslen(chars));
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

// Steps that run one after another on the window thread, each after a timer
// tick until it says it is done. When the steps have not all finished within
// the bound, the window is destroyed and the test fails.
class WindowScript {
public:
    using Step = std::function<bool(HWND)>;

    // Appends a step. Steps run in the order added, and the returned reference allows chaining.
    // Steps must be added before run starts.
    WindowScript& then(std::string name, Step step) {
        steps_.push_back({std::move(name), std::move(step)});
        return *this;
    }
    // A step that acts once.
    WindowScript& act(std::string name, std::function<void(HWND)> action) {
        // The wrapped step reports done at once, so the script moves on in the same tick and can
        // run the following step before the next timer tick.
        return then(std::move(name), [action = std::move(action)](HWND main) {
            action(main);
            return true;
        });
    }

    // Runs the window with the options and this script; the window's exit code.
    int run(SetupWindowOptions options, double scale = 1.0) {
        // The deadline is set per run, so each run of the same script gets the full bound.
        deadline_ = std::chrono::steady_clock::now() + script_limit;
        // The hook captures this. The script must outlive the window, which holds because
        // run_setup_window returns only after the window has ended.
        options.after_tick = [this](void* main) { tick(static_cast<HWND>(main)); };
        return run_setup_window(scale, options);
    }

    // next_ reaches the step count only after the last step has returned true.
    bool finished() const { return next_ == steps_.size(); }
    // The name of the first unfinished step, or empty once all have finished. Tests print it to
    // show where a script stopped.
    std::string waiting_at() const { return finished() ? "" : steps_[next_].name; }

private:
    struct Named {
        std::string name;
        Step step;
    };

    // Each tick first checks the bound, then runs steps until one returns false. For example, act,
    // act, then a step returning false runs both actions and the first try of the third step in
    // one tick. That step is tried again on the next tick.
    void tick(HWND main) {
        // When the bound has passed, destroying the window makes run return instead of hanging.
        // The failure names the step that never finished.
        if (std::chrono::steady_clock::now() > deadline_) {
            ADD_FAILURE() << "the window script hung at: " << waiting_at();
            DestroyWindow(main);
            return;
        }
        // A step that destroys the window stops the loop. A posted WM_CLOSE has not destroyed
        // anything yet, so steps after it in the same tick still run.
        while (next_ < steps_.size() && IsWindow(main)) {
            if (!steps_[next_].step(main)) return;
            ++next_;
        }
    }

    std::vector<Named> steps_;
    // Index of the first unfinished step. It only grows, so a finished step never runs again.
    std::size_t next_ = 0;
    std::chrono::steady_clock::time_point deadline_;
};

// Worker bodies that send what the test hands them, one message at a time,
// and record what they were started with. A check worker whose flag is set
// ends at Cancelled, as the real one does.
class ScriptedWorkers {
public:
    // The state lives behind a shared pointer. Each body copy handed to the window holds a
    // reference, so the state stays alive on worker threads independently of this object.
    ScriptedWorkers() : shared_(std::make_shared<Shared>()) {}

    // Off: a cancelled check worker goes on until the test hands it its end.
    void end_when_cancelled(bool on) {
        // Guarded like every other field, because the check body reads this switch on its own
        // thread.
        std::lock_guard lock(shared_->mutex);
        shared_->ends_on_cancel = on;
    }

    // Queues a message for whichever body plays next; one queue serves every worker. The notify
    // wakes a waiting body at once instead of after its 20 ms wait. Messages sent while no body
    // runs wait for the next one started.
    void send(SetupWorkerMessage message) {
        std::lock_guard lock(shared_->mutex);
        shared_->queue.push_back(std::move(message));
        shared_->changed.notify_all();
    }
    // Returns copies taken under the lock, so the test can read them while a body is still
    // running.
    std::vector<SetupAction> actions() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->actions;
    }
    std::vector<std::string> folders() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->folders;
    }
    // Counts bodies entered, both check and install. Tests use it to prove that a press started
    // nothing.
    int started() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->started;
    }
    // Counts bodies that left their loop.
    int ended() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->ended;
    }

    // Both bodies capture the shared pointer by value. The check body also records its action and
    // folder before playing, which is what actions() and folders() report.
    SetupWorkerBodies bodies() const {
        SetupWorkerBodies bodies;
        bodies.check = [shared = shared_](const std::string& folder, const CancelFlag& flag, SetupAction action,
                                          const SetupSender& sender) {
            {
                std::lock_guard lock(shared->mutex);
                shared->actions.push_back(action);
                shared->folders.push_back(folder);
                ++shared->started;
            }
            // A check body may end on its cancel flag.
            play(*shared, flag, sender, true);
        };
        bodies.install = [shared = shared_](const CancelFlag& flag, const SetupSender& sender) {
            {
                std::lock_guard lock(shared->mutex);
                ++shared->started;
            }
            // An install body passes false: only a queued finished message or the bound ends it. A
            // test has to send InstallFinished even after a cancel.
            play(*shared, flag, sender, false);
        };
        return bodies;
    }

private:
    // One mutex guards every field. The condition variable only wakes a waiting body early when a
    // message is queued.
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::deque<SetupWorkerMessage> queue;
        std::vector<SetupAction> actions;
        std::vector<std::string> folders;
        int started = 0;
        int ended = 0;
        bool ends_on_cancel = true;
    };

    // A finished message of either kind is the last one a body sends.
    static bool is_finished(const SetupWorkerMessage& message) {
        return std::holds_alternative<SetupWorkerMessage::CheckFinished>(message.value) ||
               std::holds_alternative<SetupWorkerMessage::InstallFinished>(message.value);
    }

    // Plays queued messages in FIFO order while holding the lock, and stops right after the first
    // finished message. With an empty queue, the body ends with a Cancelled check finish when
    // cancel applies or the bound has passed. Otherwise it waits.
    static void play(Shared& shared, const CancelFlag& flag, const SetupSender& sender, bool ends_on_cancel) {
        const auto deadline = std::chrono::steady_clock::now() + script_limit;
        std::unique_lock lock(shared.mutex);
        for (;;) {
            if (!shared.queue.empty()) {
                SetupWorkerMessage message = std::move(shared.queue.front());
                shared.queue.pop_front();
                // Decided before the move, since the message is moved out in the next line.
                const bool last = is_finished(message);
                send_setup_message(sender, std::move(message));
                if (last) break;
                continue;
            }
            // Ending on cancel needs both the body-level switch and the test's switch. The bound
            // applies to either body and then sends a check-finished Cancelled message.
            if ((ends_on_cancel && shared.ends_on_cancel && flag.is_set()) || std::chrono::steady_clock::now() > deadline) {
                send_setup_message(sender, SetupWorkerMessage{SetupWorkerMessage::CheckFinished{SetupStep::Cancelled}});
                break;
            }
            // The 20 ms timeout doubles as polling: the cancel flag does not notify this condition
            // variable, and the bound must still be checked.
            shared.changed.wait_for(lock, std::chrono::milliseconds(20));
        }
        // Still under the lock taken above, so ended() reads a consistent count.
        ++shared.ended;
    }

    std::shared_ptr<Shared> shared_;
};

// Helpers that wrap a payload in a worker message: progress text, a finished check with report
// rows, or a check stopped at a step.
SetupWorkerMessage progress(std::string text) { return {SetupWorkerMessage::Progress{std::move(text)}}; }
SetupWorkerMessage report(SetupReport rows) { return {SetupWorkerMessage::CheckFinished{std::move(rows)}}; }
SetupWorkerMessage stopped_at(SetupStep step) { return {SetupWorkerMessage::CheckFinished{step}}; }

// A window over a fake context in a folder of its own, with scripted workers.
struct SetupWindowHarness {
    FakeContext fake;
    ScriptedWorkers workers;
    WindowScript script;
    // Defaults to false, the not-installed look. Tests set true for the installed look.
    std::optional<bool> installed = false;

    SetupWindowOptions options() {
        SetupWindowOptions options;
        // Each call builds a fresh copy of the fake's context. The window works on its copy while
        // the test keeps the fake for setup and inspection.
        options.build_context = [this] { return testing::copy_of_context(*fake); };
        options.workers = workers.bodies();
        options.installed = installed;
        return options;
    }
    // Runs the window on this thread, a single-threaded COM apartment as the
    // program entry makes it (the folder picker needs one).
    int run(double scale = 1.0) {
        // CoUninitialize follows only a successful CoInitializeEx, including S_FALSE on an already
        // initialised thread, since each success needs its own matching call.
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        const int code = script.run(options(), scale);
        if (SUCCEEDED(com)) CoUninitialize();
        return code;
    }
};

// ---- The window as built ---------------------------------------------------------

TEST(SetupWindow, ControlsMatchTheTableInOrderWithTheirRectanglesStylesAndFont) {
    SetupWindowHarness h;
    const std::string project = h.fake.root() + "/project";
    // The .git folder makes project a repository, and the window starts in its src subfolder.
    std::filesystem::create_directories(project + "/.git");
    std::filesystem::create_directories(project + "/src");
    h.fake->working_folder = project + "/src";

    h.script.act("inspect", [&](HWND main) {
        // Built for the same not-installed state and folder the harness uses, so text and
        // rectangles must match exactly.
        const auto table = setup_control_table(false, project + "/src");
        const auto children = children_of(main);
        // An ASSERT inside a step returns only from this lambda. The step still counts as done,
        // and the close step still runs.
        ASSERT_EQ(children.size(), table.size());
        for (std::size_t i = 0; i < table.size(); ++i) {
            SCOPED_TRACE("control " + std::to_string(i + 1));
            HWND child = children[i];
            EXPECT_EQ(GetParent(child), main);
            // Window class names are case-insensitive; the system gives its own spelling.
            EXPECT_EQ(CompareStringOrdinal(widen(class_of(child)).c_str(), -1, widen(table[i].class_name).c_str(), -1,
                                           TRUE),
                      CSTR_EQUAL)
                << class_of(child);
            EXPECT_EQ(GetDlgCtrlID(child), table[i].id);
            EXPECT_EQ(control_text(child), table[i].text);
            RECT rect{};
            GetWindowRect(child, &rect);
            // Passing the rectangle as two points converts both corners from screen to main-window
            // client coordinates, the frame the table is written in.
            MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&rect), 2);
            EXPECT_EQ(rect.left, table[i].x);
            EXPECT_EQ(rect.top, table[i].y);
            EXPECT_EQ(rect.right - rect.left, table[i].width);
            EXPECT_EQ(rect.bottom - rect.top, table[i].height);
            const auto style = static_cast<std::uint32_t>(GetWindowLongW(child, GWL_STYLE));
            EXPECT_EQ(style & (WS_CHILD | WS_VISIBLE), static_cast<std::uint32_t>(WS_CHILD | WS_VISIBLE));
            // An edit control may take the border bit over and draw the
            // border itself (wine's does); every other bit stays as created.
            std::uint32_t expected = table[i].extra_style;
            // Only the border bit is dropped from the expectation for edit controls; every other
            // created bit must still be set.
            if (class_of(child) == "Edit") expected &= ~static_cast<std::uint32_t>(WS_BORDER);
            EXPECT_EQ(style & expected, expected) << std::hex << style;
            EXPECT_NE(SendMessageW(child, WM_GETFONT, 0, 0), 0) << "every control has the window font";
        }
        // The font is set on each control, not on the main window.
        EXPECT_EQ(SendMessageW(main, WM_GETFONT, 0, 0), 0) << "the main window keeps the system font";
        EXPECT_EQ(control_text(main), setup_window_title());
        EXPECT_EQ(static_cast<std::uint32_t>(GetWindowLongW(main, GWL_STYLE)) & setup_window_style,
                  setup_window_style);
        // No maximise box and no sizing frame: the window keeps its fixed outer size checked
        // below.
        EXPECT_EQ(static_cast<std::uint32_t>(GetWindowLongW(main, GWL_STYLE)) & (WS_MAXIMIZEBOX | WS_THICKFRAME), 0u);
        RECT outer{};
        GetWindowRect(main, &outer);
        EXPECT_EQ(outer.right - outer.left, setup_window_width);
        EXPECT_EQ(outer.bottom - outer.top, setup_window_height);

        // Idle: only Cancel is disabled, and the tab order is the creation
        // order over the enabled controls with a tab stop.
        EXPECT_FALSE(IsWindowEnabled(button(main, setup_command_cancel_operation)));
        EXPECT_TRUE(IsWindowEnabled(folder_box(main)));
        std::vector<HWND> order;
        HWND at = folder_box(main);
        // Twelve steps from the folder box cover eleven tab stops and then wrap back to the folder
        // box. This shows the cycle closes and that no control before index 3 takes focus.
        for (int i = 0; i < 12; ++i) {
            order.push_back(at);
            at = GetNextDlgTabItem(main, at, FALSE);
        }
        const std::vector<HWND> expected_order = {
            children[3], children[4], children[5], children[6], children[7], children[8],
            children[9], children[10], children[11], children[12], children[13], children[3]};
        EXPECT_EQ(order, expected_order);
    });
    h.script.act("close", [](HWND main) { PostMessageW(main, WM_CLOSE, 0, 0); });
    EXPECT_EQ(h.run(), 0);
    EXPECT_TRUE(h.script.finished()) << h.script.waiting_at();
    // Showing and inspecting the window starts no worker.
    EXPECT_EQ(h.workers.started(), 0);
}

// The colour a brush paints, or that of the system colour a class brush
// names as its index plus one.
COLORREF brush_colour(HBRUSH brush) {
    // Class background brushes may be given as a system colour index plus one. Values from 1 to
    // COLOR_MENUBAR + 1 are read that way, so COLOR_WINDOW + 1 yields GetSysColor(COLOR_WINDOW).
    // Any other value is a real brush, whose LOGBRUSH colour is read.
    const auto value = reinterpret_cast<std::uintptr_t>(brush);
    if (value > 0 && value <= COLOR_MENUBAR + 1) return GetSysColor(static_cast<int>(value - 1));
    LOGBRUSH described{};
    EXPECT_NE(GetObjectW(brush, sizeof described, &described), 0);
    return described.lbColor;
}

// Labels and the read-only text panel are painted on the window's own
// background: the window reads as one surface, without grey bands.
TEST(SetupWindow, LabelsAndTheTextPanelArePaintedOnTheWindowsBackground) {
    SetupWindowHarness h;
    // The fake root has no .git, so the window shows its plain starting state.
    h.fake->working_folder = h.fake.root();
    h.script.act("colours", [&](HWND main) {
        const COLORREF window =
            brush_colour(reinterpret_cast<HBRUSH>(GetClassLongPtrW(main, GCLP_HBRBACKGROUND)));
        int painted = 0;
        for (HWND child : children_of(main)) {
            const auto is_class = [&](const wchar_t* name) {
                return CompareStringOrdinal(widen(class_of(child)).c_str(), -1, name, -1, TRUE) == CSTR_EQUAL;
            };
            // Read-only edit controls are coloured through WM_CTLCOLORSTATIC like statics, so both
            // kinds are checked.
            const bool read_only_edit = is_class(L"Edit") && (GetWindowLongW(child, GWL_STYLE) & ES_READONLY) != 0;
            if (!is_class(L"Static") && !read_only_edit) continue;
            SCOPED_TRACE(control_text(child).substr(0, 40));
            HDC dc = GetDC(child);
            // Sends the message the system sends before painting the child. The handler must
            // return a brush and also set the DC background colour used behind text; both are
            // compared with the window background.
            const auto brush = reinterpret_cast<HBRUSH>(
                SendMessageW(main, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(child)));
            ASSERT_NE(brush, nullptr);
            EXPECT_EQ(brush_colour(brush), window);
            EXPECT_EQ(GetBkColor(dc), window);
            // The DC came from GetDC, so it is released to the child it was taken from.
            ReleaseDC(child, dc);
            ++painted;
        }
        // Exactly four controls qualify, so no control goes unchecked and none is painted twice.
        EXPECT_EQ(painted, 4) << "three labels and the text panel";
    });
    h.script.act("close", [](HWND main) { PostMessageW(main, WM_CLOSE, 0, 0); });
    EXPECT_EQ(h.run(), 0);
    EXPECT_TRUE(h.script.finished()) << h.script.waiting_at();
}

TEST(SetupWindow, InstalledCopyShowsRepairAndHelpTextBAndNoFolderOutsideARepository) {
    SetupWindowHarness h;
    // The installed look renames the install button to its repair text and shows help text B.
    h.installed = true;
    // A working folder outside any repository leaves the folder box empty.
    h.fake->working_folder = h.fake.root();
    h.script.act("inspect", [](HWND main) {
        EXPECT_EQ(control_text(button(main, setup_command_install)), "Repair Start shortcut");
        EXPECT_EQ(panel_text(main), setup_help_text_installed);
        EXPECT_EQ(control_text(folder_box(main)), "");
        PostMessageW(main, WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(h.run(), 0);
    EXPECT_TRUE(h.script.finished());
}

// ---- Keys ------------------------------------------------------------------------

TEST(SetupWindow, EnterInTheFolderBoxChecksAndEnterOnAFocusedButtonPressesIt) {
    SetupWindowHarness h;
    h.installed = true;
    const std::string folder = h.fake.root() + "/my project";
    // The space in the name checks that a path with spaces survives the trimming and quoting
    // below.
    std::filesystem::create_directories(folder);
    h.script
        .act("Enter in the folder box",
             [&](HWND main) {
                 // Typed with surrounding spaces and quotes. The box then shows, and the worker
                 // receives, the bare path (checked at the Sign in step and after the run).
                 set_control_text(folder_box(main), "  \"" + folder + "\"  ");
                 SetFocus(folder_box(main));
                 // Enter in the folder box starts a check, the first recorded action.
                 key_down(folder_box(main), VK_RETURN);
             })
        .then("busy", busy_look)
        .act("finish", [&](HWND) { h.workers.send(stopped_at(SetupStep::Repository)); })
        .then("idle again", [](HWND main) { return !busy_look(main); })
        .act("Enter on Sign in",
             [&](HWND main) {
                 EXPECT_EQ(panel_text(main), setup_failure_text(SetupStep::Repository));
                 EXPECT_EQ(control_text(folder_box(main)), folder) << "the folder box holds the normalised text";
                 SetFocus(button(main, setup_command_sign_in));
                 // Enter on a focused button presses that button, here Sign in, the second
                 // recorded action.
                 key_down(button(main, setup_command_sign_in), VK_RETURN);
             })
        .then("busy", busy_look)
        .act("finish", [&](HWND) { h.workers.send(stopped_at(SetupStep::SignIn)); })
        .then("idle again", [](HWND main) { return !busy_look(main); })
        .act("Tab moves the focus through the dialog manager",
             [](HWND main) {
                 SetFocus(folder_box(main));
                 // Tab is handled as in a dialog, so focus moves from the folder box to the next
                 // tab stop, Browse.
                 key_down(folder_box(main), VK_TAB);
             })
        .then("focus on Browse", [](HWND main) { return GetFocus() == button(main, setup_command_browse); })
        .act("Esc while idle closes", [](HWND main) { key_down(button(main, setup_command_browse), VK_ESCAPE); });
    // Run returns 0 only because Esc on the idle window closed it; nothing else in this script
    // closes the window.
    EXPECT_EQ(h.run(), 0);
    EXPECT_TRUE(h.script.finished()) << h.script.waiting_at();
    // Each command gives one worker run with its action and the normalised folder.
    EXPECT_EQ(h.workers.actions(), (std::vector<SetupAction>{SetupAction::Check, SetupAction::SignIn}));
    EXPECT_EQ(h.workers.folders(), (std::vector<std::string>{folder, folder}));
}

// ---- A worker's life -------------------------------------------------------------

TEST(SetupWindow, BusyWindowShowsWorkerMessagesIgnoresButtonsAndEscCancels) {
    SetupWindowHarness h;
    const std::string folder = h.fake.root();
    h.fake->working_folder = folder;
    const SetupReport rows = {{"Installation", "Install for me first.", SetupStepState::Pending},
                              {"Repository", "A remote was found.", SetupStepState::Ready}};
    h.script
        .act("Check again", [&](HWND main) {
            set_control_text(folder_box(main), folder);
            press(main, setup_command_check_again);
        })
        .then("busy",
              [](HWND main) {
                  if (!busy_look(main)) return false;
                  EXPECT_EQ(panel_text(main), setup_checking_text);
                  EXPECT_FALSE(IsWindowEnabled(folder_box(main)));
                  // Every listed command id is disabled while busy, as is the folder box.
                  for (int id : {101, 102, 103, 104, 105, 106, 107, 108, 110}) {
                      EXPECT_FALSE(IsWindowEnabled(button(main, id))) << id;
                  }
                  return true;
              })
        .act("a second command while busy", [&](HWND main) {
            // Install is pressed while a check runs. The press is ignored, which the final started
            // count of 2 proves.
            press(main, setup_command_install);
            h.workers.send(progress("Checking the repository..."));
        })
        .then("progress shown", [](HWND main) { return panel_text(main) == "Checking the repository..."; })
        .act("device prompt", [&](HWND) {
            // 899 seconds of validity, traced into the panel text in the report step.
            h.workers.send({SetupWorkerMessage::DevicePrompt{"https://q.example/device", "ABCD-EFGH", 899}});
        })
        .then("prompt shown",
              [](HWND main) {
                  return panel_text(main) == setup_device_prompt_text("https://q.example/device", "ABCD-EFGH", 899);
              })
        .act("report", [&](HWND main) {
            // 899 seconds show as 14 whole minutes (899 / 60 is 14.98), so the expiry is rounded
            // down.
            EXPECT_NE(panel_text(main).find("\r\nExpires in 14 minutes.\r\n"), std::string::npos);
            h.workers.send(report(rows));
        })
        .then("idle with the report",
              [&](HWND main) {
                  if (busy_look(main)) return false;
                  EXPECT_EQ(panel_text(main), setup_report_text(rows));
                  EXPECT_TRUE(IsWindowEnabled(folder_box(main)));
                  EXPECT_TRUE(IsWindowEnabled(button(main, setup_command_install)));
                  return true;
              })
        .act("Check again, then Esc", [&](HWND main) { press(main, setup_command_check_again); })
        .then("busy", busy_look)
        .act("Esc", [&](HWND main) {
            // Keeps the second check worker running after Esc sets its flag, so late messages can
            // be sent and shown to be ignored.
            h.workers.end_when_cancelled(false);
            key_down(folder_box(main), VK_ESCAPE);
        })
        .then("cancelling", [](HWND main) { return panel_text(main) == setup_cancelling_text; })
        .act("progress after the cancel", [&](HWND) {
            // Both messages arrive after the cancel. The panel must keep the cancelling text and
            // the window must stay busy.
            h.workers.send(progress("Checking the hooks..."));
            h.workers.send({SetupWorkerMessage::DevicePrompt{"https://q.example/device", "LATE-CODE", 600}});
        })
        .then("not shown", [&](HWND main) {
            EXPECT_EQ(panel_text(main), setup_cancelling_text);
            EXPECT_TRUE(busy_look(main));
            // The finish is sent from inside the step, which then returns true, so the script
            // waits for the cancelled text next.
            h.workers.send(stopped_at(SetupStep::Cancelled));
            return true;
        })
        .then("cancelled, still open",
              [](HWND main) { return !busy_look(main) && panel_text(main) == setup_failure_text(SetupStep::Cancelled); })
        .act("close", [](HWND main) { PostMessageW(main, WM_CLOSE, 0, 0); });
    EXPECT_EQ(h.run(), 0);
    EXPECT_TRUE(h.script.finished()) << h.script.waiting_at();
    // Two checks ran; the Install press while busy added no third worker.
    EXPECT_EQ(h.workers.started(), 2) << "Install for me while busy started nothing";
}

TEST(SetupWindow, CloseWhileBusyWaitsForTheFinishedMessage) {
    SetupWindowHarness h;
    h.installed = true;
    // Counts ticks that show the cancelling text after the close request.
    int ticks_while_cancelling = 0;
    h.script
        .act("Install for me", [](HWND main) { press(main, setup_command_install); })
        .then("busy", [](HWND main) {
            return busy_look(main) && panel_text(main) == setup_restoring_shortcut_text;
        })
        .act("close", [](HWND main) { PostMessageW(main, WM_CLOSE, 0, 0); })
        .then("still open while the worker runs", [&](HWND main) {
            // Three ticks with the cancelling text show that WM_CLOSE did not close the window
            // while the install worker ran.
            if (panel_text(main) != setup_cancelling_text) return false;
            return ++ticks_while_cancelling == 3;
        })
        .act("the worker finishes", [&](HWND) {
            // After the finished message the close request completes and run returns; the script
            // ends with this action.
            h.workers.send({SetupWorkerMessage::InstallFinished{InstallOutcome::installed("C:/x/quorvanel.exe")}});
        });
    EXPECT_EQ(h.run(), 0);
    EXPECT_TRUE(h.script.finished()) << h.script.waiting_at();
    // The install body left its loop once, after the finished message.
    EXPECT_EQ(h.workers.ended(), 1);
}

// ---- Starting the installed copy ----------------------------------------------------

std::string slashes(std::string path) {
    // Turns backslashes into slashes so a path reported by Windows compares with the forward-slash
    // paths the tests build.
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

TEST(SetupWindow, AfterInstallingTheInstalledCopyOpensInTheChosenFolderAndThisWindowCloses) {
    SetupWindowHarness h;
    const std::string folder = h.fake.root() + "/my project";
    std::filesystem::create_directories(folder);
    // A helper program installed under bin stands as the installed copy and records its runs as
    // the scenario file says.
    const std::string installed = testing::install_helper_program(h.fake.root() + "/bin", "quorvanel");
    const std::string records = h.fake.root() + "/runs.txt";
    // The scenario makes a run with --setup write its record to runs.txt.
    testing::write_test_file(h.fake.root() + "/scenario.txt", "case quorvanel --setup\n  record \"" + records + "\"\n");
    // Set in this process, so the started copy inherits it.
    testing::ScopedProcessEnv scenario("QV_HELPER_SCENARIO", h.fake.root() + "/scenario.txt");
    h.script
        .act("Install for me",
             [&](HWND main) {
                 set_control_text(folder_box(main), " \"" + folder + "\" ");
                 press(main, setup_command_install);
             })
        .then("installing", [](HWND main) { return panel_text(main) == setup_installing_text; })
        .act("installed", [&](HWND) {
            // Reports the helper as the installed copy. The window is expected to start it in the
            // chosen folder and close.
            h.workers.send({SetupWorkerMessage::InstallFinished{InstallOutcome::installed(installed)}});
        })
        .then("this window goes", [](HWND) { return false; });
    EXPECT_EQ(h.run(), 0);
    EXPECT_EQ(h.script.waiting_at(), "this window goes") << "the window closed once the copy started";
    // The record file can appear before its record is complete, so it is parsed repeatedly: up to
    // 200 tries 50 ms apart, about 10 seconds.
    ASSERT_TRUE(testing::wait_for_file(records));
    std::vector<test_helper::RunRecord> runs;
    for (int i = 0; i < 200 && runs.empty(); ++i) {
        runs = test_helper::parse_records(testing::read_test_file(records));
        if (runs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(runs.size(), 1u);
    // The program path plus --setup, and nothing else.
    ASSERT_EQ(runs[0].argv.size(), 2u);
    EXPECT_EQ(runs[0].argv[1], "--setup");
    // The copy's working folder must be the typed folder without quotes and spaces, compared
    // case-insensitively after slashes are normalised.
    EXPECT_EQ(CompareStringOrdinal(widen(slashes(runs[0].cwd)).c_str(), -1, widen(folder).c_str(), -1, TRUE),
              CSTR_EQUAL)
        << runs[0].cwd;
}

TEST(SetupWindow, AnInstalledCopyThatCannotStartLeavesTheWindowOpenWithAHint) {
    SetupWindowHarness h;
    // The installed path does not exist, so starting it fails and the window stays open, idle,
    // with the not-opened hint.
    h.script.act("Install for me", [](HWND main) { press(main, setup_command_install); })
        .then("installing", busy_look)
        .act("installed", [&](HWND) {
            h.workers.send({SetupWorkerMessage::InstallFinished{
                InstallOutcome::installed(h.fake.root() + "/missing/quorvanel.exe")}});
        })
        .then("hint", [](HWND main) {
            return !busy_look(main) && panel_text(main) == setup_installed_not_opened_text;
        })
        .act("close", [](HWND main) { PostMessageW(main, WM_CLOSE, 0, 0); });
    EXPECT_EQ(h.run(), 0);
    EXPECT_TRUE(h.script.finished()) << h.script.waiting_at();
}

// ---- Pages and the clipboard -----------------------------------------------------

TEST(SetupWindow, PageButtonsOpenTheServicePagesOrSayWhereToGo) {
    struct Case {
        int id;
        std::string url;
        bool opens;
    };
    // Each page button runs once with a browser that opens and once with one that fails.
    const std::vector<Case> cases = {
        {setup_command_open_app, setup_app_page_url(), true},
        {setup_command_installation_help, setup_installation_help_url(), true},
        {setup_command_open_app, setup_app_page_url(), false},
        {setup_command_installation_help, setup_installation_help_url(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + (c.opens ? " opens" : " fails"));
        SetupWindowHarness h;
        // The fake decides whether opening the address succeeds. Either way it records the address
        // asked for.
        h.fake.browser_opens = c.opens;
        h.script.act("press", [&](HWND main) { press(main, c.id); })
            .then("opened", [&](HWND) { return !h.fake.opened_addresses().empty(); })
            .act("panel", [&](HWND main) {
                EXPECT_EQ(h.fake.opened_addresses(), std::vector<std::string>{c.url});
                // On success the panel keeps the starting help text; on failure it names the
                // address to open by hand.
                EXPECT_EQ(panel_text(main), c.opens ? std::string(setup_help_text_not_installed)
                                                    : "Open " + c.url + " in your browser.");
                PostMessageW(main, WM_CLOSE, 0, 0);
            });
        EXPECT_EQ(h.run(), 0);
        EXPECT_TRUE(h.script.finished()) << h.script.waiting_at();
    }
}

TEST(SetupWindow, ClipboardRoundTripsUnicodeAndCopyDiagnosticsReportsABusyClipboard) {
    // Non-ASCII UTF-8 and a CRLF, so the copy must go through UTF-16 and back without loss. The
    // null owner means no window is needed.
    const std::string text = "Quorvanel \xE2\x9C\x93 \xC3\xA9t\xC3\xA9\r\nline two \xF0\x9F\x98\x80";
    ASSERT_TRUE(copy_to_clipboard(nullptr, text));
    EXPECT_EQ(clipboard_text(), text);

    SetupWindowHarness h;
    // Another program holding the clipboard open, released on request.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, release = false;
    std::thread holder;
    h.script
        .act("Copy diagnostics", [](HWND main) { press(main, setup_command_copy_diagnostics); })
        .then("copied",
              [](HWND) {
                  // Diagnostics text: client version, platform and current operation, each line
                  // ending in CRLF, including the last.
                  return clipboard_text() == std::optional<std::string>("Quorvanel " + std::string(client_version) +
                                                                        "\r\nwindows-x86_64\r\nOperation: None\r\n");
              })
        .act("hold the clipboard",
             [&](HWND main) {
                 // A copy that worked leaves the panel at its help text.
                 EXPECT_EQ(panel_text(main), setup_help_text_not_installed) << "a copy that worked says nothing";
                 // The holder thread opens the clipboard and keeps it open until told to release.
                 // It closes the clipboard only if its open succeeded.
                 holder = std::thread([&] {
                     const BOOL opened = OpenClipboard(nullptr);
                     std::unique_lock lock(mutex);
                     holding = true;
                     changed.notify_all();
                     changed.wait(lock, [&] { return release; });
                     if (opened) CloseClipboard();
                 });
                 std::unique_lock lock(mutex);
                 // Blocks the window thread until the holder has the clipboard, so the next press
                 // is sure to find it busy.
                 changed.wait(lock, [&] { return holding; });
             })
        .act("Copy diagnostics again", [](HWND main) { press(main, setup_command_copy_diagnostics); })
        .then("refused", [](HWND main) { return panel_text(main) == setup_copy_failed_text; })
        .act("release and close", [&](HWND main) {
            {
                std::lock_guard lock(mutex);
                release = true;
                changed.notify_all();
            }
            // The holder is joined before closing, since it refers to this test's locals.
            holder.join();
            PostMessageW(main, WM_CLOSE, 0, 0);
        });
    EXPECT_EQ(h.run(), 0);
    EXPECT_TRUE(h.script.finished()) << h.script.waiting_at();
    // When the script stopped before the release step, the holder is released and joined here. A
    // joinable std::thread being destroyed would call std::terminate.
    if (holder.joinable()) {
        {
            std::lock_guard lock(mutex);
            release = true;
            changed.notify_all();
        }
        holder.join();
    }
}

// ---- The folder picker's callback --------------------------------------------------

TEST(SetupWindow, BrowseCallbackSelectsTheInitialFolderOnlyWhenItStarts) {
    struct Seen {
        UINT message = 0;
        WPARAM wparam = 0;
        std::wstring path;
        int count = 0;
    };
    // Static, because the window procedure is a captureless lambda converted to a function pointer
    // and cannot capture. It is reset so a repeated run starts from zero.
    static Seen seen;
    seen = {};
    WNDCLASSW recorder_class{};
    recorder_class.lpszClassName = L"QuorvanelTestBrowseRecorder";
    recorder_class.hInstance = GetModuleHandleW(nullptr);
    recorder_class.lpfnWndProc = [](HWND window, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
        // Messages from WM_USER up are recorded and answered with 0; everything else gets default
        // handling.
        if (message >= WM_USER) {
            seen.message = message;
            seen.wparam = wparam;
            seen.path = lparam != 0 ? reinterpret_cast<const wchar_t*>(lparam) : L"";
            ++seen.count;
            return 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    };
    ASSERT_NE(RegisterClassW(&recorder_class), 0);
    // A message-only window is never shown but receives sent messages, so it can stand as the
    // picker dialog for the callback.
    HWND dialog = CreateWindowExW(0, recorder_class.lpszClassName, L"", 0, 0, 0, 10, 10, HWND_MESSAGE, nullptr,
                                  recorder_class.hInstance, nullptr);
    ASSERT_NE(dialog, nullptr);
    // The quotes inside the path check that the callback passes the text on unchanged.
    const std::wstring folder = L"C:\\Projects\\my \"quoted\" project";

    // A message other than initialisation sends nothing, even with a folder.
    EXPECT_EQ(browse_callback(dialog, 2 /* selection changed */, 0, reinterpret_cast<std::intptr_t>(folder.c_str())),
              0);
    // Initialisation without a folder sends nothing.
    EXPECT_EQ(browse_callback(dialog, 1 /* initialised */, 0, 0), 0);
    EXPECT_EQ(seen.count, 0) << "nothing to select without a folder, nor on other messages";
    // Initialisation with a folder sends exactly one message to the dialog.
    EXPECT_EQ(browse_callback(dialog, 1, 0, reinterpret_cast<std::intptr_t>(folder.c_str())), 0);
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.message, 0x467u);
    // A wparam of 1 tells the receiver that the lparam is path text rather than another form of
    // folder.
    EXPECT_EQ(seen.wparam, 1u) << "the data is a path text";
    EXPECT_EQ(seen.path, folder);
    DestroyWindow(dialog);
    // Unregistering lets a repeated run in the same process register the class again.
    UnregisterClassW(recorder_class.lpszClassName, recorder_class.hInstance);
}

// A dialog box of this process, within the bound; null when none came.
HWND wait_for_own_dialog() {
    // Polls every 50 ms for the first visible dialog-class window of this process.
    const auto deadline = std::chrono::steady_clock::now() + script_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        HWND found = nullptr;
        EnumWindows(
            [](HWND window, LPARAM data) -> BOOL {
                DWORD process = 0;
                GetWindowThreadProcessId(window, &process);
                // Skips windows of other processes, hidden windows and any class but the standard
                // dialog class.
                if (process != GetCurrentProcessId() || !IsWindowVisible(window) || class_of(window) != "#32770") {
                    return TRUE;
                }
                *reinterpret_cast<HWND*>(data) = window;
                // Returning FALSE stops the enumeration at the first match.
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&found));
        if (found != nullptr) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

// Waits (within the bound) until the picker's edit box shows the name;
// whether it did.
bool wait_for_picker_selection(HWND dialog, const std::string& name) {
    // Looks through the dialog's direct children for an edit control whose text is exactly the
    // name, polling every 50 ms.
    const auto deadline = std::chrono::steady_clock::now() + script_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        for (HWND child : children_of(dialog)) {
            if (CompareStringOrdinal(widen(class_of(child)).c_str(), -1, L"Edit", -1, TRUE) == CSTR_EQUAL &&
                control_text(child) == name) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The picker opens at the folder box's folder; OK takes the selected folder
// into the box and Cancel leaves the box alone. The picker is modal, so a
// thread of the test answers it.
TEST(SetupWindow, BrowseOpensThePickerAtTheFolderBoxFolder) {
    // Wine's folder picker fills its tree from the shell; on a loaded machine
    // it has stalled for minutes, so this run of the real picker is made by
    // hand (QV_PICKER_TEST=1). browse_callback is tested directly above.
    if (GetEnvironmentVariableW(L"QV_PICKER_TEST", nullptr, 0) == 0) {
        GTEST_SKIP() << "the real folder picker runs only with QV_PICKER_TEST=1 (it can stall under wine)";
    }
    struct Case {
        int answer;
        bool changes;
    };
    // Cancel first, then OK, each with a fresh harness and folder.
    for (const Case c : {Case{IDCANCEL, false}, Case{IDOK, true}}) {
        SCOPED_TRACE(c.answer == IDOK ? "OK" : "Cancel");
        SetupWindowHarness h;
        const std::string start = h.fake.root() + "/projects/widgets";
        std::filesystem::create_directories(start);
        const std::string typed = "  \"" + start + "\" ";
        std::thread answerer;
        std::atomic<bool> answered = false;
        // Starts true for Cancel, so the reached check holds there. For OK it is set by waiting
        // for the picker.
        std::atomic<bool> reached = c.answer != IDOK;
        h.script
            .act("Browse",
                 [&](HWND main) {
                     set_control_text(folder_box(main), typed);
                     // The answering thread starts before the press, because the picker runs modal
                     // on the window thread and blocks the script until it returns.
                     answerer = std::thread([&] {
                         if (HWND dialog = wait_for_own_dialog()) {
                             // The picker moves to its start folder step by step;
                             // its edit box names the folder once it is there.
                             // One that never gets there is cancelled.
                             if (c.answer == IDOK) reached = wait_for_picker_selection(dialog, "widgets");
                             // A picker still setting itself up can drop the
                             // answer: it is given again until the picker is gone.
                             const auto until = std::chrono::steady_clock::now() + script_limit;
                             while (IsWindow(dialog) && std::chrono::steady_clock::now() < until) {
                                 // When the picker never reached its start folder, Cancel is sent
                                 // instead, so the box must keep the typed text.
                                 PostMessageW(dialog, WM_COMMAND, reached ? c.answer : IDCANCEL, 0);
                                 std::this_thread::sleep_for(std::chrono::milliseconds(250));
                             }
                         }
                         // Set even when no dialog came, so the script does not wait out the whole
                         // bound.
                         answered = true;
                     });
                     press(main, setup_command_browse);
                 })
            // The next tick comes once the modal picker has returned.
            .then("answered", [&](HWND) { return answered.load(); })
            .act("folder box", [&](HWND main) {
                EXPECT_TRUE(reached) << "the picker never reached its start folder";
                const std::string box = control_text(folder_box(main));
                // Only OK after the picker reached the start folder changes the box. The result is
                // compared with slashes normalised and case ignored.
                if (c.changes && reached) {
                    EXPECT_EQ(CompareStringOrdinal(widen(slashes(box)).c_str(), -1, widen(start).c_str(), -1, TRUE),
                              CSTR_EQUAL)
                        << box;
                } else {
                    EXPECT_EQ(box, typed);
                }
                PostMessageW(main, WM_CLOSE, 0, 0);
            });
        EXPECT_EQ(h.run(), 0);
        // Joined inside the loop, because the thread refers to this iteration's locals.
        if (answerer.joinable()) answerer.join();
        EXPECT_TRUE(h.script.finished()) << h.script.waiting_at();
    }
}

// ---- The window path of the program entry -----------------------------------------

// Finds a top-level dialog of this process by its caption within the bound.
HWND wait_for_dialog(const wchar_t* caption) {
    const auto deadline = std::chrono::steady_clock::now() + script_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        // Matches both the dialog class and the caption, so an unrelated dialog is not taken.
        if (HWND found = FindWindowW(L"#32770", caption)) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
}

TEST(SetupWindowPath, ANonX64MachineIsRefusedWithAMessageBoxAndExitCode2) {
    std::string box_text;
    bool window_seen = false;
    // The message box is modal on this thread, so a second thread reads and dismisses it.
    std::thread dismisser([&] {
        HWND box = wait_for_dialog(L"Quorvanel setup");
        if (box == nullptr) return;
        for (HWND child : children_of(box)) {
            // The system may spell the static class either way, so both spellings are accepted.
            if (class_of(child) == "Static" || class_of(child) == "STATIC") {
                std::string text = control_text(child);
                // Keeps the last non-empty static text, the message of the box; statics without
                // text are skipped.
                if (!text.empty()) box_text = text;
            }
        }
        // No setup window exists while the refusal is shown, so the refusal comes before any
        // window.
        window_seen = FindWindowW(L"QuorvanelSetupWindow", nullptr) != nullptr;
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    WindowPathOptions options;
    options.hide_own_console = false;
    options.native_architecture = [] { return std::uint16_t{12}; };  // ARM64
    // Exit code 2 comes once the box has been dismissed.
    EXPECT_EQ(run_window_path(options), 2);
    dismisser.join();
    EXPECT_EQ(box_text, unsupported_machine_text);
    EXPECT_FALSE(window_seen);
}

TEST(SetupWindowPath, TheWindowPathOnX64EndsWith0AfterTheWindowCloses) {
    // The next test depends on the machine reporting x64.
    EXPECT_EQ(native_processor_architecture(), native_x64_architecture) << "wine reports an x64 machine";
    FakeContext fake;
    fake->working_folder = fake.root();
    int ticks = 0;
    WindowPathOptions options;
    options.hide_own_console = false;
    options.window.build_context = [&fake] { return testing::copy_of_context(*fake); };
    // Closes the window on the second tick. Exactly two ticks are expected, so no tick may follow
    // the close.
    options.window.after_tick = [&ticks](void* main) {
        if (++ticks == 2) PostMessageW(static_cast<HWND>(main), WM_CLOSE, 0, 0);
    };
    EXPECT_EQ(run_window_path(options), 0);
    EXPECT_EQ(ticks, 2);
}

// The executable refuses an argument with an unpaired surrogate (it has no
// UTF-8 form) before choosing a path.
TEST(SetupWindowPath, AnArgumentThatIsNotUnicodeTextIsRefused) {
    testing::TempDir temp;
    const std::wstring error_path = widen(temp.file("stderr.txt"));
    // The handle is inheritable so the child can use it through STARTF_USESTDHANDLES. Standard
    // output and error both go to the one file.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE error_file = CreateFileW(error_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(error_file, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = error_file;
    startup.hStdError = error_file;
    // A high surrogate followed by a plain letter is unpaired, so the argument has no UTF-8 form.
    std::wstring line = L"\"" + widen(QV_CLIENT_EXE) + L"\" --version \xD800x";
    PROCESS_INFORMATION info{};
    // Handles are inherited, and no console window is made for the child.
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &info);
    // The parent's copy is closed right away, leaving the child's inherited handle as the only
    // writer.
    CloseHandle(error_file);
    ASSERT_TRUE(started);
    // The wait is bounded at 120000 ms, two minutes.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 120000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    // Refusal uses exit code 2, and the error text goes to the shared file.
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(testing::read_test_file(temp.file("stderr.txt")),
              "quorvanel: error: an argument is not valid Unicode text\n");
}

TEST(SetupWindowPath, SystemDpiComesFromUser32AtRunTimeAndAgreesWithTheScreen) {
    // user32_system_dpi may be empty; the screen value must always exist.
    const auto from_user32 = user32_system_dpi();
    const auto from_screen = screen_logical_dpi();
    ASSERT_TRUE(from_screen);
    if (from_user32) {
        EXPECT_EQ(*from_user32, *from_screen) << "the fallback gives the same scale";
    }
    // system_dpi takes the user32 value when there is one, else the screen's.
    EXPECT_EQ(system_dpi(), from_user32.value_or(*from_screen));
}

// ---- The real check worker against the stand-in --------------------------------------

TEST(SetupWindow, CheckAgainRunsTheRealCheckWorkerAgainstTheService) {
    QV_REQUIRE_STANDIN(standin);
    FakeContext fake;
    // A real request function, so the window's check talks to the running service instead of a
    // fake.
    fake->send_request_with_options = api_request;
    fake->working_folder = fake.root();
    // The saved sign-in carries the token looked for in the Authorization header below.
    ASSERT_TRUE(testing::save_test_sign_ins(fake.config_path(),
                                            {testing::test_sign_in(standin.url(), "window-token", "acme", "Acme")}));
    WindowScript script;
    script
        .act("Check again",
             [&](HWND main) {
                 set_control_text(folder_box(main), fake.root());
                 press(main, setup_command_check_again);
             })
        .then("finished",
              [](HWND main) {
                  const std::string panel = panel_text(main);
                  // Done once the window is idle and the panel shows neither the starting help
                  // text nor the checking text.
                  return !busy_look(main) && panel != setup_help_text_not_installed && panel != setup_checking_text;
              })
        .act("report", [](HWND main) {
            const std::string panel = panel_text(main);
            EXPECT_NE(panel.find("Quorvanel sign-in: "), std::string::npos) << panel;
            PostMessageW(main, WM_CLOSE, 0, 0);
        });
    SetupWindowOptions options;
    options.build_context = [&fake] { return testing::copy_of_context(*fake); };
    EXPECT_EQ(script.run(options), 0);
    EXPECT_TRUE(script.finished()) << script.waiting_at();
    bool asked = false;
    for (const auto& request : standin.requests()) {
        // Any request carrying the saved token counts.
        if (request.header("Authorization") == std::optional<std::string>("Bearer window-token")) asked = true;
    }
    EXPECT_TRUE(asked) << "the worker asked the service with the saved sign-in";
}

// ---- Screenshots ------------------------------------------------------------------

// Hands a state on screen to the screenshot runner (scripts/setup-screenshots)
// when it runs this test: writes <name>.wanted into its hand-over folder and
// waits for <name>.done. Without the runner it does nothing.
void hand_over_screenshot(HWND main, const std::string& name) {
    // The runner names its hand-over folder in this variable. A missing or empty folder, or an
    // empty name, means no runner, and nothing happens.
    const auto folder = process_env_var("QV_SETUP_SCREENSHOTS");
    if (!folder || folder->empty() || name.empty()) return;
    // Repaints the frame and every child synchronously. GdiFlush then completes batched drawing
    // before the runner is asked to capture.
    RedrawWindow(main, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    GdiFlush();
    const std::string done = *folder + "/" + name + ".done";
    // The request is written only after the repaint, so the runner captures the finished state.
    testing::write_test_file(*folder + "/" + name + ".wanted", name);
    // Waits up to 60 seconds for the runner's done file.
    EXPECT_TRUE(testing::wait_for_file(done, std::chrono::seconds(60))) << "no screenshot of " << name;
}

// Adds a step that hands the current state over under the given name, returning the script for
// chaining.
WindowScript& shot(WindowScript& script, std::string name) {
    return script.act("screenshot " + name, [name](HWND main) { hand_over_screenshot(main, name); });
}

TEST(SetupWindowScreens, EveryState) {
    const SetupReport rows = {
        {"Installation", "Install for me adds the permanent copy.", SetupStepState::Pending},
        {"Repository", "The folder is a Git repository with a remote.", SetupStepState::Ready},
        {"Claude Code", "The native Claude Code CLI is installed and signed in.", SetupStepState::Ready},
        {"Quorvanel sign-in", "Sign in and approve this device.", SetupStepState::Blocked}};
    {
        SetupWindowHarness h;
        const std::string folder = h.fake.root();
        h.fake->working_folder = folder;
        auto& s = h.script;
        // The folder is typed first, so the first shot shows it in the box.
        s.act("folder", [&](HWND main) { set_control_text(folder_box(main), folder); });
        shot(s, "01-help-text-a")
            .act("Check again", [](HWND main) { press(main, setup_command_check_again); })
            .then("checking", [](HWND main) { return busy_look(main) && panel_text(main) == setup_checking_text; });
        shot(s, "03-checking")
            .act("prompt", [&](HWND) {
                h.workers.send({SetupWorkerMessage::DevicePrompt{"https://app.quorvanel.com/device", "WDJB-MJHT", 899}});
            })
            .then("prompt shown", [](HWND main) { return panel_text(main).rfind("Approve this device", 0) == 0; });
        shot(s, "04-device-prompt")
            .act("report", [&](HWND) { h.workers.send(report(rows)); })
            .then("report shown", [&](HWND main) { return panel_text(main) == setup_report_text(rows); });
        shot(s, "05-check-report")
            .act("Install for me", [](HWND main) { press(main, setup_command_install); })
            .then("installing", [](HWND main) { return panel_text(main) == setup_installing_text; })
            .act("Cancel operation", [](HWND main) { press(main, setup_command_cancel_operation); })
            .then("cancelling", [](HWND main) { return panel_text(main) == setup_cancelling_text; });
        shot(s, "06-cancelling")
            .act("install ends", [&](HWND) {
                // The install ends as failed with the cancellation text, returning the window to
                // idle.
                h.workers.send({SetupWorkerMessage::InstallFinished{InstallOutcome::failed(std::string(install_cancelled_text))}});
            })
            .then("idle", [](HWND main) { return !busy_look(main); })
            .act("Check again", [](HWND main) { press(main, setup_command_check_again); })
            .then("checking", busy_look)
            .act("sign-in stops", [&](HWND) { h.workers.send(stopped_at(SetupStep::SignIn)); })
            .then("failure shown",
                  [](HWND main) { return !busy_look(main) && panel_text(main) == setup_failure_text(SetupStep::SignIn); });
        shot(s, "07-failure-text").act("close", [](HWND main) { PostMessageW(main, WM_CLOSE, 0, 0); });
        EXPECT_EQ(h.run(), 0);
        EXPECT_TRUE(h.script.finished()) << h.script.waiting_at();
    }
    {
        SetupWindowHarness h;
        h.installed = true;
        h.fake->working_folder = h.fake.root();
        // Waits for help text B, so the shot is not taken before the installed look is shown.
        h.script.then("help text B", [](HWND main) { return panel_text(main) == setup_help_text_installed; });
        shot(h.script, "02-help-text-b").act("close", [](HWND main) { PostMessageW(main, WM_CLOSE, 0, 0); });
        EXPECT_EQ(h.run(), 0);
        EXPECT_TRUE(h.script.finished()) << h.script.waiting_at();
    }
}

// The first state at the system dpi, as the window path scales it: 96 in the
// suite, 144 when the screenshot runner sets it for this test.
TEST(SetupWindowScreens, FirstStateAtTheSystemDpi) {
    // The process declares itself DPI-aware, so the system reports the real system dpi instead of
    // a virtualised 96.
    SetProcessDPIAware();
    const unsigned dpi = system_dpi();
    const double scale = setup_display_scale(dpi);
    SetupWindowHarness h;
    h.fake->working_folder = h.fake.root();
    h.script.act("sizes", [&](HWND main) {
        RECT outer{};
        GetWindowRect(main, &outer);
        EXPECT_EQ(outer.right - outer.left, scale_setup_length(setup_window_width, scale));
        EXPECT_EQ(outer.bottom - outer.top, scale_setup_length(setup_window_height, scale));
        RECT box{};
        GetWindowRect(folder_box(main), &box);
        MapWindowPoints(nullptr, main, reinterpret_cast<POINT*>(&box), 2);
        EXPECT_EQ(box.left, scale_setup_length(20, scale));
        EXPECT_EQ(box.top, scale_setup_length(100, scale));
        EXPECT_EQ(box.right - box.left, scale_setup_length(620, scale));
        EXPECT_EQ(box.bottom - box.top, scale_setup_length(28, scale));
        // At 144 dpi every length is its 96-dpi value times 1.5. For example, 20, 100, 620 and 28
        // become 30, 150, 930 and 42.
        if (dpi == 144) {
            EXPECT_EQ(outer.right - outer.left, 1200);
            EXPECT_EQ(outer.bottom - outer.top, 1080);
            EXPECT_EQ(box.left, 30);
            EXPECT_EQ(box.top, 150);
            EXPECT_EQ(box.right - box.left, 930);
            EXPECT_EQ(box.bottom - box.top, 42);
        }
        // The shot name comes from the runner. Without it the name is empty and no hand-over
        // happens.
        hand_over_screenshot(main, process_env_var("QV_SETUP_SCREENSHOT_DPI_NAME").value_or(""));
        PostMessageW(main, WM_CLOSE, 0, 0);
    });
    // The window runs at the computed scale, as the window path would run it.
    EXPECT_EQ(h.run(scale), 0);
    EXPECT_TRUE(h.script.finished()) << h.script.waiting_at();
}

}  // namespace
}  // namespace quorvanel
