// The time the event log writes on each line: the clock of the program
// running on the terminal, in milliseconds since that program started.
//
// A client program registers its clock (the terminal's clock, which skips
// settle times and countdowns); a program without one counts the wall time
// since its process started.  The registration lives in one small shared
// library, so a flash library or boot library loaded into the program (with
// its own copy of everything else) writes the program's time too.
#pragma once

#include <cstdint>

namespace platform::device::terminal {

class Clock;

// From now on lines carry `clock`'s time; nullptr goes back to the wall time
// since the process started.  The clock must outlive its registration.
void SetProgramClock(const Clock* clock);

// Milliseconds on the program's clock.
std::int64_t ProgramTimeMs();

}  // namespace platform::device::terminal
