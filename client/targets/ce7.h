// What the CE 7 builds (rlift-b, rlift-c, rlift-g) share: the start-up rule
// and the status names of their update job.
#pragma once

#include "client/config/profile.h"

namespace client::targets {

constexpr bool SevenOrLater(std::uint32_t major, std::uint32_t /*minor*/) { return major >= 7; }

// Type 3 names another peripheral on these terminals.
inline constexpr StatusNames kCe7StatusNames{
    {L"Updating OS[%d]", L"Updating Monitor", L"Updating SPLASH", L"Updating External Agent",
     L"Updating PLATFORM", L"Updating APPL", L"Updating DATA", L"Updating PTBL", L"", L"", L"",
     L"Updating BL", L"", L"Updating OBM", L"Updating SS", L"Updating QSN", L"", L""},
    L"Updating DLO File",
    L"Updating UNKNOWN"};

}  // namespace client::targets
