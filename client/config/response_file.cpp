/*
 * Loads the response file's entries into the client state, appending each at state.entryCount.
 * ProcessResponseFile reads the file. ReadResponseText splits it into lines, drops comment lines
 * and widens each line. ReadEntryLine then fills the next row from that line's options.
 */
#include "client/config/response_file.h"

#include <string>

#include "client/config/text_value.h"
#include "platform/device/terminal/file_system.h"
#include "platform/device/terminal/text.h"

namespace client::core {
namespace {

namespace terminal = platform::device::terminal;

// Reads one entry's options from a line already cut at its first control
// character.  The row keeps what the line does not set.
int ReadEntryLine(std::wstring_view line, RESPONSE_ENTRY& row) {
  // Any text before or between the options is skipped, because each pass searches for the next
  // "-".
  std::size_t pos = 0;
  while (true) {
    std::size_t dash = line.find(L'-', pos);
    if (dash == std::wstring_view::npos) {
      return kOk;
    }
    pos = dash + 1;
    if (pos >= line.size()) {
      return kErrResponseSyntax;
    }
    // The letter is folded, so "-F" and "-f" are the same option.
    wchar_t letter = terminal::FoldCase(line[pos++]);
    // Only -f may be quoted, which lets a name hold blanks. A "-" inside the quotes is never taken
    // as an option, because the search resumes after the closing quote.
    bool quoted = letter == L'f' && pos < line.size() && line[pos] == L'"';
    std::wstring_view value;
    bool last = false;
    if (quoted) {
      std::size_t close = line.find(L'"', pos + 1);
      if (close == std::wstring_view::npos) {
        return kErrResponseSyntax;
      }
      value = line.substr(pos + 1, close - pos - 1);
      pos = close + 1;
    } else {
      std::size_t blank = line.find(L' ', pos);
      last = blank == std::wstring_view::npos;
      // For "-t0 -fnk.bin -s1234": "0", then "nk.bin", then "1234" runs to the line's end, so last
      // ends the loop.
      value = line.substr(pos, last ? line.npos : blank - pos);
      pos = last ? line.size() : blank + 1;
    }
    switch (letter) {
      case L'f':
        if (value.size() > kMaxEntryName) {
          return kErrResponseSyntax;
        }
        // A repeated option overwrites the value an earlier one set.
        row.name.assign(value);
        break;
      case L's':
        row.size = ParseDecimal(value);
        break;
      case L't':
        row.type = ParseDecimal(value);
        break;
      default:
        return kErrResponseSyntax;
    }
    if (last) {
      return kOk;
    }
  }
}

}  // namespace

int ReadResponseText(std::string_view bytes, ClientState& state) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find('\n', pos);
    std::string_view raw =
        bytes.substr(pos, end == std::string_view::npos ? bytes.npos : end - pos);
    pos = end == std::string_view::npos ? bytes.size() : end + 1;
    // Removing the CR makes CR LF and LF files read alike.
    if (!raw.empty() && raw.back() == '\r') {
      raw.remove_suffix(1);
    }
    // A line counts as a comment only when ";" is its very first byte.
    if (!raw.empty() && raw.front() == ';') {
      continue;
    }
    std::wstring line = terminal::WidenCodePage(raw);
    int status = kOk;
    if (line.size() > kMaxResponseLine) {
      status = kErrResponseSyntax;
    } else {
      // The first byte below U+0020, such as a tab, ends the line, and whatever follows it is
      // ignored.
      for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] < 0x20) {
          line.resize(i);
          break;
        }
      }
    }
    // A twenty-first line is never stored, so read it into a spare row.
    RESPONSE_ENTRY spare;
    RESPONSE_ENTRY& row = state.entryCount < kMaxEntries ? state.entries[state.entryCount] : spare;
    if (status == kOk) {
      status = ReadEntryLine(line, row);
    }
    // The check runs after parsing. A line beyond the limit therefore reports kErrTooManyEntries
    // even if it also has a syntax error.
    if (state.entryCount >= kMaxEntries) {
      return kErrTooManyEntries;
    }
    ++state.entryCount;
    if (status != kOk) {
      return status;
    }
  }
  return kOk;
}

int ProcessResponseFile(const terminal::FileSystem& files, ClientState& state) {
  // An over-long path counts as an open failure, and nothing is read.
  if (state.responseFile.size() > kMaxFolder) {
    return kErrResponseOpen;
  }
  auto bytes = files.ReadFile(state.responseFile);
  if (!bytes) {
    return kErrResponseOpen;
  }
  return ReadResponseText(*bytes, state);
}

}  // namespace client::core
