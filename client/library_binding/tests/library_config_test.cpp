// The older generation's configuration as each library build reads it: soft
// keys, option -N, no GAR mode, the partition-table rule and the buffer size
// that type-99 files count for; and the adapter walk of rlift-n.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/config/config.h"
#include "client/config/tests/config_fixture.h"
#include "client/library_binding/library_strategies.h"
#include "client/targets/rlift_h/profile.h"
#include "client/targets/rlift_j/profile.h"
#include "client/targets/rlift_k/profile.h"
#include "client/targets/rlift_l/profile.h"
#include "client/targets/rlift_m/profile.h"
#include "client/targets/rlift_n/profile.h"

namespace client::core::testing {
namespace {

namespace targets = client::targets;

// Runs the configuration loader once for each of the six library build profiles and checks the
// per-build rules, then checks rlift-n's adapter lookup against hand-built registry layouts. The
// fixture's LoadAs wraps the simulated device's files and registry in a ConfigEnvironment and
// calls LoadConfig with the current profile, so whatever a test writes to files or the registry
// beforehand is what that load reads. The adapter test stands apart from the fixture and builds a
// fresh terminal for each case.
const targets::Profile* const kProfiles[] = {&targets::kRliftH, &targets::kRliftJ,
                                             &targets::kRliftK, &targets::kRliftL,
                                             &targets::kRliftM, &targets::kRliftN};

class LibraryConfig : public TerminalFixture,
                      public ::testing::WithParamInterface<const targets::Profile*> {
 protected:
  const targets::Profile& build() const { return *GetParam(); }
  // Compares the build's profile name with a string such as "rlift-j", so one test body can pick
  // the expectations that differ per build.
  bool Is(std::string_view name) const { return build().name.value == name; }
  int LoadAs(std::wstring_view command_line) {
    ConfigEnvironment environment{device_->files(), device_->registry(), &trace_, {}};
    return LoadConfig(command_line, environment, state_, build());
  }
};

TEST_P(LibraryConfig, SoftKeysDefaultPerBuildAndYieldToTheAgent) {
  ASSERT_EQ(LoadAs(L"-pPKG"), 0);
  // rlift-j is the one build expecting defaults 37 and 39; every other build expects 123 and 124.
  const std::uint32_t key1 = Is("rlift-j") ? 37 : 123;
  const std::uint32_t key2 = Is("rlift-j") ? 39 : 124;
  EXPECT_EQ(state_.softKey1, key1);
  EXPECT_EQ(state_.softKey2, key2);
  EXPECT_EQ(state_.enterKey, 13u);
  // The agent values are written only after a first load has shown the defaults, so the second
  // load shows that registry values take precedence over the build's defaults.
  MergeRegistry(std::string(kAgent) + "\"SOFTKEY1\"=dword:00000070\n\"SOFTKEY2\"=dword:00000071\n");
  ASSERT_EQ(LoadAs(L"-pPKG"), 0);
  EXPECT_EQ(state_.softKey1, 0x70u);
  EXPECT_EQ(state_.softKey2, 0x71u);
}

TEST_P(LibraryConfig, OptionNPowersTheRadioDownOnlyWhereTheBuildHasOne) {
  // Only rlift-h and rlift-k accept -N; any other build must fail the whole command line with
  // kErrSyntax and leave radioOffWhileFlashing false.
  const bool radio = Is("rlift-h") || Is("rlift-k");
  const int result = LoadAs(L"-pPKG -N");
  EXPECT_EQ(result, radio ? 0 : kErrSyntax);
  EXPECT_EQ(state_.radioOffWhileFlashing, radio);
}

TEST_P(LibraryConfig, EntriesKeepTheirPlaceAndTypeNinetyNineCountsForTheBuffer) {
  struct Case {
    const char* what;
    const char* response;
    int result;
    std::uint32_t buffer_size;
    std::int32_t buffer_type;
    std::wstring first;
  };
  // Each response line gives type, file and size. The expected buffer is the largest size: 100
  // then 500 gives 500, and the type-99 file of 900 sets it even though s.rec stays first.
  const Case cases[] = {
      {"an archive of type 5 first is an ordinary entry",
       "-t4 -fp.bin -s100\r\n-t5 -fapps.gar -s500\r\n", 0, 500, 5, L"p.bin"},
      {"a .gar name of type 5 alone", "-t5 -fapps.gar -s700\r\n", 0, 700, 5, L"apps.gar"},
      {"a type-99 file larger than every image", "-t2 -fs.rec -s100\r\n-t99 -fnotes.dlo -s900\r\n",
       0, 900, 99, L"s.rec"},
      {"a partition table second after an application",
       "-t5 -fa.bin -s100\r\n-t7 -ft.bin -s100\r\n", kErrPartitionTablePlace, 0, 0, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // -pPKG names this response file, which is rewritten for every case.
    WriteFile(L"\\windows\\PKG.txt", c.response);
    ASSERT_EQ(LoadAs(L"-pPKG"), c.result);
    // For a refused package only the error code is checked; the state it leaves is not.
    if (c.result != 0) {
      continue;
    }
    // garSize stays 0 in every accepted case, even for a .gar name, because these builds have no
    // GAR mode.
    EXPECT_EQ(state_.garSize, 0u);
    EXPECT_EQ(state_.bufferSize, c.buffer_size);
    EXPECT_EQ(state_.bufferType, c.buffer_type);
    // The first entry keeps its place, so an archive is neither moved to the front nor taken out
    // of the list.
    EXPECT_EQ(state_.entries[0].name, c.first);
  }
}

// The library is loaded by its plain name when the job first allocates its
// buffer: configuration neither copies nor deletes a delivered library.
TEST_P(LibraryConfig, LeavesTheDeliveredLibraryAlone) {
  WriteFile(L"\\Windows\\RomScribe.dll", "installed");
  WriteFile(L"\\Temp\\RomScribe.dll", "delivered");
  ASSERT_EQ(LoadAs(L"-pPKG"), 0);
  EXPECT_EQ(device_->files().ReadFile(L"\\Temp\\RomScribe.dll", 100), "delivered");
  EXPECT_EQ(device_->files().ReadFile(L"\\Windows\\RomScribe.dll", 100), "installed");
}

// One instantiation per kProfiles element, each named after its build.
INSTANTIATE_TEST_SUITE_P(Builds, LibraryConfig, ::testing::ValuesIn(kProfiles),
                         [](const auto& build_info) {
                           std::string name(build_info.param->name.value);
                           // Test names cannot hold '-', so "rlift-h" becomes "rlifth".
                           name.erase(name.find('-'), 1);
                           return name;
                         });

// rlift-n's walk of the active drivers.
TEST(RliftNAdapterWalk, TakesNe2000AndFallsBackToSmc91c111) {
  struct Driver {
    const wchar_t* prefix;
    const wchar_t* miniport;  // null: no "Miniport" value
  };
  struct Case {
    const char* what;
    std::vector<Driver> drivers;
    const wchar_t* adapter;  // null: none found
  };
  // NE2000 and NETWLAN miniports are taken as found. A bare NDS driver leads to SMC91C111 only
  // when no known miniport is found. An unknown miniport, or a non-NDS driver, gives nothing.
  const Case cases[] = {
      {"an NE2000 miniport", {{L"NDS", L"NE2000"}}, L"NE2000"},
      {"a WLAN miniport after a bare NDS driver",
       {{L"NDS", nullptr}, {L"NDS", L"NETWLAN"}},
       L"NETWLAN"},
      {"only a bare NDS driver", {{L"NDS", nullptr}}, L"SMC91C111"},
      {"an unknown miniport", {{L"NDS", L"FOO"}}, nullptr},
      {"a driver without a miniport that is no NDS driver", {{L"COM", nullptr}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    terminal::testing::TempFolder temp;
    terminal::DeviceProfile profile = terminal::DeviceProfile::Default();
    // With the default adapters cleared, only the drivers this case writes are in the registry.
    profile.adapters.clear();
    std::string error;
    ASSERT_TRUE(terminal::Terminal::Create(temp.path() / "t", profile, &error)) << error;
    auto device = terminal::Terminal::Open(temp.path() / "t", &error);
    ASSERT_TRUE(device) << error;
    auto& registry = device->registry();
    // Drivers are numbered from 20, so Active\20 points at Drivers\BuiltIn\Net20, the next at
    // Net21, in case order.
    int n = 20;
    for (const auto& driver : c.drivers) {
      const std::wstring key = L"Drivers\\BuiltIn\\Net" + std::to_wstring(n);
      registry.SetString(L"HKEY_LOCAL_MACHINE\\Drivers\\Active\\" + std::to_wstring(n), L"Key",
                         key);
      registry.SetString(L"HKEY_LOCAL_MACHINE\\" + key, L"Prefix", driver.prefix);
      if (driver.miniport != nullptr) {
        registry.SetString(L"HKEY_LOCAL_MACHINE\\" + key, L"Miniport", driver.miniport);
      }
      ++n;
    }
    std::wstring adapter;
    const bool found = client::library_binding::LocateRfNetworkOrSmc91c111(registry, &adapter);
    // The function must report found exactly when the case expects an adapter; the name is checked
    // only then.
    EXPECT_EQ(found, c.adapter != nullptr);
    if (c.adapter != nullptr) {
      EXPECT_EQ(adapter, c.adapter);
    }
  }
}

}  // namespace
}  // namespace client::core::testing
