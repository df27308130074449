// The terminal's configuration-manager library as the client's soft-key
// layout asks it for an item: present or not by the terminal's profile, and
// every question recorded in the event log:
//
//   config item 7 read: 0
//   config library missing
#pragma once

#include <cstdint>

namespace platform::device::terminal {

class EventLog;
struct DeviceProfile;

// -1 when the terminal has no configuration-manager library (`value` is then
// left as it was); else 0 with the item's value written.  Only item 7 is
// known; another item reads as -1.
int ReadConfigurationItem(const DeviceProfile& profile, const EventLog* events, std::uint32_t item,
                          std::uint32_t* value);

}  // namespace platform::device::terminal
