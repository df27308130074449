/*
 * Answers a configuration-item request from the terminal's profile: only item 7 is served, from
 * the profile's optional value, and each outcome (library missing, item unknown, or the value
 * read) is appended to the event log when one is given.
 */
#include "platform/device/terminal/config_manager.h"

#include <string>

#include "platform/device/terminal/event_log.h"
#include "platform/device/terminal/terminal.h"

namespace platform::device::terminal {

int ReadConfigurationItem(const DeviceProfile& profile, const EventLog* events, std::uint32_t item,
                          std::uint32_t* value) {
  // An absent item 7 stands for the whole library being missing, so this comes before the item
  // check: asking for item 3 on such a profile logs "config library missing".
  if (!profile.config_item7) {
    if (events != nullptr) {
      events->Append("config", "config library missing");
    }
    return -1;
  }
  // A null `value` also reads as an unknown item, so nothing is written.
  if (item != 7 || value == nullptr) {
    if (events != nullptr) {
      events->Append("config", "config item " + std::to_string(item) + " unknown");
    }
    return -1;
  }
  *value = *profile.config_item7;
  if (events != nullptr) {
    events->Append("config", "config item 7 read: " + std::to_string(*value));
  }
  return 0;
}

}  // namespace platform::device::terminal
