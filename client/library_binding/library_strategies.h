// The library builds' strategies: the flash back end over the binding on the
// terminal the program runs on, and their adapter lookups.
#pragma once

#include <string>

#include "client/targets/client_program.h"

namespace platform::device::terminal {
class Registry;
}

namespace client::library_binding {

// The strategies of a library build ("rlift-h" ... "rlift-n").  The process
// becomes an application whose threads run in user mode, as on the device,
// so the binding's kernel-mode switch is what lets the library reach the
// flash.
client::targets::BuildStrategies LibraryStrategies(const client::targets::Profile& build);

// The registry walk of the active drivers that also takes an "NE2000"
// miniport, and falls back to "SMC91C111" when it met an NDS driver without
// a "Miniport" value.
bool LocateRfNetworkOrSmc91c111(const platform::device::terminal::Registry& registry,
                                std::wstring* adapter);

}  // namespace client::library_binding
