/*
 * Turns builder status codes into "[code] text" messages and sends message boxes to their
 * destination. FormatStatusText finds the code in a fixed table. The entry's Detail decides
 * whether the last error text, the last error code, both or neither follow the text, and the
 * entry's `after` text ends the message. A code that is not in the table gives "Unknown error".
 * The BuilderState overload takes both details from the state. The two show functions pass their
 * caption to Show, which uses the state's MessageSink when one is set and standard error
 * otherwise.
 */
#include "builder/core/status.h"

#include <cstdio>
#include <iostream>

#include "builder/core/builder_state.h"

namespace builder::core {
namespace {

// What follows a status text: nothing, the last error text, the last error code in brackets, or
// the text followed by ": [code]".
enum class Detail { kNone, kText, kCode, kTextAndCode };

struct StatusText {
  std::int32_t code;
  const char* text;
  Detail detail;
  // Text added after the detail. It is empty by default, and in this table only code 133 sets it.
  const char* after = "";
};

// The texts are the system's own, spelling included; users and scripts
// match them.
constexpr StatusText kStatusTexts[] = {
    {1, "Could not open file - ", Detail::kText},
    {2, "Error occured while writing file - ", Detail::kText},
    {3, "Error occurred while reading file - ", Detail::kText},
    {5, "FTP connect error: ", Detail::kCode},
    {6, "FTP open error: ", Detail::kCode},
    {7, "Unable to  create directory - ", Detail::kTextAndCode},
    {9, "FTP put file error - ", Detail::kTextAndCode},
    {12, "Package Version required", Detail::kNone},
    {18, "Get dir error: ", Detail::kCode},
    {101, "Package Name required", Detail::kNone},
    {103, "Error opening image file - ", Detail::kText},
    {106, "Error creating response file - ", Detail::kText},
    {107, "Error opening ROMLIFT Utility", Detail::kNone},
    {109, "Error opening shortcut file - ", Detail::kText},
    {110, "Error launching Rec2Raw utility - ", Detail::kCode},
    {111, "Error converting HEX file - ", Detail::kText},
    {112, "Device Type required", Detail::kNone},
    {113, "Error converting platform image", Detail::kNone},
    {114, "Error converting application image", Detail::kNone},
    {115, "Error converting OS image", Detail::kNone},
    {116, "Error appending platform image", Detail::kNone},
    {117, "Error appending application image", Detail::kNone},
    {118, "Error compressing merged image", Detail::kNone},
    {119, "Invalid partition table", Detail::kNone},
    {120, "Folder required", Detail::kNone},
    {121, "Image required", Detail::kNone},
    {122, "Image must have .car extension", Detail::kNone},
    {123, "Error generating application archive", Detail::kNone},
    {124, "Empty file - ", Detail::kText},
    {125, "Empty folder - ", Detail::kText},
    {126, "Invalid file - ", Detail::kText},
    {127, "Error opening ULDRSETTINGS.CFG", Detail::kNone},
    {128, "Error converting BMP file - ", Detail::kText},
    {129, "Error launching Bmp2Rec utility - ", Detail::kCode},
    {130, "Must install ZLIB dlls", Detail::kNone},
    {131, "Invalid package name - ", Detail::kText},
    {132, "Unknown partition type - ", Detail::kText},
    {133, "Package locked by a deploy - ", Detail::kText,
     " (when no deploy of this package is running, remove that folder on the server and deploy "
     "again)"},
    {140, "Too many partition rows - ", Detail::kText},
    {141, "No partition rows - ", Detail::kText},
    {142, "Unknown project section - ", Detail::kText},
    {143, "Image outside its partition - ", Detail::kText},
    {144, "Image too large for the client - ", Detail::kText},
    {145, "Image name the client cannot read - ", Detail::kText},
    {146, "Client Directory required - ", Detail::kText},
    {147, "Invalid package folder - ", Detail::kText},
};

}  // namespace

std::string FormatStatusText(std::int32_t code, std::string_view lastErrorText,
                             long lastErrorCode) {
  // Every message starts with the code in brackets, whether or not the table knows it.
  std::string text = "[" + std::to_string(code) + "] ";
  // A linear search in which the first matching entry wins. For example, code 7 with text "/pkgs"
  // and code 550 gives "[7] Unable to  create directory - /pkgs: [550]".
  for (const auto& entry : kStatusTexts) {
    if (entry.code != code) continue;
    text += entry.text;
    switch (entry.detail) {
      case Detail::kNone:
        break;
      case Detail::kText:
        text += lastErrorText;
        break;
      case Detail::kCode:
        // Code 5 with last error code 530 gives "[5] FTP connect error: [530]", and the last error
        // text is ignored.
        text += "[" + std::to_string(lastErrorCode) + "]";
        break;
      case Detail::kTextAndCode:
        text += std::string(lastErrorText) + ": [" + std::to_string(lastErrorCode) + "]";
        break;
    }
    return text + entry.after;
  }
  // A code that appears in Status but not in the table, such as 4, gives "[4] Unknown error".
  return text + "Unknown error";
}

std::string FormatStatusText(const BuilderState& state, std::int32_t code) {
  return FormatStatusText(code, state.lastErrorText, state.lastErrorCode);
}

namespace {
void Show(BuilderState& state, std::string_view caption, std::string_view text) {
  // With no sink set, as in batch mode without a GUI, the message goes to standard error as
  // "caption: text".
  if (state.messages != nullptr) {
    state.messages->ShowWarning(caption, text);
  } else {
    std::cerr << caption << ": " << text << '\n';
  }
}
}  // namespace

void ShowErrorBox(BuilderState& state, std::string_view text) { Show(state, kErrorCaption, text); }

void ShowInformationError(BuilderState& state, std::string_view text) {
  Show(state, kInformationCaption, text);
}

}  // namespace builder::core
