/*
 * Fetches a package's files from the server over the FTP control connection that ServerConnection
 * holds, or over TFTP when that connection is in TFTP mode. A fetch fills a caller's buffer table
 * (ftp_get_buffer), writes a local file (ftp_get_corvane), or reads a small file into a string
 * with an optional MDTM stamp (ReadSmallFile). ftp_nlst checks whether a path exists. On the FTP
 * path each fetch takes the stored resume offset, opens a data connection through StartRetrieve
 * (REST, PASV or PORT, then RETR), receives until the server closes, and lets EndOfData read the
 * final reply. A fetch that breaks off stores a new resume offset on the connection for the next
 * attempt. ServerTransfer copies the job's ClientState choices onto both objects and otherwise
 * only forwards.
 */
#include "client/net/ftp_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <string_view>

#include "client/net/buffer_prefault.h"
#include "common/ftp_reply.h"
#include "common/posix_io.h"

namespace client::core {

using platform::device::net::kInvalidSocket;
using platform::device::net::SocketHandle;
namespace ftp_reply = common::ftp_reply;

namespace {

// The stamp of an MDTM reply's final line ("213 YYYYMMDDHHMMSS", seconds
// maybe followed by a fraction), or nothing when the line does not hold one
// whole.
std::optional<std::string> MdtmStamp(std::string_view line) {
  // The first three characters are the reply code, so a stamp needs the separating space at index
  // 3; a "213-" continuation line or a bare code gives nothing.
  if (line.size() < 4 || line[3] != ' ') return std::nullopt;
  std::string_view value = line.substr(4);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t digits = 0;
  while (digits < value.size() && is_digit(value[digits])) ++digits;
  // Exactly fourteen leading digits: thirteen, or fifteen without a dot, are refused.
  if (digits != 14) return std::nullopt;
  // After the digits only a dot followed by one or more digits may come; a dot at the end or a
  // letter after it refuses the whole line.
  if (digits < value.size()) {
    if (value[digits] != '.' || digits + 1 == value.size() ||
        !std::all_of(value.begin() + static_cast<std::ptrdiff_t>(digits) + 1, value.end(),
                     is_digit)) {
      return std::nullopt;
    }
  }
  // The value is returned without the code and with its fraction, so two stamps compare as the
  // same text the server sent.
  return std::string(value);
}

// ftp_nlst reads at most this many listing bytes, once, and looks only for a line feed among them.
constexpr std::size_t kListingPeek = 200;
// A longer local path is never resolved, so it cannot be opened.
constexpr std::size_t kMaxLocalPath = 255;

// RETR or NLST accepted: the data connection is already open or about to be opened.
bool IsRetrieveStarted(int code) {
  return code == ftp_reply::kDataConnectionOpen || code == ftp_reply::kOpeningDataConnection;
}
// Either reply ends a transfer successfully.
bool IsTransferComplete(int code) {
  return code == ftp_reply::kTransferComplete || code == ftp_reply::kFileActionDone;
}
// An NLST answer that lists nothing: the path is busy or not there.
bool ListsNothing(int code) {
  return code == ftp_reply::kFileBusy || code == ftp_reply::kFileUnavailable;
}

}  // namespace

FtpTransfers::FtpTransfers(ServerConnection& connection,
                           const platform::device::terminal::FileSystem& files, MessageBoxes& boxes,
                           TransferOptions options)
    : connection_(connection), files_(files), boxes_(boxes), options_(options) {}

// The stored offset is cleared whatever the path, so it is used at most once; a fetch that is cut
// again stores a fresh one.
std::uint32_t FtpTransfers::TakeResumeOffset(std::wstring_view remote_path) {
  // The offset counts bytes of one file; applied to another it would splice
  // two files together.
  const std::uint32_t offset =
      connection_.resume_path() == remote_path ? connection_.resume_offset() : 0;
  connection_.clear_resume();
  return offset;
}

bool FtpTransfers::LongProgressTexts() const {
  // variant.value() throws std::bad_optional_access when the settings carry no variant.
  return options_.long_progress_texts ||
         connection_.settings().variant.value().progress == targets::ProgressTexts::kKBytes;
}

void FtpTransfers::ShowLoading(std::uint32_t expected_size) {
  wchar_t text[64];
  if (LongProgressTexts()) {
    // Sizes are whole KiB, rounded down: an expected size of 2500 bytes shows as 2.
    std::swprintf(text, 64, L"Loading %uK bytes", static_cast<unsigned>(expected_size / 1024));
  } else {
    std::swprintf(text, 64, L"Loading %dKB", static_cast<int>(expected_size / 1024));
  }
  connection_.status().SetStatusLines(std::wstring_view(text), std::wstring_view());
}

void FtpTransfers::ShowLoaded(std::uint64_t total) {
  wchar_t text[64];
  std::swprintf(text, 64, LongProgressTexts() ? L"%dK bytes loaded" : L"%dKB loaded",
                static_cast<int>(total / 1024));
  connection_.status().SetStatusLines(std::nullopt, std::wstring_view(text));
}

// A zero pause makes no call to the clock.
void FtpTransfers::PauseBeforeReceive() {
  if (options_.pause_ms != 0) {
    connection_.clock().SleepFor(platform::device::terminal::Milliseconds(options_.pause_ms));
  }
}

int FtpTransfers::ftp_rest(std::uint32_t offset) {
  int code = 0;
  // REST success is only the pending-further-information reply; any other outcome is
  // kErrRestRefused, after which StartRetrieve fetches from byte 0.
  if (!connection_.ftp_command("REST", std::to_wstring(offset), &code)) return kErrRestRefused;
  // A late end-of-transfer reply of the previous transfer comes first.
  if (code == ftp_reply::kTransferComplete && !connection_.ftp_read_reply(&code)) {
    return kErrRestRefused;
  }
  // When the late transfer-complete reply was read first, the code tested here is that of the
  // following reply, the one REST itself got.
  return code == ftp_reply::kPendingFurtherInformation ? 0 : kErrRestRefused;
}

std::optional<std::uint64_t> FtpTransfers::ServerSize(std::wstring_view remote_path) {
  int code = 0;
  std::string reply;
  if (!connection_.ftp_command("SIZE", remote_path, &code, &reply, 100) ||
      code != ftp_reply::kFileStatus) {
    return std::nullopt;
  }
  // The size follows the three-digit code after any spaces and ends at the first non-digit: "213
  // 1048576" gives 1048576.
  std::size_t at = 3;
  while (at < reply.size() && reply[at] == ' ') ++at;
  if (at >= reply.size() || reply[at] < '0' || reply[at] > '9') return std::nullopt;
  std::uint64_t size = 0;
  for (; at < reply.size() && reply[at] >= '0' && reply[at] <= '9'; ++at) {
    size = size * 10 + static_cast<std::uint64_t>(reply[at] - '0');
    // The check after each digit stops the value at 32 bits; a 64-bit value cannot wrap before it
    // trips, since it is at most ten times 0xFFFFFFFF plus 9.
    if (size > 0xFFFFFFFFull) return std::nullopt;
  }
  return size;
}

int FtpTransfers::EndOfData(std::wstring_view remote_path, std::uint32_t offset,
                            std::uint64_t total, std::uint32_t expected_size, bool* cut) {
  int code = 0;
  // The final reply is read even when every byte came, so it cannot be taken as the answer to the
  // next command.
  const bool replied = connection_.ftp_read_reply(&code);
  const bool complete = replied && IsTransferComplete(code);
  if (total >= expected_size) return complete ? 0 : kErrTransfer;
  // Short of the size the response file gives.  Only the server can tell a
  // file that is short (the job's "INVALID ACTUAL SIZE", which no retry
  // mends) from a transfer that was cut (resumed on the retry): a resume
  // that brings no byte, or the server's own SIZE, shows a short file.
  if (complete && offset != 0 && total == offset) return 0;
  // SIZE is only asked while the reply came; a failed read has already closed the control
  // connection.
  if (replied) {
    if (const auto size = ServerSize(remote_path); size && *size < expected_size) return 0;
  }
  *cut = true;
  return kErrTransfer;
}

// The data socket and its TLS go through the connection; the listener is closed here and reset, so
// a second call does not close it again.
void FtpTransfers::CloseData(DataConnection* data) {
  auto& sockets = connection_.sockets();
  connection_.ftp_close_data(&data->data);
  if (data->listener != kInvalidSocket) sockets.Close(data->listener);
  data->listener = kInvalidSocket;
}

int FtpTransfers::OpenDataTls(DataConnection* data) {
  // A server that closed the connection in the handshake sent no data: the
  // fetch goes on and reads the final reply.
  return connection_.OpenDataTls(data->data) == ServerConnection::DataTls::kFailed ? kErrTransfer
                                                                                   : 0;
}

// Returns 0 with the data socket open and TLS started if needed; on failure the caller closes what
// is left in `data`. retr_reply receives the last RETR reply, or 0 when RETR was never sent.
int FtpTransfers::StartRetrieve(std::wstring_view remote_path, std::uint32_t* offset,
                                DataConnection* data, int* retr_reply) {
  int code = 0;
  int unused = 0;
  int& reply = retr_reply != nullptr ? *retr_reply : unused;
  reply = 0;
  const bool rest_first = options_.rest_before_data_connection;
  // A refused REST sets *offset to 0, which tells the callers the fetch restarts from the first
  // byte.
  auto send_rest = [&] {
    if (*offset != 0 && ftp_rest(*offset) != 0) *offset = 0;
  };
  if (connection_.passive()) {
    // rest_before_data_connection puts REST ahead of PASV or PORT; otherwise it comes right before
    // RETR.
    if (rest_first) send_rest();
    data->data = connection_.ftp_pasv();
    if (data->data == kInvalidSocket) return kErrTransfer;
    if (!rest_first) send_rest();
    if (!connection_.ftp_command("RETR", remote_path, &code)) return kErrTransfer;
    reply = code;
    if (!IsRetrieveStarted(code)) return kErrTransfer;
    return OpenDataTls(data);
  }
  if (rest_first) send_rest();
  data->listener = connection_.ftp_port();
  if (data->listener == kInvalidSocket) return kErrTransfer;
  // A cannot-open-data-connection reply gets a fresh listener and a new RETR; with
  // max_data_connection_retries at 10, RETR is sent at most 11 times.
  for (int fresh_listeners = 0;; ++fresh_listeners) {
    // REST applies only to the command after it, so every RETR attempt is preceded by its own REST
    // while the offset is still non-zero.
    if (!rest_first) send_rest();
    if (!connection_.ftp_command("RETR", remote_path, &code)) return kErrTransfer;
    reply = code;
    if (IsRetrieveStarted(code)) {
      data->data = connection_.ftp_accept(data->listener);
      return data->data == kInvalidSocket ? kErrTransfer : OpenDataTls(data);
    }
    if (code != ftp_reply::kCannotOpenDataConnection ||
        fresh_listeners >= connection_.settings().max_data_connection_retries) {
      return kErrTransfer;
    }
    connection_.sockets().Close(data->listener);
    if (rest_first) send_rest();
    // With REST first, it goes again before the new PORT, keeping that order on each attempt.
    data->listener = connection_.ftp_port();
    if (data->listener == kInvalidSocket) return kErrTransfer;
  }
}

// Returns 1 when read, 0 when the file is absent (MDTM or RETR answered not available),
// kReadNoStamp when the server lacks MDTM, kErrBufferOverflow beyond `limit`, or kErrTransfer.
int FtpTransfers::ReadSmallFile(std::wstring_view remote_path, std::size_t limit,
                                std::string* bytes, std::string* stamp) {
  bytes->clear();
  int code = 0;
  if (stamp != nullptr) {
    stamp->clear();
    std::string reply;
    if (!connection_.ftp_command("MDTM", remote_path, &code, &reply, 100)) return kErrTransfer;
    // A missing file is reported before any data connection is opened.
    if (code == ftp_reply::kFileUnavailable) return 0;
    if (code == ftp_reply::kSyntaxError || code == ftp_reply::kCommandNotImplemented ||
        code == ftp_reply::kParameterNotImplemented) {
      return Transfer::kReadNoStamp;
    }
    // Only a stamp given whole is one: a refusal, or a 213 without its
    // digits, is a failed read, never a stamp to compare.
    auto given = code == ftp_reply::kFileStatus ? MdtmStamp(reply) : std::nullopt;
    if (!given) return kErrTransfer;
    *stamp = std::move(*given);
  }
  DataConnection data;
  std::uint32_t offset = 0;
  // A small read never resumes: the offset is always 0.
  if (StartRetrieve(remote_path, &offset, &data, &code) != 0) {
    CloseData(&data);
    // `code` is the RETR reply, so only the file-unavailable reply makes a failed start mean
    // "absent"; a failed PASV or PORT leaves it 0.
    return code == ftp_reply::kFileUnavailable ? 0 : kErrTransfer;
  }
  int result = 0;
  char piece[4096];
  for (;;) {
    const long n = connection_.ftp_recv(data.data, piece, sizeof piece);
    if (n < 0) {
      result = kErrTransfer;
      break;
    }
    if (n == 0) break;
    bytes->append(piece, static_cast<std::size_t>(n));
    // The check follows the append, so at overflow `bytes` may hold up to one piece more than
    // `limit`: with limit 100 and a first piece of 150, all 150 are kept.
    if (bytes->size() > limit) {
      result = kErrBufferOverflow;
      break;
    }
  }
  // The data connection is closed before the final reply is read, so the server sees the end of
  // the transfer.
  connection_.ftp_close_data(&data.data);
  CloseData(&data);
  if (result == kErrBufferOverflow) {
    // The rest of the file is not wanted: the reply of the cut transfer
    // comes before the next command's.
    connection_.ftp_read_reply(&code);
    return result;
  }
  if (result != 0) return result;
  // Only a transfer-complete reply after the end of data gives 1.
  if (!connection_.ftp_read_reply(&code) || !IsTransferComplete(code)) return kErrTransfer;
  return 1;
}

int FtpTransfers::ftp_get_buffer(common::LARGE_BUFFER_ENTRY* table, std::wstring_view remote_path,
                                 std::uint32_t expected_size, std::uint32_t* bytes_received) {
  // The pause runs before every FTP and TFTP fetch.
  connection_.clock().SleepFor(connection_.settings().fetch_pause);
  ShowLoading(expected_size);
  *bytes_received = 0;
  std::uint32_t offset = TakeResumeOffset(remote_path);
  // The pages the fetch will fill are faulted in ahead of it, while it waits
  // for the server.
  const std::uint32_t first_byte = connection_.tftp_mode() ? 0 : offset;
  // Example: expected 10000 with offset 4000 prefaults 6000 bytes from byte 4000; an offset at or
  // past the size prefaults nothing.
  BufferPrefault prefault(table, first_byte,
                          expected_size > first_byte ? expected_size - first_byte : 0);

  if (connection_.tftp_mode()) {
    TftpClient& tftp = connection_.tftp();
    if (tftp.tftp_open(connection_.tftp_server_address()) != 0) return kErrConnect;
    const int result = tftp.tftp_get_buffer(remote_path, table, expected_size, bytes_received);
    tftp.tftp_close();
    // TFTP stores no resume offset whatever the outcome.
    return result == 0 ? 0 : kErrTransfer;
  }

  DataConnection data;
  // Kept because StartRetrieve sets `offset` to 0 when REST is refused, while the stored resume
  // must keep the requested value.
  const std::uint32_t requested_offset = offset;
  if (StartRetrieve(remote_path, &offset, &data) != 0) {
    CloseData(&data);
    // Nothing moved: the next attempt may still start where the last one
    // stopped.
    if (options_.resume_allowed && requested_offset != 0)
      connection_.set_resume(requested_offset, remote_path);
    return kErrTransfer;
  }

  // total counts from the offset: the bytes before it are already in the table.
  std::uint64_t total = offset;
  std::uint64_t received = 0;
  bool broke_off = false;
  int result = ReceiveIntoTable(table, offset, &data, &total, &received, &broke_off);
  connection_.ftp_close_data(&data.data);

  if (result == 0) {
    ShowLoaded(total);
    result = EndOfData(remote_path, offset, total, expected_size, &broke_off);
  }
  // total includes those earlier bytes, so the next REST asks for the first byte not yet held.
  if (broke_off && options_.resume_allowed)
    connection_.set_resume(static_cast<std::uint32_t>(total), remote_path);
  CloseData(&data);
  *bytes_received = static_cast<std::uint32_t>(received);
  return result;
}

// The table ends at the first entry whose lpvBuffer is null. Example with entries of 4096 and 4096
// and offset 5000: the first is skipped, writing starts 904 bytes into the second, and received
// starts at 4096.
int FtpTransfers::ReceiveIntoTable(common::LARGE_BUFFER_ENTRY* table, std::uint32_t offset,
                                   DataConnection* data, std::uint64_t* total,
                                   std::uint64_t* received, bool* broke_off) {
  // Where the offset falls in the table.
  common::LARGE_BUFFER_ENTRY* entry = table;
  std::uint64_t entry_start = 0;
  while (entry->lpvBuffer != nullptr && entry_start + entry->dwSize <= offset) {
    entry_start += entry->dwSize;
    ++entry;
  }
  // Bytes received start at the entry the offset falls in: what lies before
  // it in that entry is counted once the entry is filled.
  std::uint64_t filled = entry->lpvBuffer != nullptr ? offset - entry_start : 0;
  *received = entry_start;
  std::uint64_t progress = 0;
  int result = 0;
  // The chunk option makes each receive smaller than kBufferPiece; 0 or a larger value keeps
  // kBufferPiece.
  const std::uint32_t piece =
      options_.chunk != 0 && options_.chunk < kBufferPiece ? options_.chunk : kBufferPiece;

  for (;;) {
    if (entry->lpvBuffer == nullptr) {
      // The table is full: the server must close now.
      char extra = 0;
      // One more byte, or a receive error, means the server sends beyond the table: overflow,
      // which does not set broke_off.
      if (connection_.ftp_recv(data->data, &extra, 1) != 0) result = kErrBufferOverflow;
      break;
    }
    PauseBeforeReceive();
    // room never exceeds what is left of the entry, so a receive cannot write past its buffer.
    const std::size_t room = std::min<std::uint64_t>(entry->dwSize - filled, piece);
    const long n =
        connection_.ftp_recv(data->data, static_cast<char*>(entry->lpvBuffer) + filled, room);
    if (n < 0) {
      result = kErrTransfer;
      *broke_off = true;
      break;
    }
    if (n == 0) break;
    filled += static_cast<std::uint64_t>(n);
    *total += static_cast<std::uint64_t>(n);
    progress += static_cast<std::uint64_t>(n);
    // The second status line is refreshed once per kProgressStep bytes, not on every receive.
    if (progress >= kProgressStep) {
      ShowLoaded(*total);
      progress = 0;
    }
    // A filled entry is counted whole and the next one starts at its first byte.
    if (filled == entry->dwSize) {
      *received += filled;
      filled = 0;
      ++entry;
    }
  }
  *received += filled;
  return result;
}

int FtpTransfers::ftp_get_corvane(std::wstring_view local_path, std::wstring_view remote_path,
                                  std::uint32_t expected_size, std::uint32_t* bytes_received) {
  connection_.clock().SleepFor(connection_.settings().fetch_pause);
  ShowLoading(expected_size);
  *bytes_received = 0;
  std::uint32_t offset = TakeResumeOffset(remote_path);

  const auto host_path =
      local_path.size() <= kMaxLocalPath ? files_.Resolve(local_path) : std::nullopt;
  if (connection_.tftp_mode()) {
    // Without a local path TFTP reports kErrTransfer, while FTP reports kErrLocalFileCreate.
    if (!host_path) return kErrTransfer;
    TftpClient& tftp = connection_.tftp();
    if (tftp.tftp_open(connection_.tftp_server_address()) != 0) return kErrConnect;
    const int result = tftp.tftp_get_file(remote_path, *host_path, expected_size, bytes_received);
    tftp.tftp_close();
    return result == 0 ? 0 : kErrTransfer;
  }
  if (!host_path) return kErrLocalFileCreate;
  const std::string path = host_path->string();
  // OpenLocalFile may set the offset to 0 when the file on disk does not match it.
  const int fd = OpenLocalFile(path, &offset);
  if (fd < 0) return kErrLocalFileCreate;

  int result = 0;
  DataConnection data;
  // Taken after OpenLocalFile, so it is what the file really holds.
  const std::uint32_t requested_offset = offset;
  std::uint64_t received = 0;
  bool keep_partial = false;
  if (StartRetrieve(remote_path, &offset, &data) != 0) {
    result = kErrTransfer;
    // The file's bytes are kept for the next attempt, which resumes at the same offset.
    if (options_.resume_allowed && requested_offset != 0) {
      connection_.set_resume(requested_offset, remote_path);
      keep_partial = true;
    }
  } else {
    bool broke_off = false;
    result =
        ReceiveIntoFile(fd, &data, requested_offset, offset, expected_size, &received, &broke_off);
    connection_.ftp_close_data(&data.data);
    if (result == 0) result = EndOfData(remote_path, offset, received, expected_size, &broke_off);
    if (broke_off && options_.resume_allowed) {
      // The bytes in the file, not those still in the block.
      connection_.set_resume(static_cast<std::uint32_t>(received), remote_path);
      keep_partial = true;
    }
  }
  CloseData(&data);
  // A failing close turns a success into a write error.
  if (::close(fd) != 0 && result == 0) result = kErrLocalFileWrite;
  *bytes_received = static_cast<std::uint32_t>(received);
  // A file whose size differs from the expected one is removed even when the result is 0, unless
  // it is kept for a resume.
  if ((result != 0 || received != expected_size) && !keep_partial) ::unlink(path.c_str());
  return result;
}

// Resumes only when the existing file's size equals the offset exactly: an offset of 8192 against
// a file of 8000 bytes removes it, sets the offset to 0 and starts an empty file.
int FtpTransfers::OpenLocalFile(const std::string& path, std::uint32_t* offset) {
  int fd = -1;
  if (*offset != 0) {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) != *offset) {
      if (fd >= 0) ::close(fd);
      fd = -1;
      *offset = 0;
      ::unlink(path.c_str());
    }
  }
  if (fd < 0) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  return fd;
}

int FtpTransfers::ReceiveIntoFile(int fd, DataConnection* data, std::uint32_t requested_offset,
                                  std::uint32_t offset, std::uint32_t expected_size,
                                  std::uint64_t* received, bool* broke_off) {
  int result = 0;
  // The file was opened for a resume and still holds the old bytes; a refused REST means the
  // server sends from byte 0.
  if (requested_offset != 0 && offset == 0) {
    // REST refused: the file starts again, empty.
    if (::ftruncate(fd, 0) != 0) result = kErrLocalFileCreate;
  }
  // Writes go after the bytes already held. A failure here sets the result, and the loop then
  // makes no receive.
  if (offset != 0 && ::lseek(fd, 0, SEEK_END) < 0) result = kErrLocalFileWrite;
  *received = offset;
  std::uint64_t total = offset;
  std::uint64_t progress = 0;
  std::size_t held = 0;
  // file_block is capped at kMaxFileBlock with kFileBlock as default; a smaller chunk option caps
  // it further. block_ only grows and is reused across fetches.
  const std::size_t whole_block = options_.file_block != 0
                                      ? std::min<std::size_t>(options_.file_block, kMaxFileBlock)
                                      : kFileBlock;
  const std::size_t block =
      options_.chunk != 0 && options_.chunk < whole_block ? options_.chunk : whole_block;
  if (block_.size() < block) block_.assign(block, '\0');
  // The block's bytes into the file.
  auto write_held = [&] {
    if (!common::WriteAll(fd, block_.data(), held)) return false;
    *received += held;
    held = 0;
    return true;
  };
  while (result == 0) {
    PauseBeforeReceive();
    const long n = connection_.ftp_recv(data->data, block_.data() + held, block - held);
    if (n < 0) {
      result = kErrTransfer;
      *broke_off = true;
      break;
    }
    if (n == 0) {
      if (held != 0 && !write_held()) result = kErrLocalFileWrite;
      break;
    }
    held += static_cast<std::size_t>(n);
    total += static_cast<std::uint64_t>(n);
    // total includes the resume offset, so the limit is on the file's whole size; the bytes still
    // held are not written.
    if (total > expected_size) {
      // More than the response file gives: a server that keeps sending
      // must not fill the terminal's storage.
      result = kErrBufferOverflow;
      break;
    }
    progress += static_cast<std::uint64_t>(n);
    if (progress >= kProgressStep) {
      ShowLoaded(total);
      progress = 0;
    }
    // The block is written when full, or after every receive with write_each_piece.
    if ((held == block || options_.write_each_piece) && !write_held()) {
      result = kErrLocalFileWrite;
      break;
    }
  }
  return result;
}

// Returns 1 when the first listing bytes hold a line feed, 0 when the server lists nothing or
// busy, and kErrListing or kErrTransfer on failure. With kDataFailuresQuiet, a missing data
// connection ends the check but shows no box.
int FtpTransfers::ftp_nlst(std::wstring_view remote_path) {
  using targets::ExistenceCheck;
  const ExistenceCheck form = connection_.settings().variant.value().existence_check;
  // Whether a data connection that cannot be had ends the check at once, and
  // whether the check shows its boxes at all.
  const bool data_checked =
      form == ExistenceCheck::kDataFailuresBoxed || form == ExistenceCheck::kDataFailuresQuiet;
  const bool boxes =
      form == ExistenceCheck::kReference || form == ExistenceCheck::kDataFailuresBoxed;
  bool failed = false;
  // A check that lost the control connection on the way is a network
  // failure: no later check on this connection can answer.
  auto listing_failed = [this] { return connection_.connected() ? kErrListing : kErrTransfer; };
  auto fail = [&](const wchar_t* text) {
    if (boxes) boxes_.ShowMessageBox(text);
    failed = true;
  };
  DataConnection data;
  bool lists_nothing = false;
  // A non-null text is a failure; a null one with lists_nothing means NLST needed no data
  // connection or final reply.
  if (const wchar_t* failure = StartListing(remote_path, data_checked, &data, &lists_nothing)) {
    fail(failure);
    return listing_failed();
  }
  if (lists_nothing) return 0;

  std::size_t line_feeds = 0;
  // When no data connection could be had and that was not checked, TLS is skipped and the check
  // fails below with "FTP_LS_ERR 8".
  const auto data_tls = data.data == kInvalidSocket ? ServerConnection::DataTls::kOpen
                                                    : connection_.OpenDataTls(data.data);
  if (data_tls != ServerConnection::DataTls::kOpen) {
    // No listing to read; a server that closed in the handshake listed
    // nothing.
    connection_.ftp_close_data(&data.data);
    if (data_tls == ServerConnection::DataTls::kFailed) fail(L"FTP_LS_ERR 7");
  } else if (data.data == kInvalidSocket) {
    fail(L"FTP_LS_ERR 8");
  } else {
    char listing[kListingPeek];
    const long n = connection_.ftp_recv(data.data, listing, sizeof listing);
    if (n < 0) {
      fail(L"FTP_LS_ERR 8");
    } else {
      // Only the line feeds among the first bytes count: one name without a line feed in the peek,
      // or an empty read, gives 0.
      line_feeds = static_cast<std::size_t>(std::count(listing, listing + n, '\n'));
    }
    connection_.ftp_close_data(&data.data);
  }
  int code = 0;
  // The final reply is read on every path after NLST was accepted; a file-unavailable reply there
  // is not a failure.
  if (!connection_.ftp_read_reply(&code)) {
    fail(L"FTP_LS_ERR 9");
  } else if (!IsTransferComplete(code) && code != ftp_reply::kFileUnavailable) {
    fail(L"FTP_LS_ERR 10");
  }
  CloseData(&data);
  if (failed) return listing_failed();
  return line_feeds > 0 ? 1 : 0;
}

// Returns null on success or the failure's message box text. In passive mode a failed PASV ends
// the check only when data failures are checked; otherwise NLST is sent without a data connection.
const wchar_t* FtpTransfers::StartListing(std::wstring_view remote_path, bool data_checked,
                                          DataConnection* data, bool* lists_nothing) {
  if (!connection_.passive()) {
    return StartListingActive(remote_path, data_checked, data, lists_nothing);
  }
  int code = 0;
  data->data = connection_.ftp_pasv();
  if (data_checked && data->data == kInvalidSocket) return L"FTP_LS_ERR 6";
  if (!connection_.ftp_command("NLST", remote_path, &code)) {
    CloseData(data);
    return L"FTP_LS_ERR 4";
  }
  if (ListsNothing(code)) {
    CloseData(data);
    *lists_nothing = true;
    return nullptr;
  }
  if (!IsRetrieveStarted(code)) {
    CloseData(data);
    return L"FTP_LS_ERR 5";
  }
  return nullptr;
}

// Same retries as StartRetrieve: a cannot-open-data-connection reply gets a fresh listener and
// NLST again. An unchecked listener failure reaches "FTP_LS_ERR 1" at the top of the loop, and an
// unchecked accept failure returns null with no data socket.
const wchar_t* FtpTransfers::StartListingActive(std::wstring_view remote_path, bool data_checked,
                                                DataConnection* data, bool* lists_nothing) {
  int code = 0;
  data->listener = connection_.ftp_port();
  if (data_checked && data->listener == kInvalidSocket) return L"accept socket failed";
  for (int fresh_listeners = 0;; ++fresh_listeners) {
    if (data->listener == kInvalidSocket || !connection_.ftp_command("NLST", remote_path, &code)) {
      CloseData(data);
      return L"FTP_LS_ERR 1";
    }
    if (ListsNothing(code)) {
      CloseData(data);
      *lists_nothing = true;
      return nullptr;
    }
    if (IsRetrieveStarted(code)) {
      data->data = connection_.ftp_accept(data->listener);
      if (data_checked && data->data == kInvalidSocket) {
        CloseData(data);
        return L"FTP_LS_ERR 3";
      }
      return nullptr;
    }
    if (code != ftp_reply::kCannotOpenDataConnection ||
        fresh_listeners >= connection_.settings().max_data_connection_retries) {
      CloseData(data);
      return L"FTP_LS_ERR 2";
    }
    connection_.sockets().Close(data->listener);
    data->listener = connection_.ftp_port();
  }
}

int ServerTransfer::ReadSmallFile(std::wstring_view remote_path, std::size_t limit,
                                  std::string* bytes, std::string* stamp) {
  // TFTP cannot give a stamp, so in TFTP mode the stamp is only cleared and 1 means read.
  if (!connection_.tftp_mode()) return transfers_.ReadSmallFile(remote_path, limit, bytes, stamp);
  // One byte more than the table's entry; the second, zeroed entry ends the table.
  bytes->assign(limit + 1, '\0');
  if (stamp != nullptr) stamp->clear();
  common::LARGE_BUFFER_ENTRY table[2] = {};
  table[0].lpvBuffer = bytes->data();
  table[0].dwSize = static_cast<std::uint32_t>(limit);
  TftpClient& tftp = connection_.tftp();
  if (tftp.tftp_open(connection_.tftp_server_address()) != 0) {
    bytes->clear();
    return kErrConnect;
  }
  std::uint32_t received = 0;
  const int result =
      tftp.tftp_get_buffer(remote_path, table, static_cast<std::uint32_t>(limit), &received);
  tftp.tftp_close();
  // `bytes` is cut back to what arrived, also on failure.
  bytes->resize(received);
  if (result == kErrBufferOverflow) return result;
  return result == 0 ? 1 : kErrTransfer;
}

ServerTransfer::ServerTransfer(platform::device::net::Sockets& sockets,
                               platform::device::terminal::Clock& clock,
                               const platform::device::terminal::FileSystem& files,
                               TransferStatus& status, MessageBoxes& boxes, NetSettings settings)
    : connection_(sockets, clock, status, settings), transfers_(connection_, files, boxes) {}

// The resume and passive choices are set before connecting, so every fetch of this run uses them.
int ServerTransfer::ftp_connect(const ClientState& state) {
  transfers_.options().resume_allowed = state.resumeTransfers;
  connection_.set_passive(state.passiveMode != 0);
  return connection_.ftp_connect(state.serverAddress, state.ftpUser, state.ftpPassword.reveal(),
                                 state.ftpAccount, state.ftpPort, state.useTftp != 0,
                                 state.useFtps != 0, state.verifyServer != 0);
}

int ServerTransfer::ftp_get_buffer(common::LARGE_BUFFER_ENTRY* table, std::wstring_view remote_path,
                                   std::uint32_t expected, std::int64_t* received) {
  std::uint32_t bytes = 0;
  const int result = transfers_.ftp_get_buffer(table, remote_path, expected, &bytes);
  *received = bytes;
  return result;
}

int ServerTransfer::ftp_get_corvane(std::wstring_view local_path, std::wstring_view remote_path,
                                    std::uint32_t expected, std::int64_t* received) {
  std::uint32_t bytes = 0;
  const int result = transfers_.ftp_get_corvane(local_path, remote_path, expected, &bytes);
  *received = bytes;
  return result;
}

}  // namespace client::core
