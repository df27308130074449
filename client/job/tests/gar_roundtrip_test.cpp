// Archives written by the package builder's GAR writer, extracted by the
// client onto a simulated terminal byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "builder/core/gar_writer.h"
#include "client/config/tests/config_fixture.h"
#include "client/job/gar_extract.h"
#include "platform/device/terminal/tests/temp_folder.h"
#include "platform/device/terminal/text.h"

namespace client::core {
namespace {

namespace fs = std::filesystem;
using platform::device::terminal::testing::ReadHostFile;

std::string Bytes(std::size_t size, bool random) {
  std::string data(size, '\0');
  std::mt19937 generator(static_cast<unsigned>(size) + (random ? 1u : 0u));
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = random ? static_cast<char>(generator() & 0xFF) : "GAR\r\n"[i % 5];
  }
  return data;
}

class GarRoundTripTest : public testing::TerminalFixture {};

TEST_F(GarRoundTripTest, EveryFileOfTheBuildersArchiveLandsUnderApplication) {
  fs::path source = temp_.path() / "MyApp";
  fs::create_directories(source / "bin" / "sub");
  fs::create_directories(source / ".svn");
  std::map<std::string, std::string> tree = {
      {"empty.dat", ""},
      {".profile", "packed although hidden"},
      {"bin/a.exe", Bytes(65536, true)},               // one output piece exactly
      {"bin/sub/b.txt", Bytes(4 * 65536, false)},      // several pieces from one input piece
      {"bin/sub/c.bin", Bytes(3 * 65536 + 17, true)},  // several input pieces
  };
  for (const auto& [name, data] : tree) {
    std::ofstream(source / name, std::ios::binary) << data;
  }
  std::ofstream(source / ".svn" / "entries") << "skipped";

  builder::core::BuilderState builder_state;
  fs::path archive = temp_.path() / "MyApp.gar";
  ASSERT_EQ(builder::core::BuildGar(builder_state, source.string(), archive.string()), 0);
  WriteFile(L"\\Temp\\MyApp.gar", ReadHostFile(archive));
  WriteFile(L"\\Temp\\zlibce.dll", "library");

  GarEnvironment environment{device_->files(), &trace_};
  ASSERT_EQ(CheckGar(environment, L"\\Temp\\MyApp.gar", L"\\Temp\\"), kGarOk);
  ASSERT_EQ(InstallGar(environment, L"\\Temp\\MyApp.gar", L"\\Temp\\"), kGarOk) << trace_.Joined();
  for (const auto& [name, data] : tree) {
    std::wstring device = L"\\Application\\" + platform::device::terminal::FromUtf8(name);
    std::replace(device.begin(), device.end(), L'/', L'\\');
    auto written = device_->files().ReadFile(device);
    ASSERT_TRUE(written) << name;
    EXPECT_TRUE(*written == data) << name;
  }
  EXPECT_FALSE(device_->files().Exists(L"\\Application\\.svn"));
}

}  // namespace
}  // namespace client::core
