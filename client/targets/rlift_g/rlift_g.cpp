// rlift-g: see profile.h for how it differs from the reference build.  The
// cradle and scanner updaters are programs stored on the terminal.
#include <memory>
#include <string>

#include "client/config/trace.h"
#include "client/targets/client_program.h"
#include "client/targets/rlift_g/executables_step.h"
#include "client/targets/rlift_g/profile.h"
#include "client/targets/rlift_g/updaters.h"
#include "platform/device/terminal/processes.h"
#include "platform/device/terminal/terminal.h"

namespace {

namespace targets = client::targets;
namespace rlift_g = client::targets::rlift_g;
namespace terminal = platform::device::terminal;

// The step with the programs it starts, for the life of the job.
class ProgramUpdaters final : public targets::ExecutablesStep {
 public:
  // The members are built in declaration order, and each later one is built from the one before
  // it: table_ from the terminal's folder, files and events, programs_ from table_, and updaters_
  // from programs_. The three fields below must therefore keep their order.
  ProgramUpdaters(targets::BuildContext& context, const rlift_g::UpdaterNames& names)
      : table_(context.terminal.folder(), context.terminal.files(), context.terminal.events()),
        programs_(table_),
        updaters_(context.terminal.files(), programs_, context.clock, Trace(context.trace), names) {
  }

  void PerformExecutables(const targets::ExecutablesContext& context) override {
    // The step holds no logic of its own and hands every call to updaters_.
    updaters_.PerformExecutables(context);
  }

 private:
  // A null trace becomes an empty std::function, so Updaters gets no trace sink instead of a
  // callback that would dereference null.
  static std::function<void(const std::string&)> Trace(client::core::Trace* trace) {
    if (trace == nullptr) {
      return {};
    }
    return [trace](const std::string& line) { trace->Line(line); };
  }

  terminal::TerminalProcesses table_;
  rlift_g::TerminalPrograms programs_;
  rlift_g::Updaters updaters_;
};

}  // namespace

// names is captured by reference in both strategies. The -# group handler fills it during
// configuration and the executables step reads it later, so it has to live as long as RunClient
// runs.
int main(int argc, char** argv) {
  rlift_g::UpdaterNames names;
  targets::BuildStrategies strategies;
  // Each -# group arrives as a number and two words. ApplyUpdaterGroup sets the cradle pair for 3
  // and the scanner pair for 4, and answers kErrSyntax for other numbers or for a word longer than
  // 63 characters.
  strategies.own_hash_group = [&names](std::int32_t number, std::wstring_view program,
                                       std::wstring_view argument_file) {
    return rlift_g::ApplyUpdaterGroup(number, program, argument_file, names);
  };
  // The job calls this factory with its BuildContext once the terminal exists, and the returned
  // step owns the process table it starts programs through.
  strategies.executables =
      [&names](targets::BuildContext& context) -> std::unique_ptr<targets::ExecutablesStep> {
    return std::make_unique<ProgramUpdaters>(context, names);
  };
  return targets::RunClient(targets::kRliftG, strategies, argc, argv);
}
