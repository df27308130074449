// Which lights of rlift-c's LED error scheme a failure blinks, by where the
// job failed: the connection light for a server that cannot be reached or
// logged in to, the space light for a flash buffer (or room for an archive)
// that cannot be had, all three for the other failures the person must see.
// A broken transfer blinks nothing in the job (the watcher's LED error
// follows when the job runs again); a low battery blinks its own light at
// the battery check.
#pragma once

#include "client/config/strategies.h"

namespace client::targets::rlift_c {

// 0 when the job shows no LED error there.
int LedMaskFor(JobFailure where);

}  // namespace client::targets::rlift_c
