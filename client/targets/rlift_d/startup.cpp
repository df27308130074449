/*
 * Checks, in order, for a running instance's window, the OS rule, the configuration and the main
 * window; each failure returns its exit code, otherwise the job's result.
 */
#include "client/targets/rlift_d/startup.h"

namespace client::targets::rlift_d {

int WinMain(StartupEnvironment& env) {
  if (std::uint32_t first = env.applications.FindWindowByClass(kMainWindowClass); first != 0) {
    env.applications.SetForegroundWindow(first);
    return kExitOtherInstance;
  }
  // A null rule fails like an unsupported version.
  if (env.os_rule == nullptr || !env.os_rule(env.os_major, env.os_minor)) {
    return kExitOldSystem;
  }
  if (const int config = env.load_config(); config != 0) {
    env.show_config_error(config);
    return kExitConfigFailed;
  }
  if (!env.run_main_window()) {
    return kExitNoMainWindow;
  }
  return env.job_result();
}

}  // namespace client::targets::rlift_d
