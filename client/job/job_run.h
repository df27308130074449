// A run of the update job that a build brings of its own, in place of the
// reference's flash steps: the builds that stage every file into a download
// folder.  The update job keeps what is common to every build around it: the
// job and watcher threads, the keep-awake thread, the status dialog with its
// failure display and retries.
#pragma once

namespace client::core {

class JobRun {
 public:
  virtual ~JobRun() = default;
  // The run, while the keep-awake thread keeps the terminal awake: 0 or the
  // first error.  A failed run may be run again (RETRY, automatic retry).
  virtual int Run() = 0;
  // What follows once the keep-awake thread has stopped; the job result.
  // `rebooted` is set when the terminal was told to reboot.
  virtual int AfterRun(int result, bool* rebooted) = 0;
  // The last run failed on the network (the automatic retry applies).
  virtual bool networkError() const = 0;
};

}  // namespace client::core
