// The response file: one line per partition image ("-t0 -fnk.bin -s1234"),
// comment lines beginning with ";".  Entries are appended behind the ones
// the command line already gave (-F, -S, -T make entry 0).
#pragma once

#include <string_view>

#include "client/config/client_state.h"

namespace platform::device::terminal {
class FileSystem;
}

namespace client::core {

// The longest line the reader takes, without its line end.  Longer lines,
// and names longer than kMaxEntryName, are refused (kErrResponseSyntax)
// rather than split or cut into other names.
constexpr std::size_t kMaxResponseLine = 999;

// Reads state.responseFile: 0, kErrResponseOpen, kErrResponseSyntax or
// kErrTooManyEntries.
int ProcessResponseFile(const platform::device::terminal::FileSystem& files, ClientState& state);

// The reader over the file's bytes (8-bit text, CR LF or LF line ends).
int ReadResponseText(std::string_view bytes, ClientState& state);

}  // namespace client::core
