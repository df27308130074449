/*
 * Turns a launch line into the fields of a ClientState. ParseCommandLine first expands a leading
 * "@" into a command file's text (ExpandCommandLine, then ComposeCommandFileText), then hands the
 * text to a Scanner, then always calls FinishOptions to fill defaults. The Scanner walks the text
 * from one "-" to the next and acts on each letter the build's OptionActions allows: it sets a
 * switch, reads a number, a text, a list item or a -# group, or calls an action. The first failing
 * option stops the scan and, where `actions.rejected` is set, is copied there for the message.
 */
#include "client/config/options.h"

#include "client/config/text_value.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/text.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;

// A command file holds at most this many bytes; the device reads one byte
// more to tell a full file from an overlong one.
constexpr std::size_t kMaxCommandFileBytes = 999;
// Longest first word of a -# group, in characters; kMaxHashWord limits the second and third.
constexpr std::size_t kMaxHashFirst = 15;
constexpr std::size_t kMaxHashWord = 63;

// Keeps one cursor, pos_, into text_; each value reader moves pos_ past what it consumed, so Run's
// next search for "-" starts after the value and a "-" inside a value is not taken as an option.
class Scanner {
 public:
  Scanner(std::wstring_view text, ClientState& state, const OptionActions& actions)
      : text_(text), state_(state), actions_(actions) {}

  // Text before the first "-" is ignored. Example "-p app -b": the dash at 0 gives 'p', Text reads
  // "app" and leaves pos_ at 7, the dash there gives 'b', and the last search finds none and
  // returns kOk.
  int Run() {
    while (true) {
      std::size_t dash = text_.find(L'-', pos_);
      if (dash == std::wstring_view::npos) {
        return kOk;
      }
      pos_ = dash + 1;
      if (pos_ >= text_.size()) {
        return Rejected(dash);  // "-" as the last character has no letter
      }
      wchar_t letter = terminal::FoldCase(text_[pos_++]);
      if (actions_.letters.letters.find(letter) == std::wstring_view::npos) {
        return Rejected(dash);
      }
      // An inert letter is accepted but reads no value; the scan resumes at the next "-" after the
      // letter.
      int status =
          actions_.letters.inert.find(letter) == std::wstring_view::npos ? Option(letter) : kOk;
      if (status != kOk) {
        // The option's own status is returned, not Rejected's kErrSyntax, so a code from
        // own_hash_group passes through unchanged.
        Rejected(dash);
        return status;
      }
      // Set when an unquoted value ran to the end of the text, so nothing is left to scan.
      if (done_) {
        return kOk;
      }
    }
  }

 private:
  // The option from its "-" to the next blank, shortened when long.
  int Rejected(std::size_t dash) {
    // An option of 75 characters is shown as its first 60 followed by "...".
    constexpr std::size_t kShown = 60;
    if (actions_.rejected != nullptr) {
      std::wstring_view option = text_.substr(dash);
      option = option.substr(0, option.find(L' '));
      *actions_.rejected = L"option \"" + std::wstring(option.substr(0, kShown)) +
                           (option.size() > kShown ? L"...\"" : L"\"");
    }
    return kErrSyntax;
  }

  // An option that only sets one of the state's switches.
  struct Switch {
    wchar_t letter;
    bool ClientState::*field;
    bool value;
  };
  // Searched before the switch below, so a letter listed here never reaches it; 'c', 'l' and '3'
  // turn their field off, the rest turn it on.
  static constexpr Switch kSwitches[] = {
      {L'a', &ClientState::removeOtherPackages, true},
      {L'c', &ClientState::closeApplications, false},
      {L'g', &ClientState::showStartMessage, true},
      {L'j', &ClientState::tableAnywhere, true},
      {L'l', &ClientState::networkMode, false},
      {L'5', &ClientState::rebootOnArchiveFailure, true},
      {L'2', &ClientState::allowUpdateOnBattery, true},
      {L'4', &ClientState::skipLoaderSettings, true},
      {L'o', &ClientState::clearPersistentStorage, true},
      {L'w', &ClientState::deleteOwnDescriptor, true},
      {L'1', &ClientState::noAbort, true},
      {L'3', &ClientState::resumeTransfers, false},
      {L'6', &ClientState::keepApplicationFolder, true},
      {L'n', &ClientState::radioOffWhileFlashing, true},
  };

  int Option(wchar_t letter) {
    for (const auto& option : kSwitches) {
      if (option.letter == letter) {
        state_.*option.field = option.value;
        return kOk;
      }
    }
    switch (letter) {
      case L'b':
        state_.checkBattery = false;
        return kOk;
      case L'v':
        state_.coldBootOption = true;
        return kOk;
      case L'm':
        return kOk;  // accepted for older launch lines; no effect
      case L'7':
        // Only -7 and -8 take a number in quotes; the other numeric options read an unquoted
        // value.
        return NumberMaybeQuoted(&state_.transferBlockSize);
      case L'8':
        return NumberMaybeQuoted(&state_.transferPauseMs);
      case L'u':
        if (actions_.set_skip_copy_merge) {
          actions_.set_skip_copy_merge();
        }
        return kOk;
      case L'd':
        return Text(kMaxFolder, &state_.downloadDir);
      case L'p':
        return Text(kMaxPackageName, &state_.packageName);
      case L'q':
        return Text(kMaxFolder, &state_.garDir);
      case L'r':
        return Text(kMaxFolder, &state_.responseFile);
      case L'f':
        // entryCount becomes at least 1 only when the name was accepted.
        return FirstEntry(Text(kMaxEntryName, &state_.entries[0].name));
      case L'k':
        // Items past the list's limit are still read, and still checked against `limit`, but then
        // dropped, and the option still returns kOk.
        return ListItem(kMaxKeepName, &state_.keepList, kMaxKeepList);
      case L'9':
        return ListItem(kMaxPath, &state_.deleteList, kMaxDeleteList);
      case L'e':
        state_.keepAwakeSeconds = Number();
        return kOk;
      case L'y':
        state_.retryCount = Number();
        return kOk;
      case L'z':
        state_.retryDelaySeconds = Number();
        return kOk;
      case L's':
        // -s and -t mark the first entry as present even without -f.
        state_.entries[0].size = Number();
        return FirstEntry(kOk);
      case L't':
        state_.entries[0].type = Number();
        return FirstEntry(kOk);
      case L'#':
        return HashGroup();
      default:
        return kErrSyntax;
    }
  }

  // An option that sets a field of the first entry: after a value that was
  // read (`status` kOk), the list holds at least that entry.
  int FirstEntry(int status) {
    if (status == kOk) {
      state_.entryCount = std::max<std::size_t>(state_.entryCount, 1);
    }
    return status;
  }

  // A text of at most `limit` characters added to a list that keeps its
  // first `most` items.
  int ListItem(std::size_t limit, std::vector<std::wstring>* list, std::size_t most) {
    std::wstring item;
    if (int status = Text(limit, &item); status != kOk) {
      return status;
    }
    if (list->size() < most) {
      list->push_back(std::move(item));
    }
    return kOk;
  }

  // A value that runs to the next blank (replaced by the end of the value)
  // or to the end of the text, which then ends the scan.
  std::wstring_view Unquoted() {
    // Example: in "-p app -b" with pos_ at 3, the blank at 6 gives "app" and pos_ 7; the blank
    // itself is consumed.
    std::size_t blank = text_.find(L' ', pos_);
    std::wstring_view value;
    if (blank == std::wstring_view::npos) {
      value = text_.substr(pos_);
      pos_ = text_.size();
      done_ = true;
    } else {
      value = text_.substr(pos_, blank - pos_);
      pos_ = blank + 1;
    }
    return value;
  }

  int Text(std::size_t limit, std::wstring* out) {
    std::wstring_view value;
    // A quoted value may hold blanks and "-"; pos_ stops right after the closing quote, so no
    // blank is consumed, and "" gives an empty value.
    if (pos_ < text_.size() && text_[pos_] == L'"') {
      std::size_t close = text_.find(L'"', pos_ + 1);
      if (close == std::wstring_view::npos) {
        return kErrSyntax;
      }
      value = text_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
    } else {
      value = Unquoted();
    }
    // `limit` counts the characters between the quotes; a value with a line break is refused.
    if (value.size() > limit || HasLineBreak(value)) {
      return kErrSyntax;
    }
    out->assign(value);
    return kOk;
  }

  std::int32_t Number() { return ParseDecimal(Unquoted()); }

  // A number attached to its letter or in double quotes.
  int NumberMaybeQuoted(std::int32_t* out) {
    if (pos_ < text_.size() && text_[pos_] == L'"') {
      std::size_t close = text_.find(L'"', pos_ + 1);
      if (close == std::wstring_view::npos) {
        return kErrSyntax;
      }
      *out = ParseDecimal(text_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      return kOk;
    }
    *out = Number();
    return kOk;
  }

  // -#"first second third": first 0 clears attributes before deleting, 1
  // asks for a warm boot at the end; the two words belong to other builds.
  int HashGroup() {
    // The group must be quoted and closed; it splits on blanks into at most three words, and
    // further words are ignored. Example -#"2 30" gives "2" and "30" and an empty third word.
    if (pos_ >= text_.size() || text_[pos_] != L'"') {
      return kErrSyntax;
    }
    std::size_t close = text_.find(L'"', pos_ + 1);
    if (close == std::wstring_view::npos) {
      return kErrSyntax;
    }
    std::wstring_view group = text_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    std::wstring_view words[3];
    std::size_t count = 0;
    std::size_t i = 0;
    while (count < 3) {
      while (i < group.size() && group[i] == L' ') {
        ++i;
      }
      if (i >= group.size()) {
        break;
      }
      std::size_t end = group.find(L' ', i);
      if (end == std::wstring_view::npos) {
        end = group.size();
      }
      words[count++] = group.substr(i, end - i);
      i = end;
    }
    if (count == 0 || words[0].size() > kMaxHashFirst || words[1].size() > kMaxHashWord ||
        words[2].size() > kMaxHashWord) {
      return kErrSyntax;
    }
    // In a loader-handoff build only 0, 2 (poll every second-word seconds) and 99 (no reboot at
    // the end) are known; every other number is a syntax error and own_hash_group is not asked.
    if (actions_.hash_group == targets::HashGroupMeaning::kLoaderHandoff) {
      switch (ParseDecimal(words[0])) {
        case 0:
          state_.clearAttributes = true;
          return kOk;
        case 2:
          state_.pollBattery = true;
          state_.batteryPollSeconds = ParseDecimal(words[1]);
          return kOk;
        case 99:
          state_.rebootAtEnd = false;
          return kOk;
        default:
          return kErrSyntax;
      }
    }
    // Elsewhere 1 needs the profile's hash_warm_boot, and any other number goes to own_hash_group,
    // whose result is returned as it is.
    switch (ParseDecimal(words[0])) {
      case 0:
        state_.clearAttributes = true;
        return kOk;
      case 1:
        if (!actions_.letters.hash_warm_boot) {
          return kErrSyntax;
        }
        state_.warmBootAtEnd = true;
        return kOk;
      default:
        return actions_.own_hash_group
                   ? actions_.own_hash_group(ParseDecimal(words[0]), words[1], words[2])
                   : kErrSyntax;
    }
  }

  std::wstring_view text_;
  ClientState& state_;
  const OptionActions& actions_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

// The size is checked before the cut at the first NUL, so a 1000-byte file fails even when the NUL
// comes early. Bytes after a NUL are dropped, the trailing text joins after one blank, and the
// joined text must fit kMaxOptionText.
int ComposeCommandFileText(std::string_view file_bytes, std::wstring_view trailing,
                           std::wstring* text) {
  if (file_bytes.size() > kMaxCommandFileBytes) {
    return kErrSyntax;
  }
  file_bytes = file_bytes.substr(0, file_bytes.find('\0'));
  *text = terminal::WidenCodePage(file_bytes);
  if (!trailing.empty()) {
    text->push_back(L' ');
    text->append(trailing);
  }
  return text->size() > kMaxOptionText ? kErrSyntax : kOk;
}

int ExpandCommandLine(std::wstring_view command_line, const terminal::FileSystem& files,
                      std::wstring* text) {
  text->clear();
  // Without "@" the line itself is the option text, limited only in length.
  if (command_line.empty() || command_line[0] != L'@') {
    if (command_line.size() > kMaxOptionText) {
      return kErrSyntax;
    }
    text->assign(command_line);
    return kOk;
  }
  std::wstring_view rest = command_line.substr(1);
  std::wstring_view path;
  std::wstring_view trailing;
  // A quoted path ends at its closing quote and the trailing text starts right after it; an
  // unquoted path ends at the first blank, which is skipped.
  if (!rest.empty() && rest[0] == L'"') {
    std::size_t close = rest.find(L'"', 1);
    if (close == std::wstring_view::npos) {
      return kErrSyntax;
    }
    path = rest.substr(1, close - 1);
    trailing = rest.substr(close + 1);
  } else {
    std::size_t blank = rest.find(L' ');
    path = rest.substr(0, blank);
    trailing = blank == std::wstring_view::npos ? std::wstring_view() : rest.substr(blank + 1);
  }
  if (path.size() > kMaxPath) {
    return kErrSyntax;
  }
  // Reading one byte past the limit lets a 999-byte file pass while a longer one reaches
  // ComposeCommandFileText with 1000 bytes and fails; a file that cannot be read also gives
  // kErrSyntax.
  auto bytes = files.ReadFile(path, kMaxCommandFileBytes + 1);
  if (!bytes) {
    return kErrSyntax;
  }
  return ComposeCommandFileText(*bytes, trailing, text);
}

int ScanOptions(std::wstring_view text, ClientState& state, const OptionActions& actions) {
  return Scanner(text, state, actions).Run();
}

// A missing response file name comes from the package name: packageName "APP" gives
// "\windows\APP.txt". A retry count of 0 or more turns noAbort off whatever -1 set.
void FinishOptions(ClientState& state) {
  if (state.responseFile.empty()) {
    state.responseFile = L"\\windows\\" + state.packageName + L".txt";
  }
  if (state.retryCount >= 0) {
    state.noAbort = false;
  }
}

int ParseCommandLine(std::wstring_view command_line, const terminal::FileSystem& files,
                     ClientState& state, const OptionActions& actions) {
  std::wstring text;
  int status = kOk;
  // In these builds only "@" and the file's path are passed on, so text after the file name on the
  // line is dropped. Example: @"\a b.txt" -p x keeps @"\a b.txt".
  if (actions.command_file_alone && !command_line.empty() && command_line[0] == L'@') {
    // Only the command file's path is kept of the line.
    std::wstring_view path = command_line;
    std::size_t end = path.size() > 1 && path[1] == L'"' ? path.find(L'"', 2) : path.find(L' ');
    if (end != std::wstring_view::npos) {
      path = path.substr(0, path[1] == L'"' ? end + 1 : end);
    }
    status = ExpandCommandLine(path, files, &text);
  } else {
    status = ExpandCommandLine(command_line, files, &text);
  }
  // Without "@" expansion fails only on length, so the message names that; with "@" it names the
  // file as the line wrote it, with its quotes.
  if (status != kOk && actions.rejected != nullptr) {
    if (command_line.empty() || command_line[0] != L'@') {
      *actions.rejected =
          L"command line (longer than " + std::to_wstring(kMaxOptionText) + L" characters)";
    } else {
      // The file as the line names it, its quotes included.
      std::wstring_view file = command_line.substr(1);
      const std::size_t end =
          !file.empty() && file[0] == L'"' ? file.find(L'"', 1) : file.find(L' ');
      if (end != std::wstring_view::npos) file = file.substr(0, file[0] == L'"' ? end + 1 : end);
      *actions.rejected = L"command file " + std::wstring(file) +
                          L" (missing, unreadable, without its closing quote, or too long)";
    }
  }
  if (status == kOk) {
    status = ScanOptions(text, state, actions);
  }
  // Runs whatever the status, so the defaults are set even after a rejected line.
  FinishOptions(state);
  return status;
}

}  // namespace client::core
