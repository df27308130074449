// The library builds' flash back-end from the job's side: a library double
// staged on a simulated terminal, loaded through the terminal's loader and
// called through its exports, for each of the seven builds.
#include "client/library_binding/binding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/config/trace.h"
#include "client/library_binding/tests/fake_library.h"
#include "platform/device/hardware/kernel_mode.h"
#include "platform/device/hardware/machine.h"
#include "platform/device/terminal/clock.h"
#include "platform/device/terminal/last_error.h"
#include "platform/device/terminal/modules.h"
#include "platform/device/terminal/named_events.h"
#include "platform/device/terminal/terminal.h"

namespace client::library_binding {
namespace {

namespace fs = std::filesystem;
namespace terminal = platform::device::terminal;
namespace hardware = platform::device::hardware;
using testing::FakeCall;
using testing::FakeLibraryState;

// Every per-build loop below runs over these seven names.
const char* const kBuilds[] = {"rlift-h", "rlift-i", "rlift-j", "rlift-k",
                               "rlift-l", "rlift-m", "rlift-n"};

// The trace as one text, lines as the binding wrote them.
std::string Text(const core::MemoryTrace& trace) {
  // Lines are joined with no separator, since the binding ends its own lines with \r\n.
  std::string text;
  for (const auto& line : trace.lines()) text += line;
  return text;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives an empty string.
  return value != nullptr ? value : "";
}

class Binding : public ::testing::Test {
 protected:
  Binding() {
    // The process runs as an application and the thread starts in user mode, so a kernel-mode
    // switch by the binding can be seen and checked.
    hardware::BecomeApplicationProcess();
    hardware::SetThreadKernelMode(false);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // One terminal tree per test name, wiped first, so tests never share staged files.
    root_ = fs::path(::testing::TempDir()) / (std::string("binding-") + info->name());
    fs::remove_all(root_);
    std::string error;
    EXPECT_TRUE(terminal::Terminal::Create(root_, terminal::DeviceProfile::Default(), &error))
        << error;
    device_ = terminal::Terminal::Open(root_, &error);
    EXPECT_NE(device_, nullptr) << error;
    // The double built from FAKE_LIBRARY becomes the library at its plain location; modules_ is
    // rooted at \Windows.
    Stage("FAKE_LIBRARY", L"\\Windows\\RomScribe.dll");
    modules_ = std::make_unique<terminal::Modules>(device_->files(), L"\\Windows");
  }
  ~Binding() override {
    // Bindings hold a pointer to modules_, so they go before it, and the tree goes last.
    bindings_.clear();
    modules_.reset();
    fs::remove_all(root_);
  }

  // Puts a built library on the terminal under a device name.
  void Stage(const char* variable, const std::wstring& ce_path) {
    // Maps the device path to its host file; overwriting lets a later Stage replace the library
    // already staged.
    const auto host = device_->files().Resolve(ce_path);
    ASSERT_TRUE(host.has_value());
    fs::create_directories(host->parent_path());
    fs::copy_file(Env(variable), *host, fs::copy_options::overwrite_existing);
  }

  // Bindings are kept in bindings_ so the returned reference stays valid for the whole test;
  // flash_hook stays empty.
  LibraryBinding& Make(const char* build) {
    const BindingProfile* profile = BindingProfileOf(build);
    EXPECT_NE(profile, nullptr) << build;
    BindingServices services;
    services.modules = modules_.get();
    services.clock = &clock_;
    services.events = &events_;
    services.bus = &machine_.bus();
    services.trace = &trace_;
    bindings_.push_back(std::make_unique<LibraryBinding>(*profile, services));
    return *bindings_.back();
  }

  // The double inside the loaded library (loaded by `binding`).
  FakeLibraryState& Fake(const LibraryBinding& binding) {
    // Reads the double's state through its FakeState export; this needs the binding to have loaded
    // the module already.
    auto state = reinterpret_cast<testing::FakeLibraryStateFn>(
        modules_->GetProcAddressW(binding.module(), L"FakeState"));
    EXPECT_NE(state, nullptr);
    return *state();
  }

  std::string Traced() const { return Text(trace_); }

  fs::path root_;
  std::unique_ptr<terminal::Terminal> device_;
  std::unique_ptr<terminal::Modules> modules_;
  terminal::VirtualClock clock_;
  terminal::NamedEvents events_{clock_};
  hardware::Machine machine_{{}};
  core::MemoryTrace trace_;
  std::vector<std::unique_ptr<LibraryBinding>> bindings_;
};

// Every status the library can give, judged by each build: only 0 and the
// library's warnings are a written region; rlift-i also takes a reboot that
// came back.  The job sees the queried action, promoted on a warning.
TEST_F(Binding, FlashStatusesAreJudgedByEachBuildsSuccessSet) {
  struct Status {
    std::int32_t status;
    const char* meaning;
  };
  const Status statuses[] = {
      {0, "written"},           {-1, "erase or program failed"},  {-9, "image ended early"},
      {-36, "verify failed"},   {-101, "resources not released"}, {-102, "reboot came back"},
      {2, "library not loaded"}};
  for (const char* build : kBuilds) {
    for (const auto& s : statuses) {
      SCOPED_TRACE(std::string(build) + " status " + std::to_string(s.status) + " (" + s.meaning +
                   ")");
      // A fresh binding for each status, so no flash status or table carries over.
      LibraryBinding& binding = Make(build);
      auto* table = binding.USL_AllocateBuffer(1, 4096);
      ASSERT_NE(table, nullptr);
      // The double's state is set after the allocation, since the library is loaded only once the
      // allocation runs.
      Fake(binding).flash_status = s.status;
      Fake(binding).post_update_action = common::kActionWarmBootAtEnd;
      std::int32_t action = -1;
      const int written = binding.USL_UpdateRegion(1, table, 4096, &action);
      // 0 and -101 count as written for every build; -102 counts only for rlift-i, the build whose
      // success set takes both warnings.
      const bool expect_written = s.status == 0 || s.status == -101 ||
                                  (s.status == -102 && std::string(build) == "rlift-i");
      EXPECT_EQ(written, expect_written ? 1 : 0);
      // A written region with a warning promotes the queried AtEnd action to WarmBootNow; 0 and
      // failures leave it as queried.
      const std::int32_t expect_action = expect_written && s.status != 0
                                             ? common::kActionWarmBootNow
                                             : common::kActionWarmBootAtEnd;
      if (std::string(build) == "rlift-j") {
        EXPECT_EQ(action & 0xFFFF, expect_action);
        // Only the low 16 bits of the status survive. Example: -101 becomes 0xFF9B in the high
        // half.
        EXPECT_EQ(static_cast<std::uint32_t>(action) >> 16,
                  static_cast<std::uint32_t>(s.status) & 0xFFFF)
            << "the status rides in the high half";
      } else {
        EXPECT_EQ(action, expect_action);
      }
      EXPECT_EQ(binding.USL_DeallocateBuffer(1, table), 1u);
      // Every table the library allocated is freed by the binding's deallocation.
      EXPECT_EQ(Fake(binding).live_tables, 0);
    }
  }
}

TEST_F(Binding, EachBuildAsksForItsDownloadTypesPerRegion) {
  struct Case {
    std::int32_t type;
    std::uint32_t by_region;
    std::uint32_t os_else_records;
  };
  // For each region type: the expected download-type mask under the by-region rule and under the
  // OS-image-else-records rule.
  const Case cases[] = {{0, 5, 1}, {1, 5, 2}, {2, 2, 2}, {3, 1, 2},
                        {4, 7, 2}, {5, 7, 2}, {6, 2, 2}, {12, 2, 2}};
  for (const char* build : kBuilds) {
    LibraryBinding& binding = Make(build);
    auto* table = binding.USL_AllocateBuffer(0, 64);
    ASSERT_NE(table, nullptr) << build;
    // rlift-j and rlift-n are the builds that use the OS-image-else-records rule.
    const bool os_else_records = std::string(build) == "rlift-j" || std::string(build) == "rlift-n";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(build) + " type " + std::to_string(c.type));
      std::int32_t action = 0;
      binding.USL_UpdateRegion(c.type, table, 64, &action);
      // The last recorded call must be FlashUpdate, since the action query runs before it. The
      // region mask is 1 << type, for example 16 for type 4.
      const FakeCall& call = Fake(binding).calls.back();
      ASSERT_EQ(call.export_name, "FlashUpdate");
      EXPECT_EQ(call.region_mask, 1u << c.type);
      EXPECT_EQ(call.download_types, os_else_records ? c.os_else_records : c.by_region);
      EXPECT_EQ(call.table, table);
      EXPECT_EQ(call.actual_size, 64u);
    }
    binding.USL_DeallocateBuffer(0, table);
  }
}

// The library drives the hardware and must run in kernel mode; the two
// queries run in the caller's mode; the caller's mode is back after every
// call, whichever it was.
TEST_F(Binding, ExportsRunInKernelModeAndTheCallersModeIsPutBack) {
  for (const bool caller_kernel : {false, true}) {
    SCOPED_TRACE(caller_kernel ? "caller in kernel mode" : "caller in user mode");
    hardware::SetThreadKernelMode(caller_kernel);
    // A Modules of its own each pass, so the library is loaded again in the caller's mode.
    terminal::Modules modules(device_->files(), L"\\Windows");
    BindingServices services;
    services.modules = &modules;
    services.clock = &clock_;
    // rlift-i is used because it carries the Bluetooth glue and calls the library's boot exports.
    LibraryBinding binding(*BindingProfileOf("rlift-i"), services);
    auto* table = binding.USL_AllocateBuffer(0, 128);
    ASSERT_NE(table, nullptr);
    // The allocation ran in kernel mode, yet the caller's mode is back.
    EXPECT_EQ(hardware::InKernelMode(), caller_kernel);
    std::int32_t action = 0;
    binding.USL_UpdateRegion(0, table, 128, &action);
    EXPECT_EQ(hardware::InKernelMode(), caller_kernel);
    binding.USL_DeallocateBuffer(0, table);
    binding.USL_ColdBoot();
    binding.USL_WarmBoot();
    binding.RSX_BT_DlEnable(1);
    binding.RSX_BT_Reset();
    EXPECT_EQ(hardware::InKernelMode(), caller_kernel);
    auto* state = reinterpret_cast<testing::FakeLibraryStateFn>(
        modules.GetProcAddressW(binding.module(), L"FakeState"));
    ASSERT_NE(state, nullptr);
    const auto& calls = state()->calls;
    // The boot exports appear in the list because the double returns from them, and the binding
    // goes on.
    const std::vector<std::string> expected = {
        "AllocateLargeBuffer", "QueryPostUpdateAction", "FlashUpdate",   "FreeLargeBuffer",
        "FlashColdBoot",       "FlashWarmBoot",         "BlueToothDnld", "BlueToothReset"};
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].export_name, expected[i]);
      const bool query = calls[i].export_name == "QueryPostUpdateAction";
      // Only the action query runs in the caller's mode; every other export runs in kernel mode.
      EXPECT_EQ(calls[i].kernel_mode, query ? caller_kernel : true) << calls[i].export_name;
    }
  }
  // Leaves the thread in user mode for what runs next.
  hardware::SetThreadKernelMode(false);
}

TEST_F(Binding, TheLibraryIsLoadedLockedOnceByItsPlainNameAndNeverAgainAfterAFailure) {
  LibraryBinding& binding = Make("rlift-k");
  auto* table = binding.USL_AllocateBuffer(0, 256);
  ASSERT_NE(table, nullptr);
  // The first allocation loads the library locked, from \Windows by its plain name, and enters it
  // once.
  EXPECT_TRUE(modules_->IsLocked(binding.module()));
  EXPECT_EQ(modules_->PathOf(binding.module()), L"\\Windows\\RomScribe.dll");
  EXPECT_EQ(Fake(binding).dll_entries, 1);
  // The second allocation reuses the loaded module and traces that it was already loaded.
  auto* second = binding.USL_AllocateBuffer(0, 256);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, table) << "every call asks the library for a new table";
  EXPECT_EQ(modules_->loaded(), 1u);
  EXPECT_NE(Traced().find("Utility was already loaded\r\n"), std::string::npos);
  EXPECT_EQ(binding.USL_DeallocateBuffer(0, second), 1u);
  EXPECT_EQ(binding.USL_DeallocateBuffer(0, table), 1u);
  EXPECT_EQ(Fake(binding).live_tables, 0);

  // A library in the program's own folder comes before \Windows.
  Stage("FAKE_LIBRARY", L"\\Storage Card\\RomScribe.dll");
  // Checks the folder order of Modules itself: rooted at \Storage Card, the plain name resolves
  // there first.
  terminal::Modules card(device_->files(), L"\\Storage Card");
  const auto module = card.LoadDriver(L"RomScribe.dll");
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(card.PathOf(module), L"\\Storage Card\\RomScribe.dll");

  // A failed load: no second attempt, even once the file is there.
  for (const char* build : kBuilds) {
    SCOPED_TRACE(build);
    terminal::Modules empty(device_->files(), L"\\Windows");
    // Loads fail with module-not-found. Both allocations return null, and the module count stays
    // 0.
    empty.FailNextLoads(2, terminal::kErrorModNotFound);
    BindingServices services;
    services.modules = &empty;
    services.clock = &clock_;
    services.trace = &trace_;
    LibraryBinding failing(*BindingProfileOf(build), services);
    EXPECT_EQ(failing.USL_AllocateBuffer(0, 256), nullptr);
    EXPECT_EQ(failing.USL_AllocateBuffer(0, 256), nullptr);
    EXPECT_EQ(empty.loaded(), 0u);
    EXPECT_TRUE(failing.load_attempted());
    std::int32_t action = -1;
    // With no library, the update returns 0 and the action's low half stays 0, since no query
    // could run.
    EXPECT_EQ(failing.USL_UpdateRegion(0, nullptr, 0, &action), 0);
    EXPECT_EQ(action & 0xFFFF, 0) << "nothing to query";
    EXPECT_EQ(failing.USL_DeallocateBuffer(0, nullptr), 0u);
    EXPECT_EQ(failing.USL_WarmBoot(), 0);
    EXPECT_EQ(failing.USL_ColdBoot(), 0);
    // The failed calls leave the thread in user mode.
    EXPECT_FALSE(hardware::InKernelMode());
  }
}

// An instance of the library loaded the ordinary way keeps the locked load
// out; rlift-h frees it and loads again, the others give up.
TEST_F(Binding, OnlyRliftHFreesAnInstanceLoadedByNameAndLoadsAgain) {
  for (const char* build : kBuilds) {
    SCOPED_TRACE(build);
    terminal::Modules modules(device_->files(), L"\\Windows");
    // An ordinary load by name comes first, the case that keeps the locked load out.
    ASSERT_NE(modules.LoadLibraryW(L"RomScribe.dll"), nullptr);
    core::MemoryTrace trace;
    BindingServices services;
    services.modules = &modules;
    services.clock = &clock_;
    services.trace = &trace;
    LibraryBinding binding(*BindingProfileOf(build), services);
    auto* table = binding.USL_AllocateBuffer(0, 64);
    const bool retries = std::string(build) == "rlift-h";
    EXPECT_EQ(table != nullptr, retries);
    if (retries) {
      EXPECT_TRUE(modules.IsLocked(binding.module()));
      EXPECT_EQ(modules.loaded(), 1u);
      // rlift-h traces the refused load with its error, then the load that succeeded after
      // freeing, then the allocation.
      EXPECT_EQ(Text(trace),
                "\r\nRomScribe load error [0x20].\r\n"
                "\r\nRomScribe loaded successfully.\r\n"
                "RSX_AllocateLargeBuffer+\r\n")
          << "the first, refused load is traced with its error";
      binding.USL_DeallocateBuffer(0, table);
    }
  }
}

TEST_F(Binding, LoadTracesFollowTheBuild) {
  struct Case {
    const char* build;
    bool fail;
    const char* trace;
  };
  // The text each build traces for a load that succeeds or fails. It follows the build's trace
  // level: rlift-m writes only the load failure, rlift-l nothing, rlift-j the long USL steps as
  // well. rlift-h also notes the missing UnloadRSXEvent.
  const Case cases[] = {
      {"rlift-k", false,
       "\r\nRomScribe load error [0x0].\r\n\r\nRomScribe loaded "
       "successfully.\r\nRSX_AllocateLargeBuffer+\r\n"},
      {"rlift-k", true, "\r\nRomScribe load error [0x57].\r\nRomScribe could not be loaded.\r\n"},
      {"rlift-h", true,
       "USL:InitUSL() UnloadRSXEvent does not exist\r\n\r\nRomScribe load error [0x57].\r\n"
       "\r\nRomScribe unload error [0x7e].\r\n"},
      {"rlift-m", false, ""},
      {"rlift-m", true, "RomScribe could not be loaded.\r\n"},
      {"rlift-l", true, ""},
      {"rlift-j", true,
       "USL_AllocateBuffer: Call InitUSL() ...\r\nUSL_AllocateBuffer: Call RSX_LoadUtility() "
       "...\r\n"
       "\r\nRomScribe load error [0x57].\r\nRomScribe could not be loaded.\r\n"
       "USL_AllocateBuffer: lpBufferTable 008\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.build) + (c.fail ? " failing" : ""));
    terminal::Modules modules(device_->files(), L"\\Windows");
    // One refused load with the error 0x57, the code the expected texts show.
    if (c.fail) modules.FailNextLoads(1, 0x57);
    terminal::NamedEvents events(clock_);
    core::MemoryTrace trace;
    BindingServices services;
    services.modules = &modules;
    services.clock = &clock_;
    services.events = &events;
    services.trace = &trace;
    LibraryBinding binding(*BindingProfileOf(c.build), services);
    auto* table = binding.USL_AllocateBuffer(0, 64);
    EXPECT_EQ(Text(trace), c.trace);
    if (table != nullptr) binding.USL_DeallocateBuffer(0, table);
  }
}

TEST_F(Binding, MissingExportsAreNotCalledAndGiveTheirValues) {
  // Overwrites the staged library with a double that loads but lacks the flash exports.
  Stage("FAKE_LIBRARY_BARE", L"\\Windows\\RomScribe.dll");
  for (const char* build : kBuilds) {
    SCOPED_TRACE(build);
    terminal::Modules modules(device_->files(), L"\\Windows");
    core::MemoryTrace trace;
    BindingServices services;
    services.modules = &modules;
    services.clock = &clock_;
    services.trace = &trace;
    LibraryBinding binding(*BindingProfileOf(build), services);
    EXPECT_EQ(binding.USL_AllocateBuffer(0, 64), nullptr);
    ASSERT_NE(binding.module(), nullptr) << "the library itself loaded";
    // rlift-l and rlift-m do not write the GetProcAddress line.
    const bool traces = std::string(build) != "rlift-l" && std::string(build) != "rlift-m";
    EXPECT_EQ(Text(trace).find("GetProcAddress failed - RSX_AllocateLargeBuffer\r\n") !=
                  std::string::npos,
              traces);
    common::LARGE_BUFFER_ENTRY table[] = {{nullptr, 0}};
    std::int32_t action = -1;
    // A missing export is not called: the status says the library is not loaded.
    EXPECT_EQ(binding.RSX_FlashUpdate(nullptr), common::kFlashLibraryNotLoaded);
    EXPECT_EQ(binding.USL_UpdateRegion(0, table, 0, &action), 0);
    EXPECT_EQ(action & 0xFFFF, 0);
    EXPECT_EQ(binding.USL_DeallocateBuffer(0, table), 0u);
    EXPECT_EQ(binding.RSX_QueryVersionInfo(nullptr), 0u);
    // Missing exports leave the thread in user mode, since no export was run.
    EXPECT_FALSE(hardware::InKernelMode());
  }
}

// Another process holding "UnloadRSXEvent" is told to let go, and given
// time; without one, the event is made and closed again.
TEST_F(Binding, StartUpHandshakeAndRegisterBlockPerBuild) {
  for (const char* build : kBuilds) {
    for (const bool other_process : {false, true}) {
      SCOPED_TRACE(std::string(build) + (other_process ? " with a holder" : ""));
      terminal::NamedEvents events(clock_);
      std::shared_ptr<terminal::NamedEvents::Handle> holder;
      // Another process's hold on the unload event, made before InitUSL runs.
      if (other_process)
        holder = events.CreateEventW(true, false, LibraryBinding::kUnloadEventName);
      BindingServices services;
      services.modules = modules_.get();
      services.clock = &clock_;
      services.events = &events;
      services.bus = &machine_.bus();
      LibraryBinding binding(*BindingProfileOf(build), services);
      const auto before = clock_.Now();
      binding.InitUSL();
      const bool handshake = std::string(build) == "rlift-h" || std::string(build) == "rlift-i";
      if (other_process) {
        // Only rlift-h and rlift-i signal the holder once, then wait at least 1000 ms on the
        // program's clock.
        EXPECT_EQ(holder->times_set(), handshake ? 1 : 0);
        EXPECT_GE(clock_.Now() - before, terminal::Milliseconds(handshake ? 1000 : 0));
      }
      // With no holder, the event InitUSL made is closed again and no longer exists.
      EXPECT_FALSE(!other_process && events.Exists(LibraryBinding::kUnloadEventName))
          << "closed again";
      // rlift-h, rlift-i, rlift-k and rlift-m map the register block; the others leave
      // register_block at 0.
      const bool maps =
          handshake || std::string(build) == "rlift-k" || std::string(build) == "rlift-m";
      EXPECT_EQ(binding.register_block() != 0, maps);
    }
  }
}

TEST_F(Binding, RliftNRebootsThroughBootctlWhenItIsThere) {
  LibraryBinding& binding = Make("rlift-n");
  auto* table = binding.USL_AllocateBuffer(0, 64);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(binding.USL_DeallocateBuffer(0, table), 1u);
  // Without bootctl.dll, both boots return 0.
  EXPECT_EQ(binding.USL_WarmBoot(), 0) << "no bootctl.dll: nothing happens";
  EXPECT_EQ(binding.USL_ColdBoot(), 0);
  // The double staged as bootctl.dll gives the binding Reboot and Coldboot to call.
  Stage("FAKE_LIBRARY", L"\\Windows\\bootctl.dll");
  EXPECT_EQ(binding.USL_WarmBoot(), 1);
  EXPECT_EQ(binding.USL_ColdBoot(), 1);
  const auto bootctl = modules_->GetModuleHandleW(L"bootctl.dll");
  ASSERT_NE(bootctl, nullptr);
  auto* state = reinterpret_cast<testing::FakeLibraryStateFn>(
      modules_->GetProcAddressW(bootctl, L"FakeState"))();
  ASSERT_EQ(state->calls.size(), 2u);
  EXPECT_EQ(state->calls[0].export_name, "Reboot");
  // The warm boot calls Reboot with 1.
  EXPECT_EQ(state->calls[0].argument, 1u);
  EXPECT_EQ(state->calls[1].export_name, "Coldboot");
  // This build never calls the library's own boot exports.
  for (const auto& call : Fake(binding).calls)
    EXPECT_TRUE(call.export_name != "FlashWarmBoot" && call.export_name != "FlashColdBoot")
        << call.export_name;
}

TEST_F(Binding, BluetoothGlueLoadsTheLibraryWithoutTheStartUp) {
  LibraryBinding& binding = Make("rlift-i");
  // The Bluetooth call loads the library by itself, without the start-up, and passes its argument
  // through.
  EXPECT_EQ(binding.RSX_BT_DlEnable(3), 1u);
  ASSERT_NE(binding.module(), nullptr);
  // load_attempted stays false, so the job's first allocation still runs InitUSL and the utility
  // load.
  EXPECT_FALSE(binding.load_attempted()) << "the job's first allocation still runs the start-up";
  EXPECT_EQ(Fake(binding).calls.back().argument, 3u);
  // An absent version export gives 0.
  EXPECT_EQ(binding.RSX_QueryVersionInfo(nullptr), 0u) << "this library has no version export";
}

}  // namespace
}  // namespace client::library_binding
