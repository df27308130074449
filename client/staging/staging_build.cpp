/*
 * Builds the job run for the two staging builds. MakeStagingBuildRun first sets the transfer's
 * fetch options for the build. It then creates a TerminalStagingRun, which owns the process
 * launcher, the foreign-window list and the OS-update steps, and wires them into a StagingRun
 * through its services. StagingStrategies pairs that run factory with an adapter lookup that picks
 * each build's list of known adapters.
 */
#include "client/staging/staging_build.h"

#include <memory>
#include <string>
#include <vector>

#include "client/job/foreign_windows.h"
#include "client/job/screens.h"
#include "client/net/ftp_transfer.h"
#include "client/staging/os_update_steps.h"
#include "platform/device/terminal/ip_helper.h"
#include "platform/device/terminal/processes.h"
#include "platform/device/terminal/terminal.h"

namespace client::staging {
namespace {

namespace terminal = platform::device::terminal;

// The run with the programs it starts (the cabinet installer).
class TerminalStagingRun final : public core::JobRun {
 public:
  // The members are initialised in declaration order. processes_, foreign_windows_ and
  // os_update_steps_ are therefore built before run_, which receives references to them through
  // Services and Closing. Moving run_ above them would hand it unconstructed objects.
  TerminalStagingRun(StagingBuild build, targets::JobRunContext& context)
      : processes_(context.build.terminal.folder(), context.build.terminal.files(),
                   context.build.terminal.events()),
        foreign_windows_(context.build.windows),
        os_update_steps_(context.build.terminal.files(), context.steps, Closing(context)),
        run_(build, context.state, Services(build, context)) {}

  int Run() override { return run_.Run(); }
  int AfterRun(int result, bool* rebooted) override { return run_.AfterRun(result, rebooted); }
  bool networkError() const override { return run_.networkError(); }
  // This is not an override; it is reached only through the callback that MakeStagingBuildRun
  // returns.
  bool AfterStatusDialog() { return run_.AfterStatusDialog(); }

 private:
  // The OS-update build closes other programs without putting its status
  // screen back to full size after each.
  OsUpdateClosing Closing(targets::JobRunContext& context) {
    // The lambda keeps a reference to the context's screens, so those screens must outlive the
    // run.
    core::Screens& screens = context.screens;
    return OsUpdateClosing{&foreign_windows_, &context.build.clock,
                           [&screens](std::wstring_view line1, std::wstring_view line2) {
                             // The views are copied into strings so that a null-terminated pointer
                             // can be passed.
                             screens.SetStatusLines(std::wstring(line1).c_str(),
                                                    std::wstring(line2).c_str());
                           }};
  }

  StagingRunServices Services(StagingBuild build, targets::JobRunContext& context) {
    terminal::Terminal& device = context.build.terminal;
    core::Screens& screens = context.screens;
    core::ServerTransfer* transfer = context.transfer;
    // Only the OS-update call build swaps in the wrapping steps. The other build uses the
    // context's steps directly. The final field, resume_offset, starts empty.
    StagingRunServices services{device.files(),
                                device.registry(),
                                device.events(),
                                processes_,
                                context.build.clock,
                                build == StagingBuild::kOsUpdateCall
                                    ? static_cast<core::JobSteps&>(os_update_steps_)
                                    : context.steps,
                                transfer,
                                context.trace,
                                [&screens](const wchar_t* line1, const wchar_t* line2) {
                                  screens.SetStatusLines(line1, line2);
                                },
                                context.power_status,
                                context.battery_dialog,
                                context.free_space,
                                {}};
    // With no transfer engine, resume_offset stays empty.
    if (transfer != nullptr) {
      services.resume_offset = [transfer] { return transfer->connection().resume_offset(); };
    }
    return services;
  }

  terminal::TerminalProcesses processes_;
  core::ForeignWindowList foreign_windows_;
  OsUpdateBuildSteps os_update_steps_;  // the OS-update build's deletes
  StagingRun run_;
};

}  // namespace

// Examples: 4096 gives 4096; 0 or -5 gives 65535; 65535 and anything larger gives 65535.
std::uint32_t FileBlockOf(std::int32_t transferBlockSize) {
  constexpr std::uint32_t kWholeBuffer = 65535;
  return transferBlockSize >= 1 && transferBlockSize < static_cast<std::int32_t>(kWholeBuffer)
             ? static_cast<std::uint32_t>(transferBlockSize)
             : kWholeBuffer;
}

void SetFetchOptions(StagingBuild build, const core::ClientState& state,
                     core::TransferOptions& options) {
  if (build == StagingBuild::kLoaderHandoff) {
    options.file_block = FileBlockOf(state.transferBlockSize);
    // A pause of zero or below becomes no pause at all.
    options.pause_ms =
        state.transferPauseMs > 0 ? static_cast<std::uint32_t>(state.transferPauseMs) : 0;
  } else {
    // The other build ignores the client's block and pause settings altogether.
    options.file_block = 65535;
    options.write_each_piece = true;
    options.rest_before_data_connection = true;
    options.long_progress_texts = true;
  }
}

targets::BuildJobRun MakeStagingBuildRun(StagingBuild build, targets::JobRunContext& context) {
  // Without a transfer engine, no options are touched.
  if (core::ServerTransfer* transfer = context.transfer) {
    SetFetchOptions(build, context.state, transfer->options());
  }
  auto run = std::make_unique<TerminalStagingRun>(build, context);
  // The callback keeps a raw pointer, which stays valid only as long as the returned BuildJobRun
  // still owns the run.
  TerminalStagingRun* raw = run.get();
  return targets::BuildJobRun{std::move(run), [raw] { return raw->AfterStatusDialog(); }};
}

bool LookupAdapterByName(terminal::IpHelper& network, std::span<const std::string_view> known,
                         std::wstring* name) {
  name->clear();
  // Sizing takes two calls. The first call passes no buffer and must answer with buffer overflow.
  // Any other answer, including plain success, counts as a failure, as does a failing second call.
  std::uint32_t size = 0;
  std::vector<terminal::IpAdapterInfo> adapters;
  if (network.GetAdaptersInfo(nullptr, &size) != terminal::kErrorBufferOverflow ||
      network.GetAdaptersInfo(&adapters, &size) != 0) {
    return false;
  }
  // Adapters form the outer loop, so the terminal's order decides between several known adapters,
  // not the order of `known`.
  for (const auto& adapter : adapters) {
    for (std::string_view listed : known) {
      // The comparison is exact and case-sensitive.
      if (adapter.AdapterName == listed) {
        const std::string_view stem =
            std::string_view(adapter.AdapterName).substr(0, adapter.AdapterName.size() - 1);
        name->assign(stem.begin(), stem.end());
        return true;
      }
    }
  }
  return false;
}

targets::BuildStrategies StagingStrategies(StagingBuild build) {
  targets::BuildStrategies strategies;
  strategies.job_run = [build](targets::JobRunContext& context) {
    return MakeStagingBuildRun(build, context);
  };
  strategies.locate_adapter = [build](targets::BuildContext& context, std::wstring* adapter) {
    // A fresh IpHelper is built for each lookup from the terminal's profile and clock.
    terminal::IpHelper network(context.terminal.profile(), context.clock);
    if (build == StagingBuild::kLoaderHandoff)
      return LookupAdapterByName(network, kLoaderHandoffAdapters, adapter);
    return LookupAdapterByName(network, kOsUpdateCallAdapters, adapter);
  };
  return strategies;
}

}  // namespace client::staging
