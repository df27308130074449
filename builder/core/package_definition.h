// A package described by a text definition on an FTP server: the record of
// the package module built from the definition's lines, with the component
// files fetched from the same server.  No command of the builder reaches it;
// it belongs with the package record's other readers.
//
// A definition line is a keyword (any case) ended by a blank or tab, then
// up to 9 fields separated by ",":
//   CONFIG  version, declared total size, -, config byte, REPLACE|FAILSAFE
//   FILE    server file, device path, APP_CREATED (else installed),
//           ERASE_ON_PURGE|ERASE_ON_DISCARD
//   PACKAGE ... and DELETE ... are recognised and left aside.
// A field holds at most 79 characters: letters, digits, blanks and tabs
// within it, and # * . / : \ _ ~.  Blanks before a field are not part of
// it, nor are those after it.  A field that starts with ";" begins a
// comment to the end of the line; empty and comment lines are skipped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "builder/core/builder_state.h"

namespace platform::desktop {
class FtpSession;
}

namespace builder::core {

enum DefinitionStatus : std::int32_t {
  kStatusDefinitionFetch = 8,         // a fetch failed: server path, FTP error
  kStatusDefinitionSyntax = 10,       // a line that is not a definition line
  kStatusDefinitionInstallMode = 11,  // CONFIG's fifth field is no mode
  kStatusDefinitionNoName = 13,       // the definition file has no name
};

// One line cut into its keyword (upper case) and fields.  An empty keyword
// means a line to skip.
struct DefinitionLine {
  std::string keyword;
  std::vector<std::string> fields;
};

// 0, or kStatusDefinitionSyntax for a line no definition may hold.
std::int32_t ReadDefinitionLine(std::string_view text, DefinitionLine& line);

// RETR in binary of `serverPath` into `localPath`: 0, or
// kStatusDefinitionFetch with the server path and the FTP error.
std::int32_t FtpFetchFile(BuilderState& state, platform::desktop::FtpSession& session,
                          const std::string& serverPath, const std::string& localPath);

// Fetches the definition at `definitionServerPath` over a session with the
// server, user and password of `state.settings`, and builds `record` from
// it (cleared first): `headerName` is the definition's file name without
// extension.  Every installed component is fetched into a temporary file
// of its own, which becomes its `localPath` (the caller removes them with
// DeleteComponentFiles); a failed reading removes those it fetched.
// Returns 0, 8, 10, 11 or 13.
std::int32_t ReadPackageDefinition(BuilderState& state, PackageRecord& record,
                                   const std::string& definitionServerPath);

}  // namespace builder::core
