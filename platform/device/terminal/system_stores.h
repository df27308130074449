// The two calls by which a program of the terminal opens one of its system
// certificate stores, "MY" or "Root": CertOpenStore with the system-store
// provider, or CertOpenSystemStoreW.  Both reach the same stores (the
// folders of cert_stores.h); the terminal's event log records which call
// opened which store, e.g. "open MY by CertOpenSystemStoreW".
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/device/terminal/cert_stores.h"

namespace platform::device::terminal {

class EventLog;

enum class SystemStoreCall {
  kCertOpenStore,
  kCertOpenSystemStoreW,
};

std::string_view SystemStoreCallName(SystemStoreCall call);

// The stores of the terminal folder, opened under `name` ("MY" or "Root",
// in any case); nothing for another name.  `events` may be null.
std::optional<CertificateStores> OpenSystemStore(const std::filesystem::path& terminal_folder,
                                                 std::string_view name, SystemStoreCall call,
                                                 const EventLog* events);

}  // namespace platform::device::terminal
