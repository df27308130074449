// One FTP session over libcurl: log in once, then probe, create folders
// and store files over the same control connection, the way the builder's
// deployment talks to its server.
//
// Errors: `ErrorCode()` is the server's reply code when the server refused
// a command (4xx/5xx, and then `ServerRefused()` holds and
// `LastResponse()` is its text), else libcurl's error number (below 100).
// The password is handed to libcurl only; it is never part of a URL, an
// error text or a trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ftp_reply.h"

namespace platform::desktop {

// "host", "host:port" or "[v6 address]:port"; the port defaults to 21.
struct FtpEndpoint {
  std::string host;
  int port = 21;
};
std::optional<FtpEndpoint> ParseFtpServer(std::string_view server);

enum class FtpDataMode {
  kActive,   // the server connects back to us (PORT/EPRT)
  kPassive,  // we connect to the server (EPSV/PASV)
};

// Where the bytes of an upload come from.  Read returns the number of
// bytes put into `buffer` (0 at the end), or nothing on a read failure,
// which aborts the transfer.
class FtpUploadSource {
 public:
  virtual ~FtpUploadSource() = default;
  virtual std::optional<std::size_t> Read(char* buffer, std::size_t size) = 0;
};

class FtpSession {
 public:
  FtpSession();
  ~FtpSession();
  FtpSession(const FtpSession&) = delete;
  FtpSession& operator=(const FtpSession&) = delete;

  // Connects, logs in and reads the login folder.  Which of the three
  // failed is told by `OpenStage()`.
  enum class Stage { kNone, kInit, kConnect, kCurrentFolder };
  bool Open(std::string_view server, std::string_view user, std::string_view password,
            FtpDataMode mode = FtpDataMode::kActive);
  Stage OpenStage() const { return open_stage_; }
  void Close();
  bool IsOpen() const;

  // The server's current folder right after login.
  const std::string& LoginFolder() const { return login_folder_; }

  // CWD; true when the server accepts it.
  bool SetCurrentDirectory(std::string_view path);
  // MKD.
  bool CreateDirectory(std::string_view path);
  // RMD.
  bool RemoveDirectory(std::string_view path);
  // DELE.
  bool DeleteFile(std::string_view path);
  // RNFR and RNTO; false when the server refuses either (one that renames
  // nothing answers RNFR or RNTO with 5xx).
  bool Rename(std::string_view from, std::string_view to);
  // Whether a file is there, asked with MDTM: true on its time, false on
  // 550; a server without MDTM is asked by fetching the file (a fetch
  // refused with 550: false).  Nothing when neither answers.
  std::optional<bool> FileExists(std::string_view path);
  // STOR of `size` bytes from `source` to `serverPath` (a path without a
  // leading "/" is taken relative to the login folder), in ASCII transfer
  // mode when `text` is set, else binary.
  bool Put(FtpUploadSource& source, std::uint64_t size, std::string_view serverPath, bool text);
  // Put of a whole local file; false with `LocalFileFailed()` when the file
  // cannot be opened or read.
  bool PutFile(const std::filesystem::path& localFile, std::string_view serverPath, bool text);

  // RETR of `serverPath` (as for Put) in binary into `localFile`, which is
  // created or replaced; false with `LocalFileFailed()` when it cannot be
  // written.  A failed fetch leaves the file with what arrived.
  bool GetFile(std::string_view serverPath, const std::filesystem::path& localFile);

  long ErrorCode() const { return error_code_; }
  bool ServerRefused() const { return error_code_ >= common::ftp_reply::kFirstRefusal; }
  bool LocalFileFailed() const { return local_failed_; }
  // The server's last complete response, every line of it, without the
  // final line end.
  std::string LastResponse() const;

 private:
  bool RunCommand(std::string command) { return RunCommands({std::move(command)}); }
  // Sends the commands in one go, every one whatever the answer to the one
  // before; the outcome is the last one's.
  bool RunCommands(std::vector<std::string> commands);
  bool Finish(int curl_code);
  std::string UrlFor(std::string_view absolutePath) const;
  std::string AbsolutePath(std::string_view serverPath) const;
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);

  void* curl_ = nullptr;  // CURL*
  std::string base_url_;
  std::string login_folder_;
  Stage open_stage_ = Stage::kNone;
  long error_code_ = 0;
  bool local_failed_ = false;
  // Response lines collected so far; a line after a finished response
  // starts a new one.
  std::string response_;
  bool response_done_ = true;
};

}  // namespace platform::desktop
