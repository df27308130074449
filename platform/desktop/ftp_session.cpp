#include "platform/desktop/ftp_session.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <vector>

namespace platform::desktop {

namespace ftp_reply = common::ftp_reply;

namespace {

CURL* Handle(void* curl) { return static_cast<CURL*>(curl); }

// libcurl, loaded when the first session opens rather than when the program
// starts: most runs of the builder never open one, and loading libcurl with
// the thirty libraries it needs (TLS, Kerberos, LDAP...) took a third of
// every start of rlm.  Nothing loaded (and every session failing to open)
// when the library or one of its calls is missing.
struct CurlLibrary {
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  bool loaded = false;
};

template <typename Function>
bool Bind(void* library, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(::dlsym(library, name));
  return *function != nullptr;
}

const CurlLibrary& Curl() {
  static const CurlLibrary library = [] {
    CurlLibrary curl;
    void* handle = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
    decltype(&::curl_global_init) global_init = nullptr;
    if (handle == nullptr || !Bind(handle, "curl_global_init", &global_init) ||
        !Bind(handle, "curl_easy_init", &curl.easy_init) ||
        !Bind(handle, "curl_easy_setopt", &curl.easy_setopt) ||
        !Bind(handle, "curl_easy_perform", &curl.easy_perform) ||
        !Bind(handle, "curl_easy_getinfo", &curl.easy_getinfo) ||
        !Bind(handle, "curl_easy_cleanup", &curl.easy_cleanup) ||
        !Bind(handle, "curl_slist_append", &curl.slist_append) ||
        !Bind(handle, "curl_slist_free_all", &curl.slist_free_all)) {
      return CurlLibrary{};
    }
    curl.loaded = global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return curl;
  }();
  return library;
}

bool IsReplyEnd(std::string_view line) {
  return line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) &&
         std::isdigit(static_cast<unsigned char>(line[1])) &&
         std::isdigit(static_cast<unsigned char>(line[2])) && line[3] == ' ';
}

// Reads the bytes of an upload for libcurl and remembers a failed read, so
// the caller can tell a local failure from a refusal by the server.
//
// On ASCII uploads libcurl turns every LF into CRLF, also one that a CR
// already precedes.  The builder's text files carry CRLF line ends, which
// are already what the wire wants, so in text mode each CRLF is handed
// over as LF and reaches the server once, as CRLF.  (A bare LF goes out as
// CRLF too: in ASCII mode that is what a line end is.)
struct ReadContext {
  FtpUploadSource* source = nullptr;
  bool text = false;
  bool failed = false;
  bool end = false;
  bool pending_cr = false;  // a CR read last, not yet known to end a line
  std::vector<char> scratch;
};

std::size_t ReadText(ReadContext& context, char* buffer, std::size_t size) {
  std::size_t out = 0;
  while (out == 0) {
    if (context.end) {
      if (!context.pending_cr) return 0;
      context.pending_cr = false;
      buffer[0] = '\r';
      return 1;
    }
    // Room for every byte read plus a CR held back from the last call.
    const std::size_t want = size - 1;
    context.scratch.resize(want);
    const std::optional<std::size_t> got = context.source->Read(context.scratch.data(), want);
    if (!got) {
      context.failed = true;
      return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
      context.end = true;
      continue;
    }
    for (std::size_t i = 0; i < *got; ++i) {
      const char c = context.scratch[i];
      if (context.pending_cr) {
        context.pending_cr = false;
        if (c == '\n') {
          buffer[out++] = '\n';
          continue;
        }
        buffer[out++] = '\r';
      }
      if (c == '\r') {
        context.pending_cr = true;
      } else {
        buffer[out++] = c;
      }
    }
  }
  return out;
}

std::size_t OnRead(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* context = static_cast<ReadContext*>(user);
  if (context->text) {
    // libcurl reads into its whole upload buffer; a CR held back needs one
    // byte beside what is read.
    if (size * count < 2) {
      context->failed = true;
      return CURL_READFUNC_ABORT;
    }
    return ReadText(*context, buffer, size * count);
  }
  const std::optional<std::size_t> got = context->source->Read(buffer, size * count);
  if (!got) {
    context->failed = true;
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

class FileSource : public FtpUploadSource {
 public:
  explicit FileSource(std::FILE* file) : file_(file) {}
  std::optional<std::size_t> Read(char* buffer, std::size_t size) override {
    const std::size_t got = std::fread(buffer, 1, size, file_);
    if (got == 0 && std::ferror(file_)) return std::nullopt;
    return got;
  }

 private:
  std::FILE* file_;
};

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::optional<FtpEndpoint> ParseFtpServer(std::string_view server) {
  FtpEndpoint endpoint;
  std::string_view port_text;
  if (!server.empty() && server.front() == '[') {
    const auto close = server.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    endpoint.host = std::string(server.substr(0, close + 1));
    const std::string_view rest = server.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const auto colon = server.find(':');
    if (colon != std::string_view::npos && server.find(':', colon + 1) != std::string_view::npos) {
      // A bare IPv6 address: no port can be told apart from it.
      endpoint.host = "[" + std::string(server) + "]";
    } else {
      endpoint.host = std::string(server.substr(0, colon));
      if (colon != std::string_view::npos) {
        port_text = server.substr(colon + 1);
        if (port_text.empty()) return std::nullopt;
      }
    }
  }
  if (endpoint.host.empty() || endpoint.host == "[]") return std::nullopt;
  // A host name carries no characters that would change what the URL means.
  for (char c : endpoint.host) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '%' ||
        c == '\\')
      return std::nullopt;
  }
  if (!port_text.empty()) {
    int port = 0;
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
        port > 65535)
      return std::nullopt;
    endpoint.port = port;
  }
  return endpoint;
}

FtpSession::FtpSession() = default;

FtpSession::~FtpSession() { Close(); }

bool FtpSession::IsOpen() const { return curl_ != nullptr; }

void FtpSession::Close() {
  if (curl_) Curl().easy_cleanup(Handle(curl_));  // sends QUIT
  curl_ = nullptr;
  login_folder_.clear();
}

std::size_t FtpSession::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* session = static_cast<FtpSession*>(self);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (session->response_done_) {
    session->response_.clear();
    session->response_done_ = false;
  } else if (!session->response_.empty()) {
    session->response_ += '\n';
  }
  session->response_.append(line);
  if (IsReplyEnd(line)) session->response_done_ = true;
  return size * count;
}

std::string FtpSession::LastResponse() const { return response_; }

bool FtpSession::Open(std::string_view server, std::string_view user, std::string_view password,
                      FtpDataMode mode) {
  Close();
  error_code_ = 0;
  local_failed_ = false;
  response_.clear();
  response_done_ = true;
  open_stage_ = Stage::kInit;
  const std::optional<FtpEndpoint> endpoint = ParseFtpServer(server);
  if (!endpoint) {
    error_code_ = CURLE_URL_MALFORMAT;
    return false;
  }
  curl_ = Curl().loaded ? Curl().easy_init() : nullptr;
  if (!curl_) {
    error_code_ = CURLE_FAILED_INIT;
    return false;
  }
  CURL* curl = Handle(curl_);
  base_url_ = "ftp://" + endpoint->host + ":" + std::to_string(endpoint->port);
  const std::string user_text(user);
  const std::string password_text(password);
  Curl().easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
  Curl().easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(curl, CURLOPT_USERNAME, user_text.c_str());
  Curl().easy_setopt(curl, CURLOPT_PASSWORD, password_text.c_str());
  Curl().easy_setopt(curl, CURLOPT_HEADERFUNCTION, &FtpSession::OnHeader);
  Curl().easy_setopt(curl, CURLOPT_HEADERDATA, this);
  // Every path goes to the server whole, so the session never depends on
  // the folder an earlier command left it in.
  Curl().easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
  Curl().easy_setopt(curl, CURLOPT_FTPPORT, mode == FtpDataMode::kActive ? "-" : nullptr);
  // A server that stops answering must not hold the builder for ever.
  Curl().easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  Curl().easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, 60L);
  Curl().easy_setopt(curl, CURLOPT_ACCEPTTIMEOUT_MS, 30000L);
  Curl().easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  Curl().easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);

  open_stage_ = Stage::kConnect;
  Curl().easy_setopt(curl, CURLOPT_URL, (base_url_ + "/").c_str());
  Curl().easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!Finish(Curl().easy_perform(curl))) return false;

  open_stage_ = Stage::kCurrentFolder;
  const char* entry = nullptr;
  if (Curl().easy_getinfo(curl, CURLINFO_FTP_ENTRY_PATH, &entry) != CURLE_OK || !entry) {
    // libcurl goes on without the folder when PWD fails; its refusal is
    // the last reply of the login.
    long reply = 0;
    Curl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
    error_code_ =
        reply >= ftp_reply::kFirstRefusal ? reply : static_cast<long>(CURLE_WEIRD_SERVER_REPLY);
    return false;
  }
  login_folder_ = entry;
  open_stage_ = Stage::kNone;
  return true;
}

bool FtpSession::Finish(int curl_code) {
  if (curl_code == CURLE_OK) {
    error_code_ = 0;
    return true;
  }
  long reply = 0;
  Curl().easy_getinfo(Handle(curl_), CURLINFO_RESPONSE_CODE, &reply);
  error_code_ = reply >= ftp_reply::kFirstRefusal ? reply : curl_code;
  return false;
}

bool FtpSession::RunCommands(std::vector<std::string> commands) {
  local_failed_ = false;
  if (!curl_) {
    error_code_ = CURLE_FAILED_INIT;
    return false;
  }
  // A refused command (a CWD probe of a folder still to be made) is an
  // answer, not a broken session: marked with "*", libcurl keeps the
  // control connection instead of dropping it and logging in again, and
  // the reply code tells the outcome.
  curl_slist* list = nullptr;
  for (const std::string& command : commands) {
    // A line end inside a path would let it smuggle in a command of its own.
    if (command.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      Curl().slist_free_all(list);
      error_code_ = CURLE_URL_MALFORMAT;
      return false;
    }
    curl_slist* longer = Curl().slist_append(list, ("*" + command).c_str());
    if (!longer) {
      Curl().slist_free_all(list);
      error_code_ = CURLE_OUT_OF_MEMORY;
      return false;
    }
    list = longer;
  }
  CURL* curl = Handle(curl_);
  Curl().easy_setopt(curl, CURLOPT_URL, (base_url_ + "/").c_str());
  Curl().easy_setopt(curl, CURLOPT_NOBODY, 1L);
  Curl().easy_setopt(curl, CURLOPT_UPLOAD, 0L);
  Curl().easy_setopt(curl, CURLOPT_QUOTE, list);
  bool ok = Finish(Curl().easy_perform(curl));
  Curl().easy_setopt(curl, CURLOPT_QUOTE, nullptr);
  Curl().slist_free_all(list);
  if (ok) {
    long reply = 0;
    Curl().easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
    if (reply >= ftp_reply::kFirstRefusal) {
      error_code_ = reply;
      ok = false;
    }
  }
  return ok;
}

bool FtpSession::SetCurrentDirectory(std::string_view path) {
  return RunCommand("CWD " + std::string(path));
}

bool FtpSession::CreateDirectory(std::string_view path) {
  return RunCommand("MKD " + std::string(path));
}

bool FtpSession::RemoveDirectory(std::string_view path) {
  return RunCommand("RMD " + std::string(path));
}

bool FtpSession::DeleteFile(std::string_view path) {
  return RunCommand("DELE " + std::string(path));
}

bool FtpSession::Rename(std::string_view from, std::string_view to) {
  return RunCommands({"RNFR " + std::string(from), "RNTO " + std::string(to)});
}

std::optional<bool> FtpSession::FileExists(std::string_view path) {
  if (RunCommand("MDTM " + std::string(path))) return true;
  if (error_code_ == ftp_reply::kFileUnavailable) return false;
  // A server without MDTM: fetching the file answers the same question (the
  // files asked about are small), into a scratch file that goes at once.
  std::string scratch = (std::filesystem::temp_directory_path() / "rlm-probe-XXXXXX").string();
  const int fd = ::mkstemp(scratch.data());
  if (fd < 0) return std::nullopt;
  ::close(fd);
  const bool fetched = GetFile(path, scratch);
  const bool local_failed = local_failed_;
  std::error_code ignored;
  std::filesystem::remove(scratch, ignored);
  if (fetched) return true;
  if (!local_failed && error_code_ == ftp_reply::kFileUnavailable) return false;
  return std::nullopt;
}

std::string FtpSession::AbsolutePath(std::string_view serverPath) const {
  if (!serverPath.empty() && serverPath.front() == '/') return std::string(serverPath);
  std::string path = login_folder_;
  if (path.empty() || path.back() != '/') path += '/';
  return path + std::string(serverPath);
}

std::string FtpSession::UrlFor(std::string_view absolutePath) const {
  // Every byte but the unreserved ones is escaped, "/" included: libcurl
  // decodes the whole path and sends it as one argument.
  std::string url = base_url_ + "/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : absolutePath) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      url += c;
    } else {
      url += '%';
      url += kHex[u >> 4];
      url += kHex[u & 0xF];
    }
  }
  return url;
}

bool FtpSession::Put(FtpUploadSource& source, std::uint64_t size, std::string_view serverPath,
                     bool text) {
  local_failed_ = false;
  if (!curl_) {
    error_code_ = CURLE_FAILED_INIT;
    return false;
  }
  CURL* curl = Handle(curl_);
  ReadContext context;
  context.source = &source;
  context.text = text;
  const std::string url = UrlFor(AbsolutePath(serverPath));
  Curl().easy_setopt(curl, CURLOPT_URL, url.c_str());
  Curl().easy_setopt(curl, CURLOPT_NOBODY, 0L);
  Curl().easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  Curl().easy_setopt(curl, CURLOPT_TRANSFERTEXT, text ? 1L : 0L);
  Curl().easy_setopt(curl, CURLOPT_READFUNCTION, &OnRead);
  Curl().easy_setopt(curl, CURLOPT_READDATA, &context);
  // In text mode the bytes on the wire differ in number from the file's.
  Curl().easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                     text ? curl_off_t{-1} : static_cast<curl_off_t>(size));
  const bool ok = Finish(Curl().easy_perform(curl));
  Curl().easy_setopt(curl, CURLOPT_UPLOAD, 0L);
  Curl().easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L);
  Curl().easy_setopt(curl, CURLOPT_READDATA, nullptr);
  if (!ok && context.failed) local_failed_ = true;
  return ok;
}

namespace {
struct WriteContext {
  std::FILE* file = nullptr;
  bool failed = false;
};

std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* context = static_cast<WriteContext*>(user);
  if (std::fwrite(data, 1, size * count, context->file) != size * count) {
    context->failed = true;
    return 0;  // aborts the transfer
  }
  return size * count;
}
}  // namespace

bool FtpSession::GetFile(std::string_view serverPath, const std::filesystem::path& localFile) {
  local_failed_ = false;
  if (!curl_) {
    error_code_ = CURLE_FAILED_INIT;
    return false;
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(localFile.c_str(), "wb"));
  if (!file) {
    local_failed_ = true;
    error_code_ = 0;
    return false;
  }
  CURL* curl = Handle(curl_);
  WriteContext context{file.get()};
  const std::string url = UrlFor(AbsolutePath(serverPath));
  Curl().easy_setopt(curl, CURLOPT_URL, url.c_str());
  Curl().easy_setopt(curl, CURLOPT_NOBODY, 0L);
  Curl().easy_setopt(curl, CURLOPT_UPLOAD, 0L);
  Curl().easy_setopt(curl, CURLOPT_TRANSFERTEXT, 0L);
  Curl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnWrite);
  Curl().easy_setopt(curl, CURLOPT_WRITEDATA, &context);
  bool ok = Finish(Curl().easy_perform(curl));
  Curl().easy_setopt(curl, CURLOPT_WRITEFUNCTION, nullptr);
  Curl().easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  if (std::fclose(file.release()) != 0) context.failed = true;
  if (context.failed) {
    local_failed_ = true;
    ok = false;
  }
  return ok;
}

bool FtpSession::PutFile(const std::filesystem::path& localFile, std::string_view serverPath,
                         bool text) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(localFile.c_str(), "rb"));
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(localFile, error);
  if (!file || error) {
    local_failed_ = true;
    error_code_ = 0;
    return false;
  }
  FileSource source(file.get());
  return Put(source, size, serverPath, text);
}

}  // namespace platform::desktop
