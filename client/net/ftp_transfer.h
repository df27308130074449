// The transfers on the server connection: the existence check of each file
// of the package (NLST), the fetch of a file into a local file of the
// terminal, with resume after an interrupted transfer, and the fetch of a
// partition image straight into the flash buffer table.  Over a TFTP
// connection both fetches go through the TFTP client instead.
//
// A fetch result of 0 means the transfer ended cleanly; the caller compares
// the bytes received with the size it expected, so a file that the server
// shows to be short (its SIZE, or a resume that brings no byte) comes back
// as 0 with fewer bytes.  A transfer that breaks off (the connection reset,
// closed early or before the first byte while the server's size is whole or
// unknown, or silent for the receive time-out) is a transfer error, -813,
// and leaves a resume offset that the next fetch of the same file starts
// from, so the update job's automatic retry goes on where the transfer
// stopped.  A file fetch stops at the expected size: more is -901.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/job/job_services.h"
#include "client/net/ftp_control.h"
#include "common/flash_update.h"
#include "platform/device/terminal/file_system.h"

namespace client::core {

// The boxes the existence check shows ("FTP_LS_ERR 1" to "FTP_LS_ERR 10"):
// no owner window, the system's caption, topmost; the job thread waits until
// the box is closed.  The screens implement it with their answer policy.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  virtual void ShowMessageBox(std::wstring_view text) = 0;
};

struct TransferOptions {
  bool resume_allowed = true;  // off with option -3
  std::uint32_t chunk = 0;     // largest receive, 0: the defaults below
  std::uint32_t pause_ms = 0;  // pause before each receive
  // The fetch into a file receives into a block of this many bytes and
  // writes it when full; 0 is kFileBlock, at most kMaxFileBlock.
  std::uint32_t file_block = 0;
  // Every received piece is written at once instead of gathered to a block.
  bool write_each_piece = false;
  // REST goes before the data connection is opened (before PASV or PORT)
  // instead of just before RETR.
  bool rest_before_data_connection = false;
  // "Loading %dK bytes" and "%dK bytes loaded" instead of "Loading %dKB"
  // and "%dKB loaded".
  bool long_progress_texts = false;
};

class FtpTransfers {
 public:
  // The file fetch's own block: a quarter of a megabyte per receive and per
  // write, where 4 KiB blocks made a large file cost two system calls per
  // page.  A cut transfer loses at most the block in memory: the resume
  // offset counts only what reached the file.
  static constexpr std::size_t kFileBlock = 262144;
  static constexpr std::size_t kMaxFileBlock = 65535;  // for a build that sets its own block
  static constexpr std::uint32_t kBufferPiece = 262144;
  static constexpr std::uint32_t kProgressStep = 262144;

  FtpTransfers(ServerConnection& connection, const platform::device::terminal::FileSystem& files,
               MessageBoxes& boxes, TransferOptions options = {});

  // 1 listed, 0 missing (the server said so), -837 an error on a control
  // connection that still answers (a box was shown), -813 the check lost
  // the control connection (no reply, reset or closed): the server is gone
  // for this connection, and a box may have said where.
  int ftp_nlst(std::wstring_view remote_path);
  // Into a file of the terminal (a CE path): 0, -801, -805, -811, -813, -901.
  int ftp_get_corvane(std::wstring_view local_path, std::wstring_view remote_path,
                      std::uint32_t expected_size, std::uint32_t* bytes_received);
  // Into the buffer table: 0, -811, -813, -901.
  int ftp_get_buffer(common::LARGE_BUFFER_ENTRY* table, std::wstring_view remote_path,
                     std::uint32_t expected_size, std::uint32_t* bytes_received);
  // 0 when the server answered 350, else -850.
  int ftp_rest(std::uint32_t offset);
  // A small file into memory with its MDTM stamp: Transfer::ReadSmallFile.
  int ReadSmallFile(std::wstring_view remote_path, std::size_t limit, std::string* bytes,
                    std::string* stamp);

  TransferOptions& options() { return options_; }

 private:
  struct DataConnection {
    platform::device::net::SocketHandle data = platform::device::net::kInvalidSocket;
    platform::device::net::SocketHandle listener = platform::device::net::kInvalidSocket;
  };
  // Opens the data connection of the configured mode and starts RETR, with
  // REST first when *offset is not 0 (a refused REST sets *offset to 0).
  // `retr_reply`, when given, receives RETR's reply code (0 when RETR was
  // never answered).
  int StartRetrieve(std::wstring_view remote_path, std::uint32_t* offset,
                    DataConnection* connection, int* retr_reply = nullptr);
  // TLS on the data connection when the control connection has it.
  int OpenDataTls(DataConnection* data);
  void CloseData(DataConnection* connection);
  // After the data connection ended cleanly: reads the transfer's final
  // reply and tells a complete transfer (0), a short file (0, fewer bytes
  // than expected) and a cut one (-813, *cut set for the resume).
  int EndOfData(std::wstring_view remote_path, std::uint32_t offset, std::uint64_t total,
                std::uint32_t expected_size, bool* cut);
  // Receives into the table from `offset` on until the server closes:
  // `*total` the file's bytes so far, `*received` those of whole entries and
  // the last one's part; `*broke_off` set when the data connection failed.
  int ReceiveIntoTable(common::LARGE_BUFFER_ENTRY* table, std::uint32_t offset,
                       DataConnection* data, std::uint64_t* total, std::uint64_t* received,
                       bool* broke_off);
  // The local file of a fetch, opened for writing: a partial file of
  // exactly `*offset` bytes is kept to resume, else it starts empty and
  // `*offset` is 0.  -1 when it cannot be made.
  int OpenLocalFile(const std::string& path, std::uint32_t* offset);
  // Receives into the file until the server closes, in blocks; a REST the
  // server refused (`requested_offset` not 0, `offset` 0) empties it first.
  // `*received` counts the bytes in the file.
  int ReceiveIntoFile(int fd, DataConnection* data, std::uint32_t requested_offset,
                      std::uint32_t offset, std::uint32_t expected_size, std::uint64_t* received,
                      bool* broke_off);
  // Opens NLST's data connection and sends NLST: nullptr and the listing
  // follows (`*lists_nothing` false) or the server lists nothing; else the
  // text of the failure's box.  `data_checked`: a data connection that
  // cannot be had fails at once.
  const wchar_t* StartListing(std::wstring_view remote_path, bool data_checked,
                              DataConnection* data, bool* lists_nothing);
  const wchar_t* StartListingActive(std::wstring_view remote_path, bool data_checked,
                                    DataConnection* data, bool* lists_nothing);
  // The server's size of a file (SIZE), when it gives one.
  std::optional<std::uint64_t> ServerSize(std::wstring_view remote_path);
  // Takes the resume offset when it belongs to this path.
  std::uint32_t TakeResumeOffset(std::wstring_view remote_path);
  // "K bytes" in place of "KB", by the caller's options or the build.
  bool LongProgressTexts() const;
  void ShowLoading(std::uint32_t expected_size);
  void ShowLoaded(std::uint64_t total);
  void PauseBeforeReceive();

  ServerConnection& connection_;
  const platform::device::terminal::FileSystem& files_;
  MessageBoxes& boxes_;
  TransferOptions options_;
  std::vector<char> block_;  // the fetch into a file, sized to its block
};

// The update job's transfers over this network layer: one server connection
// for the life of the process, so the local port and the resume offset carry
// over from one run of the job to its retry.
class ServerTransfer final : public Transfer {
 public:
  ServerTransfer(platform::device::net::Sockets& sockets, platform::device::terminal::Clock& clock,
                 const platform::device::terminal::FileSystem& files, TransferStatus& status,
                 MessageBoxes& boxes, NetSettings settings = {});

  int ftp_connect(const ClientState& state) override;
  void ftp_disconnect() override { connection_.ftp_disconnect(); }
  int ftp_nlst(std::wstring_view remote_path) override { return transfers_.ftp_nlst(remote_path); }
  int ftp_get_buffer(common::LARGE_BUFFER_ENTRY* table, std::wstring_view remote_path,
                     std::uint32_t expected, std::int64_t* received) override;
  int ftp_get_corvane(std::wstring_view local_path, std::wstring_view remote_path,
                      std::uint32_t expected, std::int64_t* received) override;
  void ClearResumeOffset() override { connection_.clear_resume(); }
  // Over TFTP the file comes without a stamp (1 with an empty one), and a
  // missing file cannot be told from a lost transfer: both are a transfer
  // code.  A TFTP read that ends early on a short block is "read whole" by
  // the protocol: only the caller can tell it is short.
  int ReadSmallFile(std::wstring_view remote_path, std::size_t limit, std::string* bytes,
                    std::string* stamp) override;

  ServerConnection& connection() { return connection_; }
  // The fetches' options, for a build that fetches otherwise.
  TransferOptions& options() { return transfers_.options(); }

 private:
  ServerConnection connection_;
  FtpTransfers transfers_;
};

}  // namespace client::core
