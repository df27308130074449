/*
 * Models the terminal's window system. Dialogs and their controls are records in one map guarded
 * by one mutex, and each creating thread gets a message queue with a clock event. RunModal serves
 * that queue on the dialog's thread: it turns due timers into messages, passes keys to control
 * hooks first and otherwise hands each message to the procedure. Message boxes are kept, drawn
 * while open and answered by a policy, after an optional delay on the clock. Render draws dialogs,
 * controls and open boxes with the bitmap font, and changes reach the optional screen saver only
 * while the program still shows something.
 */
#include "platform/device/ui/window_system.h"

#include <algorithm>
#include <utility>

#include "platform/device/hardware/frame_buffer.h"
#include "platform/device/hardware/screen_saver.h"
#include "platform/device/terminal/text.h"
#include "platform/device/ui/bitmap_font.h"

namespace platform::device::ui {

namespace {

// How long a modal loop sleeps when no timer of its thread is due; any
// posted message wakes it at once.
constexpr terminal::Milliseconds kIdleWait{60 * 60 * 1000};

// Ink for text and frames on white, with grey used only for disabled buttons.
constexpr hardware::Rgb kWhite{255, 255, 255};
constexpr hardware::Rgb kBlack{0, 0, 0};
constexpr hardware::Rgb kGrey{128, 128, 128};

}  // namespace

// The screen size becomes every new dialog's rectangle and the size of SavePng's picture.
WindowSystem::WindowSystem(terminal::Clock& clock, int screen_width, int screen_height)
    : clock_(clock), screen_width_(screen_width), screen_height_(screen_height) {}

WindowSystem::~WindowSystem() = default;

// Callers must hold mutex_. The pointer is null for a handle that is unknown or already erased.
WindowSystem::Record* WindowSystem::Find(Window window) {
  auto found = windows_.find(window);
  return found == windows_.end() ? nullptr : &found->second;
}

const WindowSystem::Record* WindowSystem::Find(Window window) const {
  auto found = windows_.find(window);
  return found == windows_.end() ? nullptr : &found->second;
}

// Does nothing for an unknown window. ScreenChanged runs after the lock is released because it
// takes the non-recursive mutex itself.
template <typename Edit>
void WindowSystem::Change(Window window, Edit&& change) {
  {
    std::lock_guard lock(mutex_);
    Record* record = Find(window);
    if (record == nullptr) {
      return;
    }
    change(*record);
  }
  ScreenChanged();
}

// The fallback is returned for an unknown window, for example false for IsVisible.
template <typename Value, typename Get>
Value WindowSystem::Read(Window window, Value fallback, Get&& get) const {
  std::lock_guard lock(mutex_);
  const Record* record = Find(window);
  return record != nullptr ? get(*record) : fallback;
}

// Each Queue sits behind a unique_ptr, so its address stays fixed while the map grows. RunModal
// relies on this when it waits on a queue's event outside the lock.
WindowSystem::Queue& WindowSystem::QueueOf(std::thread::id thread) {
  auto& queue = queues_[thread];
  if (!queue) {
    queue = std::make_unique<Queue>(clock_);
  }
  return *queue;
}

// A panel on which nothing of the program shows any more (its windows gone,
// or left blank) is no screen of its own: the picture keeps the last screen
// the program showed, as a person remembers it after the program ended.
bool WindowSystem::ShowsSomethingLocked(Window except) const {
  // Any open message box counts as showing. Otherwise the check needs a visible control of a
  // visible top-level dialog; a dialog with no controls shows nothing.
  if (!open_boxes_.empty()) {
    return true;
  }
  for (const auto& [handle, record] : windows_) {
    // Skips the controls of `except`, so the same check tells whether anything would still show
    // once that dialog is gone.
    if (record.parent == kNoWindow || !record.visible || record.parent == except) {
      continue;
    }
    const Record* dialog = Find(record.parent);
    if (dialog != nullptr && dialog->visible && dialog->parent == kNoWindow) {
      return true;
    }
  }
  return false;
}

// Returns without locking when there is no saver; otherwise it takes the mutex.
void WindowSystem::ScreenChanged() const {
  if (saver_.load() == nullptr) {
    return;
  }
  std::lock_guard lock(mutex_);
  ScreenChangedLocked();
}

void WindowSystem::ScreenChangedLocked() const {
  hardware::ScreenSaver* saver = saver_.load();
  // A panel left blank is never reported, so the picture keeps the program's last real screen.
  if (saver != nullptr && ShowsSomethingLocked(kNoWindow)) {
    saver->Changed();
  }
}

// Called with `last` worked out before the windows are erased. It flushes the pending picture
// while the final content still exists.
void WindowSystem::KeepLastScreen(bool last) const {
  if (hardware::ScreenSaver* saver = saver_.load(); last && saver != nullptr) {
    saver->Flush();
  }
}

void WindowSystem::Notify(const std::string& event) const {
  if (sink_) {
    sink_(event);
  }
}

// The dialog starts full-screen and above every dialog made so far, and it belongs to the creating
// thread. Its queue is made now, so messages posted before RunModal starts are kept. Handles come
// from one counter shared with controls and foreign windows.
Window WindowSystem::CreateDialog(Window owner, std::wstring_view class_name) {
  std::lock_guard lock(mutex_);
  Record record;
  record.handle = next_handle_++;
  record.owner = owner;
  record.kind = ControlKind::kDialog;
  record.class_name = class_name;
  record.thread = std::this_thread::get_id();
  record.rect = {0, 0, screen_width_, screen_height_};
  record.z_order = next_z_++;
  QueueOf(record.thread);
  windows_[record.handle] = record;
  ScreenChangedLocked();
  return record.handle;
}

// Returns kNoWindow for an unknown parent. The control takes its parent's thread, so its messages
// go to that dialog's loop.
Window WindowSystem::AddControl(Window dialog, int id, ControlKind kind, std::wstring_view text,
                                std::uint32_t style) {
  std::lock_guard lock(mutex_);
  const Record* parent = Find(dialog);
  if (parent == nullptr) {
    return kNoWindow;
  }
  Record record;
  record.handle = next_handle_++;
  record.parent = dialog;
  record.id = id;
  record.kind = kind;
  record.text = text;
  record.style = style;
  record.thread = parent->thread;
  windows_[record.handle] = record;
  ScreenChangedLocked();
  return record.handle;
}

// `last` is true when something shows now but nothing would without this window's controls. In
// that case the picture is flushed before anything is erased.
void WindowSystem::DestroyWindow(Window window) {
  bool last = false;
  {
    std::lock_guard lock(mutex_);
    last = ShowsSomethingLocked(kNoWindow) && !ShowsSomethingLocked(window);
  }
  KeepLastScreen(last);
  {
    std::lock_guard lock(mutex_);
    // Erases the window and the records whose parent it is, along with timers set on the window
    // itself. Focus is cleared if the focused window went with them.
    std::erase_if(windows_, [&](const auto& entry) {
      return entry.first == window || entry.second.parent == window;
    });
    std::erase_if(timers_, [&](const Timer& timer) { return timer.window == window; });
    if (focus_ != kNoWindow && Find(focus_) == nullptr) {
      focus_ = kNoWindow;
    }
  }
  ScreenChanged();
}

bool WindowSystem::Exists(Window window) const {
  std::lock_guard lock(mutex_);
  return Find(window) != nullptr;
}

// Returns the first control with that id found in the map, or kNoWindow when there is none.
Window WindowSystem::Control(Window dialog, int id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [handle, record] : windows_) {
    if (record.parent == dialog && record.id == id) {
      return handle;
    }
  }
  return kNoWindow;
}

// Matches only dialogs, and an empty class name never matches anything.
Window WindowSystem::FindWindowByClass(std::wstring_view class_name) const {
  std::lock_guard lock(mutex_);
  for (const auto& [handle, record] : windows_) {
    if (record.kind == ControlKind::kDialog && !class_name.empty() &&
        record.class_name == class_name) {
      return handle;
    }
  }
  return kNoWindow;
}

void WindowSystem::SetText(Window window, std::wstring_view text) {
  Change(window, [&](Record& record) { record.text = text; });
}

std::wstring WindowSystem::Text(Window window) const {
  return Read<std::wstring>(window, std::wstring(),
                            [](const Record& record) { return record.text; });
}

std::wstring WindowSystem::ControlText(Window dialog, int id) const {
  return Text(Control(dialog, id));
}

void WindowSystem::SetStyle(Window window, std::uint32_t style) {
  Change(window, [&](Record& record) { record.style = style; });
}

std::uint32_t WindowSystem::Style(Window window) const {
  return Read<std::uint32_t>(window, 0u, [](const Record& record) { return record.style; });
}

void WindowSystem::Move(Window window, Rect rect) {
  Change(window, [&](Record& record) { record.rect = rect; });
}

Rect WindowSystem::Position(Window window) const {
  return Read<Rect>(window, Rect{}, [](const Record& record) { return record.rect; });
}

void WindowSystem::Show(Window window, bool visible) {
  Change(window, [&](Record& record) { record.visible = visible; });
}

bool WindowSystem::IsVisible(Window window) const {
  return Read<bool>(window, false, [](const Record& record) { return record.visible; });
}

void WindowSystem::Enable(Window window, bool enabled) {
  Change(window, [&](Record& record) { record.enabled = enabled; });
}

bool WindowSystem::IsEnabled(Window window) const {
  return Read<bool>(window, false, [](const Record& record) { return record.enabled; });
}

void WindowSystem::SetFontHeight(Window window, int height) {
  Change(window, [&](Record& record) { record.font_height = height; });
}

int WindowSystem::FontHeight(Window window) const {
  return Read<int>(window, 0, [](const Record& record) { return record.font_height; });
}

// Nothing changes and nothing is redrawn for an unknown window or for the window that already has
// focus. A change is redrawn because the focused button gets a thicker frame.
void WindowSystem::SetFocus(Window window) {
  {
    std::lock_guard lock(mutex_);
    if (Find(window) == nullptr || focus_ == window) {
      return;
    }
    focus_ = window;
  }
  ScreenChanged();
}

Window WindowSystem::Focus() const {
  std::lock_guard lock(mutex_);
  return focus_;
}

// For an unknown control the id stays 0 and the event is still reported.
void WindowSystem::SetKeyHook(Window control, KeyHook hook) {
  int id = 0;
  Change(control, [&](Record& record) {
    record.key_hook = std::move(hook);
    id = record.id;
  });
  Notify("key hook on control " + std::to_string(id));
}

// Also makes the dialog visible. Its new z-order is higher than any given so far.
void WindowSystem::BringToFront(Window dialog) {
  {
    std::lock_guard lock(mutex_);
    Record* record = Find(dialog);
    if (record == nullptr) {
      return;
    }
    record->z_order = next_z_++;
    record->visible = true;
  }
  ScreenChanged();
  Notify("foreground " + terminal::ToUtf8(Text(dialog)));
}

// Topmost style beats z-order. For example, a plain dialog at z 2 loses to a topmost one at z 1,
// and among equals the higher z-order wins.
Window WindowSystem::Frontmost() const {
  std::lock_guard lock(mutex_);
  Window best = kNoWindow;
  std::uint64_t best_z = 0;
  bool best_topmost = false;
  for (const auto& [handle, record] : windows_) {
    if (record.kind != ControlKind::kDialog || !record.visible) {
      continue;
    }
    bool topmost = (record.style & kStyleTopmost) != 0;
    if ((topmost && !best_topmost) || (topmost == best_topmost && record.z_order > best_z)) {
      best = handle;
      best_z = record.z_order;
      best_topmost = topmost;
    }
  }
  return best;
}

// A message for an unknown window is dropped. Otherwise it goes to the queue of the window's
// thread, so a post from any thread is handled in that thread's RunModal, and setting the event
// wakes that loop.
void WindowSystem::PostLocked(Window window, MessageCode code, std::uint32_t param) {
  const Record* record = Find(window);
  if (record == nullptr) {
    return;
  }
  Queue& queue = QueueOf(record->thread);
  queue.messages.push_back({window, code, param});
  queue.arrived.Set();
}

void WindowSystem::Post(Window window, MessageCode code, std::uint32_t param) {
  std::lock_guard lock(mutex_);
  PostLocked(window, code, param);
}

// Replaces any timer with the same window and id. The first tick falls one interval from now.
void WindowSystem::SetTimer(Window window, std::uint32_t id, terminal::Milliseconds interval) {
  {
    std::lock_guard lock(mutex_);
    const Record* record = Find(window);
    if (record == nullptr) {
      return;
    }
    std::erase_if(timers_, [&](const Timer& t) { return t.window == window && t.id == id; });
    timers_.push_back({window, id, interval, clock_.Now() + interval});
    QueueOf(record->thread).arrived.Set();  // the loop must learn the new deadline
  }
  Notify("timer " + std::to_string(id) + " every " + std::to_string(interval.count()) + " ms");
}

void WindowSystem::KillTimer(Window window, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(timers_, [&](const Timer& t) { return t.window == window && t.id == id; });
}

// Returns -1 when the dialog does not exist. Every message in this thread's queue goes to this
// procedure, whichever window it was posted to.
int WindowSystem::RunModal(Window dialog, const DialogProcedure& procedure) {
  const auto thread = std::this_thread::get_id();
  for (;;) {
    std::optional<Message> message;
    terminal::ClockEvent* arrived = nullptr;
    terminal::Milliseconds wait = kIdleWait;
    std::optional<int> ended;
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      Record* record = Find(dialog);
      if (record == nullptr) {
        return -1;
      }
      // EndDialog only marks the record; the loop of the dialog's thread does the removal here.
      if (record->ended) {
        ended = record->result;
        last = ShowsSomethingLocked(kNoWindow) && !ShowsSomethingLocked(dialog);
      }
    }
    if (ended) {
      KeepLastScreen(last);
      {
        std::lock_guard lock(mutex_);
        // Removes the same records as DestroyWindow, then returns the result given to EndDialog.
        std::erase_if(windows_, [&](const auto& entry) {
          return entry.first == dialog || entry.second.parent == dialog;
        });
        std::erase_if(timers_, [&](const Timer& t) { return t.window == dialog; });
        if (focus_ != kNoWindow && Find(focus_) == nullptr) {
          focus_ = kNoWindow;
        }
      }
      ScreenChanged();
      return *ended;
    }
    {
      std::lock_guard lock(mutex_);
      Queue& queue = QueueOf(thread);
      // Timers that are due become messages, in the order they fell due.
      auto now = clock_.Now();
      // Rescheduled from now rather than from the old due time, so missed ticks are not replayed.
      // With a 1000 ms interval due at 1000 and now at 3500, there is one message and the next
      // tick is due at 4500.
      for (auto& timer : timers_) {
        const Record* owner = Find(timer.window);
        if (owner != nullptr && owner->thread == thread && timer.due <= now) {
          queue.messages.push_back({timer.window, MessageCode::kTimer, timer.id});
          timer.due = now + timer.interval;
        }
      }
      if (!queue.messages.empty()) {
        message = queue.messages.front();
        queue.messages.pop_front();
      } else {
        // Sleeps until this thread's nearest timer, or for an hour when it has none. A post, an
        // EndDialog or a new timer sets the event and ends the wait early.
        for (const auto& timer : timers_) {
          const Record* owner = Find(timer.window);
          if (owner != nullptr && owner->thread == thread) {
            wait = std::min(wait, timer.due - now);
          }
        }
        arrived = &queue.arrived;
      }
    }
    if (!message) {
      // Clamped to 0 so that a timer already due produces no negative wait.
      arrived->WaitFor(std::max(wait, terminal::Milliseconds(0)));
      continue;
    }
    // The hook is copied under the lock and called outside it, so it may Post or EndDialog without
    // deadlocking.
    KeyHook hook;
    {
      std::lock_guard lock(mutex_);
      if (message->code == MessageCode::kKeyDown) {
        if (const Record* target = Find(message->window)) {
          hook = target->key_hook;
        }
      }
    }
    // A hook returning true consumes the key before the procedure sees it.
    if (hook && hook(message->window, message->param)) {
      continue;
    }
    procedure(*message);
  }
}

// Only marks the dialog and wakes its thread's loop. Without a running RunModal the dialog stays.
void WindowSystem::EndDialog(Window dialog, int result) {
  std::lock_guard lock(mutex_);
  Record* record = Find(dialog);
  if (record == nullptr) {
    return;
  }
  record->ended = true;
  record->result = result;
  QueueOf(record->thread).arrived.Set();
}

void WindowSystem::SetMessageBoxPolicy(MessageBoxPolicy policy) {
  std::lock_guard lock(mutex_);
  policy_ = std::move(policy);
}

void WindowSystem::SetMessageBoxDelay(MessageBoxDelay delay) {
  std::lock_guard lock(mutex_);
  box_delay_ = std::move(delay);
}

// Copies the policy and delay under the lock and calls them without it, so a policy may render.
// Box ids only increase, so open boxes are drawn in the order they were shown.
int WindowSystem::MessageBox(const MessageBoxRecord& box) {
  MessageBoxPolicy policy;
  MessageBoxDelay delay;
  std::uint64_t shown = 0;
  {
    std::lock_guard lock(mutex_);
    boxes_.push_back(box);
    shown = next_box_++;
    open_boxes_.emplace(shown, box);
    policy = policy_;
    delay = box_delay_;
  }
  // The box stands until it is answered, however soon that is: the picture
  // of the screen shows it before the answer takes it away, and before the
  // event log tells of it.
  ScreenChanged();
  if (hardware::ScreenSaver* saver = saver_.load()) {
    saver->Flush();
  }
  Notify("messagebox \"" + terminal::ToUtf8(box.caption) + "\" \"" + terminal::ToUtf8(box.text) +
         "\"");
  // Its destructor closes the box on every way out of this function, including an exception thrown
  // by the policy.
  struct Answered {
    WindowSystem& windows;
    std::uint64_t shown;
    ~Answered() {
      {
        std::lock_guard lock(windows.mutex_);
        windows.open_boxes_.erase(shown);
      }
      windows.ScreenChanged();
    }
  } answered{*this, shown};
  // With no delay function there is no wait and no "answered" event, and kIdOk is the answer when
  // no policy is set.
  if (!delay) {
    return policy ? policy(box) : kIdOk;
  }
  const terminal::Milliseconds wait = delay(box);
  // For kNobodyAnswers the caller sleeps on the clock forever, and this call never returns.
  if (wait == kNobodyAnswers) {
    terminal::PersonAwaited person(clock_);
    for (;;) {
      clock_.SleepFor(terminal::Milliseconds(60 * 60 * 1000));
    }
  }
  clock_.SleepFor(wait);
  const int answer = policy ? policy(box) : kIdOk;
  // Reports the answer with the clock time after the wait, for example "messagebox answered 2
  // \"Update Error\" at 4200 ms".
  Notify("messagebox answered " + std::to_string(answer) + " \"" + terminal::ToUtf8(box.caption) +
         "\" at " + std::to_string(clock_.Now().count()) + " ms");
  return answer;
}

std::vector<MessageBoxRecord> WindowSystem::MessageBoxes() const {
  std::lock_guard lock(mutex_);
  return boxes_;
}

// A key pressed with nothing focused is dropped.
void WindowSystem::PressKey(std::uint32_t key) {
  std::lock_guard lock(mutex_);
  if (focus_ != kNoWindow) {
    PostLocked(focus_, MessageCode::kKeyDown, key);
  }
}

// The first control with the id decides. A static, hidden or disabled control refuses the tap, and
// an accepted tap posts kCommand with the id to the dialog.
bool WindowSystem::Tap(Window dialog, int id) {
  std::lock_guard lock(mutex_);
  for (const auto& [handle, record] : windows_) {
    if (record.parent == dialog && record.id == id) {
      if (record.kind != ControlKind::kButton || !record.visible || !record.enabled) {
        return false;
      }
      PostLocked(dialog, MessageCode::kCommand, static_cast<std::uint32_t>(id));
      return true;
    }
  }
  return false;
}

// Kept apart from windows_, so a foreign window is never drawn, found by Exists or given focus,
// though its handle is still unique.
Window WindowSystem::AddForeignWindow(ForeignWindow window) {
  std::lock_guard lock(mutex_);
  window.handle = next_handle_++;
  foreign_.push_back(window);
  return window.handle;
}

std::vector<ForeignWindow> WindowSystem::ForeignWindows() const {
  std::lock_guard lock(mutex_);
  return foreign_;
}

// A handle that is not found counts as hung, because `hung` starts true.
std::optional<std::wstring> WindowSystem::ReadTitle(Window window, terminal::Milliseconds limit) {
  bool hung = true;
  std::wstring title;
  {
    std::lock_guard lock(mutex_);
    for (const auto& foreign : foreign_) {
      if (foreign.handle == window) {
        hung = foreign.hung;
        title = foreign.title;
      }
    }
  }
  if (hung) {
    // A hung window costs its caller the whole limit on the clock, then yields no title.
    clock_.SleepFor(limit);
    return std::nullopt;
  }
  return title;
}

void WindowSystem::RequestClose(Window window) {
  std::string closed;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(foreign_.begin(), foreign_.end(),
                              [&](const ForeignWindow& w) { return w.handle == window; });
    // Nothing happens and nothing is reported for an unknown window or for one that does not close
    // on request.
    if (found == foreign_.end() || !found->closes_on_request) {
      return;
    }
    closed = terminal::ToUtf8(found->title);
    foreign_.erase(found);
  }
  Notify("closed \"" + closed + "\"");
}

void WindowSystem::SetEventSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

namespace {

// Turns x, y, width, height into the frame buffer's row-first order.
void FillRect(hardware::FrameBuffer& fb, int x, int y, int w, int h, hardware::Rgb colour) {
  fb.FillRect(y, x, h, w, colour);
}

// Draws four strips inside the rectangle, so the frame's thickness goes inward.
void FrameRect(hardware::FrameBuffer& fb, Rect r, int thickness, hardware::Rgb colour) {
  FillRect(fb, r.x, r.y, r.width, thickness, colour);
  FillRect(fb, r.x, r.y + r.height - thickness, r.width, thickness, colour);
  FillRect(fb, r.x, r.y, thickness, r.height, colour);
  FillRect(fb, r.x + r.width - thickness, r.y, thickness, r.height, colour);
}

// Draws a text clipped to its box, vertically centred, in the largest
// scale up to its font's at which the whole text fits the box's width (as
// the terminal's font at a smaller size would), down to a pixel a dot.
void DrawText(hardware::FrameBuffer& fb, Rect box, std::wstring_view text, int font_height,
              bool centre, hardware::Rgb colour) {
  // A font height of 0 or less is treated as 12, which gives scale 1. Left-aligned text keeps a
  // one-scale indent, which counts against its room.
  int scale = ScaleForHeight(font_height > 0 ? font_height : 12);
  const auto room = [&](int at) { return centre ? box.width : box.width - at; };
  while (scale > 1 && TextWidth(text, scale) > room(scale)) --scale;
  int text_width = TextWidth(text, scale);
  // Thirty characters at font height 25 start at scale 2, which is 360 pixels, too wide for 240,
  // so they drop to scale 1 and 180 pixels. Text still too wide at scale 1 starts at the box's
  // left edge.
  int x = centre ? box.x + (box.width - text_width) / 2 : box.x + scale;
  if (x < box.x) {
    x = box.x;
  }
  int y = box.y + (box.height - kGlyphHeight * scale) / 2;
  for (wchar_t character : text) {
    const auto* rows = GlyphRows(character);
    for (int r = 0; r < kGlyphHeight; ++r) {
      for (int c = 0; c < kGlyphWidth; ++c) {
        // A character the font lacks is drawn as the outline of its 5x7 cell.
        bool set = rows != nullptr
                       ? ((*rows)[static_cast<std::size_t>(r)] >> (kGlyphWidth - 1 - c)) & 1
                       : (r == 0 || r == kGlyphHeight - 1 || c == 0 || c == kGlyphWidth - 1);
        int px = x + c * scale;
        // Glyph columns past the box's right edge are skipped, and drawing stops once the next
        // cell would start outside the box.
        if (set && px + scale <= box.x + box.width) {
          FillRect(fb, px, y + r * scale, scale, scale, colour);
        }
      }
    }
    x += kCellWidth * scale;
    if (x >= box.x + box.width) {
      break;
    }
  }
}

// The text of a message box in lines of at most `columns` characters,
// broken at blanks where it can be.
std::vector<std::wstring> WrapText(std::wstring_view text, std::size_t columns) {
  std::vector<std::wstring> lines;
  std::wstring line;
  std::size_t start = 0;
  // With "ab cd" and 4 columns, "ab" fits on the line. "cd" then has room 4 - 3 = 1, which is too
  // little, so "ab" is pushed and "cd" starts the next line. Empty words from repeated blanks add
  // nothing.
  while (start <= text.size()) {
    std::size_t end = text.find_first_of(L" \n", start);
    if (end == std::wstring_view::npos) end = text.size();
    std::wstring_view word = text.substr(start, end - start);
    while (!word.empty()) {
      const std::size_t room =
          line.empty() ? columns : columns - std::min(columns, line.size() + 1);
      if (word.size() <= room) {
        line += (line.empty() ? L"" : L" ") + std::wstring(word);
        word = {};
      } else if (!line.empty()) {
        lines.push_back(std::exchange(line, L""));
      } else {
        // A word longer than a whole line is cut into pieces of exactly `columns` characters.
        line = word.substr(0, columns);
        word.remove_prefix(columns);
        lines.push_back(std::exchange(line, L""));
      }
    }
    // A newline ends the line even when it is empty, which gives a blank line.
    if (end < text.size() && text[end] == L'\n') lines.push_back(std::exchange(line, L""));
    start = end + 1;
  }
  // Empty text still yields one empty line, so the box keeps a text row.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

// A message box as the terminal draws one: a framed window centred on the
// panel, its caption in a dark bar (the text alone when it has none), its
// text below, and its OK button.
void DrawMessageBox(hardware::FrameBuffer& fb, const MessageBoxRecord& box) {
  const int panel_width = static_cast<int>(fb.width());
  const int panel_height = static_cast<int>(fb.height());
  // Scale 2 on panels 480 or more pixels wide, otherwise scale 1.
  const int scale = ScaleForHeight(panel_width >= 480 ? 24 : 12);
  const int cell_width = kCellWidth * scale;
  const int line_height = kCellHeight * scale + 2;
  const int margin = 4 * scale;
  // On a 240 panel that is (240-8-8)/6 = 37 cells.
  const int widest = std::max(1, (panel_width - 8 - 2 * margin) / cell_width);
  std::vector<std::wstring> lines = WrapText(box.text, static_cast<std::size_t>(widest));
  std::size_t columns = box.caption.size();
  for (const auto& line : lines) columns = std::max(columns, line.size());
  // At least 10 cells wide. "Acknowledge LED Error" has 21 characters and its caption 12, so the
  // box is 21*6+8 = 134 wide. Its height is 13+4+11+4+15+4 = 51, which puts it at {53,134} on
  // 240x320.
  columns = std::clamp<std::size_t>(columns, 10, static_cast<std::size_t>(widest));
  const int caption_height = line_height + 2 * scale;
  const int button_height = line_height + 4 * scale;
  const int button_width = 2 * cell_width + 4 * margin;
  const int width = static_cast<int>(columns) * cell_width + 2 * margin;
  const int text_height = static_cast<int>(lines.size()) * line_height;
  // Capped at the panel height, so a very long text is cut rather than drawn off the panel.
  const int height = std::min(
      panel_height, caption_height + margin + text_height + margin + button_height + margin);
  const Rect frame{(panel_width - width) / 2, std::max(0, (panel_height - height) / 2), width,
                   height};
  FillRect(fb, frame.x, frame.y, frame.width, frame.height, kWhite);
  FrameRect(fb, frame, 1, kBlack);
  int y = frame.y;
  if (!box.caption.empty()) {
    FillRect(fb, frame.x, frame.y, frame.width, caption_height, kBlack);
    DrawText(fb, Rect{frame.x + margin, frame.y, frame.width - 2 * margin, caption_height},
             box.caption, scale * 12, false, kWhite);
  }
  y += caption_height + margin;
  for (const auto& line : lines) {
    DrawText(fb, Rect{frame.x + margin, y, frame.width - 2 * margin, line_height}, line, scale * 12,
             true, kBlack);
    y += line_height;
  }
  // The OK button sits centred at the bottom inside the margin, with a 2-pixel frame.
  const Rect ok{frame.x + (frame.width - button_width) / 2,
                frame.y + frame.height - margin - button_height, button_width, button_height};
  FrameRect(fb, ok, 2, kBlack);
  DrawText(fb, ok, L"OK", scale * 12, true, kBlack);
}

}  // namespace

void WindowSystem::Render(hardware::FrameBuffer& fb, Window dialog) const {
  // The dialogs to draw, back to front: the one asked for, or every visible
  // dialog in the order the screen stacks them.  Each covers its own
  // rectangle only, and its controls show only inside it, so a dialog that
  // keeps its template's size leaves the one below visible around it.
  std::vector<Record> dialogs;
  std::vector<Record> controls;
  std::vector<MessageBoxRecord> boxes;
  Window focus;
  {
    std::lock_guard lock(mutex_);
    // Open message boxes are drawn only for the whole screen, not when rendering a single dialog.
    if (dialog == kNoWindow) {
      for (const auto& [order, box] : open_boxes_) boxes.push_back(box);
    }
    for (const auto& [handle, record] : windows_) {
      if (record.kind == ControlKind::kDialog && record.parent == kNoWindow &&
          (dialog != kNoWindow ? handle == dialog : record.visible)) {
        dialogs.push_back(record);
      } else if (record.parent != kNoWindow) {
        controls.push_back(record);
      }
    }
    focus = focus_;
  }
  // Dialogs without topmost style come first and each group is in ascending z-order, so topmost
  // dialogs are drawn last, over the others.
  std::sort(dialogs.begin(), dialogs.end(), [](const Record& a, const Record& b) {
    const bool a_top = (a.style & kStyleTopmost) != 0;
    const bool b_top = (b.style & kStyleTopmost) != 0;
    return a_top != b_top ? b_top : a.z_order < b.z_order;
  });
  FillRect(fb, 0, 0, static_cast<int>(fb.width()), static_cast<int>(fb.height()), kWhite);
  // Each dialog's controls are drawn on a fresh white full-panel layer, in panel coordinates. Only
  // the dialog's clipped rectangle is copied across, so controls outside their dialog do not show.
  hardware::FrameBuffer layer(fb.width(), fb.height(), hardware::PixelLayout::kRgb565);
  for (const auto& shown : dialogs) {
    FillRect(layer, 0, 0, static_cast<int>(layer.width()), static_cast<int>(layer.height()),
             kWhite);
    for (const auto& control : controls) {
      if (control.parent != shown.handle || !control.visible) {
        continue;
      }
      bool centre = (control.style & kStyleCentre) != 0;
      if (control.kind == ControlKind::kButton) {
        hardware::Rgb ink = control.enabled ? kBlack : kGrey;
        // The focused button gets a 3-pixel frame and other buttons 1 pixel. A disabled button's
        // frame and text are grey.
        FrameRect(layer, control.rect, control.handle == focus ? 3 : 1, ink);
        DrawText(layer, control.rect, control.text, control.font_height, true, ink);
      } else {
        DrawText(layer, control.rect, control.text, control.font_height, centre, kBlack);
      }
    }
    const int x0 = std::max(0, shown.rect.x);
    const int y0 = std::max(0, shown.rect.y);
    const int x1 = std::min(static_cast<int>(fb.width()), shown.rect.x + shown.rect.width);
    const int y1 = std::min(static_cast<int>(fb.height()), shown.rect.y + shown.rect.height);
    if (x0 < x1 && y0 < y1) {
      fb.CopyRect(layer, static_cast<std::uint32_t>(y0), static_cast<std::uint32_t>(x0),
                  static_cast<std::uint32_t>(y1), static_cast<std::uint32_t>(x1));
    }
  }
  // Boxes are drawn over every dialog, the earliest shown first.
  for (const auto& box : boxes) {
    DrawMessageBox(fb, box);
  }
}

// Renders at the size given to the constructor, either the one dialog named or the whole screen.
bool WindowSystem::SavePng(const std::filesystem::path& png, Window dialog) const {
  hardware::FrameBuffer fb(static_cast<std::uint32_t>(screen_width_),
                           static_cast<std::uint32_t>(screen_height_),
                           hardware::PixelLayout::kRgb565);
  Render(fb, dialog);
  return fb.DumpPng(png);
}

}  // namespace platform::device::ui
