/*
 * Builds a package record from a text definition fetched over FTP. ReadPackageDefinition opens one
 * passive session, fetches the definition into a temporary file and passes its text to
 * BuildRecord. BuildRecord cuts the text into lines with ReadDefinitionLine, takes CONFIG's header
 * values and turns each FILE line into a component, fetching the installed ones over the same
 * session. Each temporary file is registered in a FetchedFiles, whose destructor deletes them on
 * any failed path.
 */
#include "builder/core/package_definition.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "builder/core/package_file.h"
#include "builder/core/status.h"
#include "platform/desktop/ftp_session.h"
#include "platform/desktop/paths.h"

namespace builder::core {
namespace {

constexpr std::size_t kMaxFields = 9;
constexpr std::size_t kFieldMax = 79;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes at or above 0x80 are refused before isalnum, so only ASCII letters and digits pass. ';'
// and ',' are not field characters, so a ';' inside a field fails the line instead of starting a
// comment.
bool IsFieldCharacter(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return false;
  return std::isalnum(u) != 0 || IsBlank(c) ||
         std::string_view("#*./:\\_~").find(c) != std::string_view::npos;
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A temporary file of our own for one fetched file; empty on failure.
std::string NewTemporaryFile() {
  // mkstemp replaces the XXXXXX in place and creates the file under a unique name. The descriptor
  // is closed at once, and the empty file stays for the fetch to overwrite. On failure errno is
  // left for the caller's SetError.
  std::string path = (std::filesystem::temp_directory_path() / "rlm-definition-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return {};
  ::close(fd);
  return path;
}

// Removes the fetched files of a reading that failed.
class FetchedFiles {
 public:
  // Keep empties the list, so only files still registered at destruction are deleted. Because of
  // this, the early returns need no cleanup of their own.
  ~FetchedFiles() {
    for (const auto& path : paths_) ::unlink(path.c_str());
  }
  void Add(const std::string& path) { paths_.push_back(path); }
  void Keep() { paths_.clear(); }

 private:
  std::vector<std::string> paths_;
};

// A last line without '\n' is read too, and a trailing '\r' is cut so CRLF files read alike. A
// later CONFIG line overwrites an earlier one's values.
std::int32_t BuildRecord(BuilderState& state, platform::desktop::FtpSession& session,
                         PackageRecord& record, const std::string& definitionText,
                         FetchedFiles& fetched) {
  std::uint32_t declaredTotal = 0;
  std::size_t start = 0;
  while (start < definitionText.size()) {
    std::size_t end = definitionText.find('\n', start);
    if (end == std::string::npos) end = definitionText.size();
    std::string_view text(definitionText.data() + start, end - start);
    start = end + 1;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    DefinitionLine line;
    if (const auto status = ReadDefinitionLine(text, line); status != 0) {
      state.SetError(std::string(text));
      return status;
    }
    // Fields count from 1, and an absent one reads as empty. So strtoul and atoi give 0, and a
    // missing mode fails as kStatusDefinitionInstallMode. CONFIG's third field is never read.
    const auto field = [&](std::size_t number) {
      return number <= line.fields.size() ? line.fields[number - 1] : std::string();
    };
    if (line.keyword == "CONFIG") {
      record.headerVersion = field(1);
      declaredTotal = static_cast<std::uint32_t>(std::strtoul(field(2).c_str(), nullptr, 10));
      record.configByte = static_cast<std::uint8_t>(std::atoi(field(4).c_str()));
      const std::string mode = Upper(field(5));
      if (mode == "REPLACE") {
        record.installMode = 0;
      } else if (mode == "FAILSAFE") {
        record.installMode = 1;
      } else {
        state.SetError(field(5));
        return kStatusDefinitionInstallMode;
      }
    } else if (line.keyword == "FILE") {
      // The 201st FILE line fails as a syntax error, which keeps the record within the 200 entries
      // a package file holds.
      if (record.components.size() >= kMaxComponents) {
        state.SetError(std::string(text));
        return kStatusDefinitionSyntax;
      }
      PackageComponent component;
      component.serverPath = field(1);
      component.devicePath = field(2);
      component.componentType =
          Upper(field(3)) == "APP_CREATED" ? kComponentAppCreated : kComponentInstalled;
      const std::string erase = Upper(field(4));
      component.eraseMode = erase == "ERASE_ON_PURGE" ? 1 : erase == "ERASE_ON_DISCARD" ? 2 : 0;
      // Only installed components are fetched and counted in totalSize. An APP_CREATED one keeps
      // fileSize 0 and no localPath.
      if (component.componentType == kComponentInstalled) {
        component.localPath = NewTemporaryFile();
        if (component.localPath.empty()) {
          state.SetError(component.serverPath, errno);
          return kStatusDefinitionFetch;
        }
        // Registered before the fetch, so a failed fetch or size check also removes it.
        fetched.Add(component.localPath);
        if (const auto status =
                FtpFetchFile(state, session, component.serverPath, component.localPath);
            status != 0) {
          return status;
        }
        if (GetFileSizeAndTime(state, component.localPath, component.fileSize,
                               component.modifiedTime) != 0) {
          state.SetError(component.serverPath);
          return kStatusDefinitionFetch;
        }
        record.totalSize += component.fileSize;
      }
      record.components.push_back(std::move(component));
    }
    // PACKAGE and DELETE lines, and skipped ones, add nothing.
  }
  // For example, a CONFIG total of 5000 with fetched components of 1200 and 1800 bytes gives an
  // extraSize of 2000.
  record.extraSize = declaredTotal - record.totalSize;
  return kStatusOk;
}

}  // namespace

// The line is reset first, so a skipped line leaves an empty keyword. Example: "file pkg/a.bin ,
// x.bin,; note" gives keyword FILE and fields "pkg/a.bin" and "x.bin", and the ';' at a field's
// start ends the line.
std::int32_t ReadDefinitionLine(std::string_view text, DefinitionLine& line) {
  line = DefinitionLine{};
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i == text.size() || text[i] == ';') return kStatusOk;  // empty or comment
  const std::size_t keywordStart = i;
  while (i < text.size() && !IsBlank(text[i])) ++i;
  const std::string keyword = Upper(text.substr(keywordStart, i - keywordStart));
  if (keyword != "CONFIG" && keyword != "PACKAGE" && keyword != "FILE" && keyword != "DELETE") {
    return kStatusDefinitionSyntax;
  }
  std::vector<std::string> fields;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i < text.size() && text[i] == ';') break;  // the rest is a comment
    const std::size_t fieldStart = i;
    while (i < text.size() && text[i] != ',') {
      if (!IsFieldCharacter(text[i])) return kStatusDefinitionSyntax;
      ++i;
    }
    std::string_view value = text.substr(fieldStart, i - fieldStart);
    while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
    // An empty field between two commas is kept as an empty string, while a trailing comma adds no
    // field.
    if (value.size() > kFieldMax || fields.size() == kMaxFields) return kStatusDefinitionSyntax;
    fields.emplace_back(value);
    if (i < text.size()) ++i;  // the ","
  }
  line.keyword = keyword;
  line.fields = std::move(fields);
  return kStatusOk;
}

std::int32_t FtpFetchFile(BuilderState& state, platform::desktop::FtpSession& session,
                          const std::string& serverPath, const std::string& localPath) {
  // If the local file failed, errno is reported; otherwise the session's FTP error code is
  // reported.
  if (session.GetFile(serverPath, localPath)) return kStatusOk;
  state.SetError(serverPath, session.LocalFileFailed() ? errno : session.ErrorCode());
  return kStatusDefinitionFetch;
}

std::int32_t ReadPackageDefinition(BuilderState& state, PackageRecord& record,
                                   const std::string& definitionServerPath) {
  record = PackageRecord{};
  record.headerName = platform::desktop::SplitPath(definitionServerPath).name;
  if (record.headerName.empty()) {
    state.SetError(definitionServerPath);
    return kStatusDefinitionNoName;
  }
  const auto& settings = state.settings;
  platform::desktop::FtpSession session;
  if (!session.Open(settings.serverAddress, settings.ftpUser, settings.ftpPassword,
                    platform::desktop::FtpDataMode::kPassive)) {
    state.SetError(definitionServerPath, session.ErrorCode());
    return kStatusDefinitionFetch;
  }
  FetchedFiles fetched;
  const std::string definitionCopy = NewTemporaryFile();
  if (definitionCopy.empty()) {
    state.SetError(definitionServerPath, errno);
    return kStatusDefinitionFetch;
  }
  fetched.Add(definitionCopy);
  if (const auto status = FtpFetchFile(state, session, definitionServerPath, definitionCopy);
      status != 0) {
    return status;
  }
  std::ifstream in(definitionCopy, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::int32_t status = BuildRecord(state, session, record, text, fetched);
  session.Close();
  // On success the definition copy is removed, and Keep leaves the component files to the caller.
  // On failure the destructor of fetched deletes them all.
  if (status == kStatusOk) {
    ::unlink(definitionCopy.c_str());
    fetched.Keep();
  }
  return status;
}

}  // namespace builder::core
