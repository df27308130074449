/*
 * Decides whether a requested system store name is one of the terminal's two and logs each attempt
 * with the call that made it. On success it hands back the certificate stores of the terminal
 * folder.
 */
#include "platform/device/terminal/system_stores.h"

#include <string>

#include "platform/device/terminal/event_log.h"

namespace platform::device::terminal {
namespace {

// Compares ASCII letters without case, so "root" and "ROOT" both match "Root"; every other byte
// must be equal.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view SystemStoreCallName(SystemStoreCall call) {
  return call == SystemStoreCall::kCertOpenSystemStoreW ? "CertOpenSystemStoreW" : "CertOpenStore";
}

std::optional<CertificateStores> OpenSystemStore(const std::filesystem::path& terminal_folder,
                                                 std::string_view name, SystemStoreCall call,
                                                 const EventLog* events) {
  // The attempt is logged before the refusal, so refused names appear too, e.g. "open CA by
  // CertOpenStore refused".
  const bool known = SameName(name, "MY") || SameName(name, "Root");
  if (events != nullptr) {
    events->Append("certstore", "open " + std::string(name) + " by " +
                                    std::string(SystemStoreCallName(call)) +
                                    (known ? "" : " refused"));
  }
  if (!known) {
    return std::nullopt;
  }
  // The name only gates access: both accepted names give stores over the same terminal folder.
  return CertificateStores(terminal_folder);
}

}  // namespace platform::device::terminal
