// The back-end a terminal's RSX1: driver gets when nobody names one: the
// staged library, or the recording stand-in without it.  Apart from the
// library's loader, so that a program that loads the library itself does not
// take the stand-in (and the crypto library it hashes requests with).
#include <filesystem>

#include "platform/device/romscribe_backend/romscribe_backend.h"
#include "platform/device/terminal/file_system.h"

namespace platform::device::romscribe_backend {

std::unique_ptr<terminal::FlashDriverBackEnd> MakeDefaultBackEnd(
    const terminal::FileSystem& files, const terminal::DriverScript& script,
    const terminal::EventLog* events, std::string* why) {
  std::string error = "no \\Windows\\RomScribe.dll";
  const auto library = files.Resolve(L"\\Windows\\RomScribe.dll");
  if (library && std::filesystem::is_regular_file(*library)) {
    if (auto back_end = RomScribeBackEnd::Load(*library, &error)) {
      if (why != nullptr) *why = "RomScribe.dll loaded";
      return back_end;
    }
  }
  if (why != nullptr) *why = "recording back-end: " + error;
  return std::make_unique<terminal::RecordingFlashBackEnd>(script, events);
}

}  // namespace platform::device::romscribe_backend
