// Which lights of rlift-c's LED error scheme a failed run blinks, by the
// run's result: the connection light for a server that cannot be reached or
// logged in to, the space light for a flash buffer that cannot be had, all
// three for the other failures the person must see.  A broken transfer
// blinks nothing in the job (the watcher's LED error follows when the job
// runs again), nor does a low battery here (its own LED error is shown at
// the battery check).
#pragma once

namespace client::targets::rlift_c {

// 0 when the run shows no LED error for that result.
int LedMaskForResult(int result);

}  // namespace client::targets::rlift_c
