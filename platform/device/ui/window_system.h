// The terminal's window system as the device programs see it: dialogs made of
// numbered controls, per-thread message queues, timers on the terminal's
// clock, modal loops on the threads that own them, message boxes answered by
// a policy, and the input a person or a test gives (key presses, taps).
//
// Every window belongs to the thread that created it; messages posted to a
// window wait in that thread's queue until its modal loop takes them, so the
// dialog procedures run on their own thread, as on the device.  Other
// threads may change texts, styles and visibility directly (the device
// allows that too); every change happens under one lock.
//
// The screen is drawn into a frame buffer with the terminal's bitmap font:
// the visible dialogs in the order they stack, and over them every message
// box that waits for its answer, centred, with its caption, text and OK
// button.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/device/terminal/clock.h"

namespace platform::device::hardware {
class FrameBuffer;
class ScreenSaver;
}  // namespace platform::device::hardware

namespace platform::device::ui {

using Window = std::uint32_t;
constexpr Window kNoWindow = 0;

enum class ControlKind { kDialog, kStatic, kButton };

// Style bits.
constexpr std::uint32_t kStyleCentre = 1u << 0;   // text centred (statics, buttons)
constexpr std::uint32_t kStyleTopmost = 1u << 1;  // dialogs
constexpr std::uint32_t kStyleTabStop = 1u << 2;
constexpr std::uint32_t kStyleDefaultButton = 1u << 3;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

enum class MessageCode {
  kCommand,  // param: control number
  kTimer,    // param: timer number
  kKeyDown,  // param: virtual-key code; window: the focused control
};

struct Message {
  Window window = kNoWindow;
  MessageCode code = MessageCode::kCommand;
  std::uint32_t param = 0;
};

// A control's replacement procedure for key presses (a subclassed button):
// true when it handled the key.
using KeyHook = std::function<bool(Window control, std::uint32_t key)>;

struct MessageBoxRecord {
  Window owner = kNoWindow;
  std::wstring text;
  std::wstring caption;
  bool topmost = false;
};

constexpr int kIdOk = 1;

// A message box delay that never ends: nobody answers the box, which stays
// on the screen (and the clock runs with the wall clock) until the program
// is ended.
constexpr terminal::Milliseconds kNobodyAnswers = terminal::Milliseconds::max();

// A window of another program, as the closing of applications finds it.
struct ForeignWindow {
  Window handle = kNoWindow;
  std::wstring title;
  bool visible = true;
  bool hung = false;              // its title cannot be read
  bool closes_on_request = true;  // it goes away when asked to close
};

class WindowSystem {
 public:
  WindowSystem(terminal::Clock& clock, int screen_width, int screen_height);
  ~WindowSystem();
  WindowSystem(const WindowSystem&) = delete;
  WindowSystem& operator=(const WindowSystem&) = delete;

  terminal::Clock& clock() { return clock_; }
  int screen_width() const { return screen_width_; }
  int screen_height() const { return screen_height_; }

  // Windows of this program.  A dialog belongs to the calling thread.
  Window CreateDialog(Window owner, std::wstring_view class_name = {});
  Window AddControl(Window dialog, int id, ControlKind kind, std::wstring_view text,
                    std::uint32_t style);
  void DestroyWindow(Window window);
  bool Exists(Window window) const;
  Window Control(Window dialog, int id) const;
  Window FindWindowByClass(std::wstring_view class_name) const;

  void SetText(Window window, std::wstring_view text);
  std::wstring Text(Window window) const;
  std::wstring ControlText(Window dialog, int id) const;
  void SetStyle(Window window, std::uint32_t style);
  std::uint32_t Style(Window window) const;
  void Move(Window window, Rect rect);
  Rect Position(Window window) const;
  void Show(Window window, bool visible);
  bool IsVisible(Window window) const;
  void Enable(Window window, bool enabled);
  bool IsEnabled(Window window) const;
  void SetFontHeight(Window window, int height);
  int FontHeight(Window window) const;
  void SetFocus(Window window);
  Window Focus() const;
  void SetKeyHook(Window control, KeyHook hook);
  // Brings a dialog in front of the others.
  void BringToFront(Window dialog);
  Window Frontmost() const;

  // Messages and timers.  A timer posts kTimer to its window every interval.
  void Post(Window window, MessageCode code, std::uint32_t param);
  void SetTimer(Window window, std::uint32_t id, terminal::Milliseconds interval);
  void KillTimer(Window window, std::uint32_t id);

  // Runs the calling thread's messages for `dialog` through `procedure` until
  // EndDialog; returns the dialog's result and destroys it.
  using DialogProcedure = std::function<void(const Message&)>;
  int RunModal(Window dialog, const DialogProcedure& procedure);
  void EndDialog(Window dialog, int result);

  // Message boxes do not block: the policy answers them (kIdOk by default)
  // and each is kept for whoever looks at the terminal.  A box is on the
  // screen from the moment it is shown until it is answered; the picture of
  // the screen with it is saved before the answer comes.
  using MessageBoxPolicy = std::function<int(const MessageBoxRecord&)>;
  void SetMessageBoxPolicy(MessageBoxPolicy policy);
  // A box with a delay holds its caller that long on the clock before the
  // policy answers it, as a person takes time to read and acknowledge it;
  // its answer is then told to the event sink with the clock's time.
  // kNobodyAnswers holds it for good.
  using MessageBoxDelay = std::function<terminal::Milliseconds(const MessageBoxRecord&)>;
  void SetMessageBoxDelay(MessageBoxDelay delay);
  int MessageBox(const MessageBoxRecord& box);
  std::vector<MessageBoxRecord> MessageBoxes() const;

  // Input as a person gives it.  A key goes to the focused control's hook;
  // a tap reaches a button only while it is shown and enabled.
  void PressKey(std::uint32_t key);
  bool Tap(Window dialog, int id);

  // Other programs' windows.
  Window AddForeignWindow(ForeignWindow window);
  std::vector<ForeignWindow> ForeignWindows() const;
  // The title, or nothing when the window hangs (a hung window never
  // answers; the caller gives up after `limit` on the clock).
  std::optional<std::wstring> ReadTitle(Window window, terminal::Milliseconds limit);
  // Asks a window to close; it goes away when it agrees to.
  void RequestClose(Window window);

  // Anything a person would notice (message boxes, screens brought to the
  // front) is also told to this sink, e.g. the terminal's event log.
  void SetEventSink(std::function<void(const std::string&)> sink);

  // Draws a dialog (by default the frontmost visible one) into the panel,
  // or a white screen.
  void Render(hardware::FrameBuffer& frame_buffer, Window dialog = kNoWindow) const;
  bool SavePng(const std::filesystem::path& png, Window dialog = kNoWindow) const;
  // Every change a person could see on the panel (texts, styles, places,
  // visibility, focus, windows made or gone) is told to `saver`, whoever
  // makes it; nullptr for none.
  void SetScreenSaver(hardware::ScreenSaver* saver) { saver_ = saver; }

 private:
  struct Record {
    Window handle = kNoWindow;
    Window parent = kNoWindow;  // the dialog of a control
    Window owner = kNoWindow;   // the owner of a dialog
    int id = 0;
    ControlKind kind = ControlKind::kDialog;
    std::wstring class_name;
    std::wstring text;
    std::uint32_t style = 0;
    Rect rect;
    bool visible = true;
    bool enabled = true;
    int font_height = 0;
    std::thread::id thread;
    KeyHook key_hook;
    bool ended = false;
    int result = 0;
    std::uint64_t z_order = 0;
  };
  struct Timer {
    Window window = kNoWindow;
    std::uint32_t id = 0;
    terminal::Milliseconds interval{};
    terminal::Milliseconds due{};
  };
  struct Queue {
    explicit Queue(terminal::Clock& clock) : arrived(clock, false) {}
    std::deque<Message> messages;
    terminal::ClockEvent arrived;
  };

  Record* Find(Window window);
  const Record* Find(Window window) const;
  // Runs `change` on a window's record under the lock (nothing when the
  // window is gone); Read gives one of its fields, or `fallback`.
  template <typename Edit>
  void Change(Window window, Edit&& change);
  template <typename Value, typename Get>
  Value Read(Window window, Value fallback, Get&& get) const;
  Queue& QueueOf(std::thread::id thread);  // under mutex_
  void PostLocked(Window window, MessageCode code, std::uint32_t param);
  void Notify(const std::string& event) const;
  // Tells the saver of a change (the Locked form under mutex_).
  void ScreenChanged() const;
  void ScreenChangedLocked() const;
  // True when the panel shows anything of the program besides `except`'s
  // controls (under mutex_).
  bool ShowsSomethingLocked(Window except) const;
  // Saves the screen before `last` (the last thing the panel shows) goes.
  void KeepLastScreen(bool last) const;

  terminal::Clock& clock_;
  int screen_width_;
  int screen_height_;
  mutable std::mutex mutex_;
  std::map<Window, Record> windows_;
  std::map<std::thread::id, std::unique_ptr<Queue>> queues_;
  std::vector<Timer> timers_;
  std::vector<ForeignWindow> foreign_;
  std::vector<MessageBoxRecord> boxes_;
  // The boxes on the screen now, in the order they were shown.
  std::map<std::uint64_t, MessageBoxRecord> open_boxes_;
  std::uint64_t next_box_ = 1;
  MessageBoxPolicy policy_;
  MessageBoxDelay box_delay_;
  std::function<void(const std::string&)> sink_;
  Window next_handle_ = 0x10;
  Window focus_ = kNoWindow;
  std::uint64_t next_z_ = 1;
  std::atomic<hardware::ScreenSaver*> saver_{nullptr};
};

}  // namespace platform::device::ui
