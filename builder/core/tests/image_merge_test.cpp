// The image merge with recording stand-ins for the outside hex2bin.exe and
// recmake.exe (they do their conversions with objcopy and log how they were
// started), this build's rec2img and imgappend, and gzip: the merged image
// holds every given image at the address its partition table entry gives,
// and no working file stays behind.
#include "builder/core/image_merge.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "builder/core/tests/test_support.h"
#include "builder/core/wait.h"

namespace builder::core {
namespace {

namespace fs = std::filesystem;
using testing::ReadBytes;
using testing::ReadText;
using testing::WriteText;
using Bytes = std::vector<std::uint8_t>;

// A stand-in in place of whatever `path` was: a link to a real tool is
// replaced, never written through.
void WriteScript(const fs::path& path, const std::string& body) {
  fs::remove(path);
  WriteText(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

void PutU32(Bytes& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t GetU32(const Bytes& in, std::size_t at) {
  return std::uint32_t{in[at]} | (std::uint32_t{in[at + 1]} << 8) |
         (std::uint32_t{in[at + 2]} << 16) | (std::uint32_t{in[at + 3]} << 24);
}

struct Entry {
  std::uint32_t index;
  std::string name;
  std::uint32_t blocks;
  std::uint32_t shift;
};

// A partition table of 64-byte entries; entry 0 is never looked at.
Bytes MakeTable(const std::vector<Entry>& entries) {
  Bytes table(33 * 64, 0);
  const std::string decoy = "Platform";  // entry 0 names a partition too
  std::copy(decoy.begin(), decoy.end(), table.begin());
  PutU32(table, 32, 0x7FFF);
  for (const Entry& e : entries) {
    const std::size_t at = e.index * 64;
    std::copy(e.name.begin(), e.name.end(), table.begin() + static_cast<std::ptrdiff_t>(at));
    PutU32(table, at + 32, e.blocks);
    PutU32(table, at + 48, e.shift);
  }
  return table;
}

// The data of a CE image by address, its records joined where they meet.
std::map<std::uint32_t, Bytes> ImageData(const Bytes& image, std::uint32_t* start = nullptr) {
  std::map<std::uint32_t, Bytes> data;
  if (image.size() < 15) return data;
  if (start != nullptr) *start = GetU32(image, 7);
  std::size_t at = 15;
  std::uint32_t next = 0;
  while (at + 12 <= image.size()) {
    const std::uint32_t address = GetU32(image, at);
    const std::uint32_t length = GetU32(image, at + 4);
    if (address == 0 || at + 12 + length > image.size()) break;
    const Bytes bytes(image.begin() + static_cast<std::ptrdiff_t>(at + 12),
                      image.begin() + static_cast<std::ptrdiff_t>(at + 12 + length));
    if (!data.empty() && address == next) {
      auto& last = std::prev(data.end())->second;
      last.insert(last.end(), bytes.begin(), bytes.end());
    } else {
      data[address] = bytes;
    }
    next = address + length;
    at += 12 + length;
  }
  return data;
}

Bytes Gunzip(const fs::path& path) {
  Bytes out;
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return out;
  std::uint8_t buffer[4096];
  int got = 0;
  while ((got = gzread(file, buffer, sizeof buffer)) > 0)
    out.insert(out.end(), buffer, buffer + got);
  gzclose(file);
  return out;
}

class ImageMerge : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = testing::ScratchFolder();
    program_ = root_ / "program";
    const fs::path binary = std::getenv("ROMLIFT_BINARY_DIR");
    fs::create_directories(program_);
    fs::create_directories(root_ / "out");
    fs::create_symlink(binary / "converters" / "rec2img" / "rec2img", program_ / kImageTool);
    fs::create_symlink(binary / "converters" / "imgappend" / "imgappend", program_ / kAppendTool);
    fs::create_symlink("/bin/gzip", program_ / kCompressTool);
    const std::string log = (root_ / "tools.log").string();
    // hex2bin.exe IN OUT: Intel hex to binary.  recmake.exe BIN HEX INDEX:
    // binary to Intel hex (at address 0).  Each logs how it was started,
    // with the folder's own names for the working files.
    WriteScript(program_ / kHexToBinaryTool,
                "echo \"hex2bin $(basename \"$1\") $(basename \"$2\")\" >> '" + log +
                    "'\nexec objcopy -I ihex -O binary \"$1\" \"$2\"\n");
    WriteScript(program_ / kRecordMakerTool,
                "echo \"recmake $(basename \"$1\") $(basename \"$2\") $3\" >> '" + log +
                    "'\nexec objcopy -I binary -O ihex \"$1\" \"$2\"\n");
    state_.programFolder = program_.string() + "/";
    state_.project.deviceName = "KT61";

    const Bytes table = MakeTable(
        {{1, "Windows CE", 0x10, 16}, {2, "PLATFORM", 0x21, 16}, {4, "application", 0x8030, 16}});
    std::ofstream(root_ / "ptable.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(table.data()),
               static_cast<std::streamsize>(table.size()));
    request_.partitionTable = (root_ / "ptable.bin").string();
    request_.osImage = Hex("os", 3000, 1);
    request_.platformImage = Hex("platform", 700, 2);
    request_.applicationImage = Hex("application", 513, 3);
    request_.mergedImage = (root_ / "out" / "merged.bin").string();
  }

  // An Intel hex image of `size` bytes, as a user brings it.
  std::string Hex(const std::string& name, std::size_t size, std::uint8_t seed) {
    const fs::path raw = root_ / (name + ".raw");
    testing::WritePattern(raw, size, seed);
    raw_[name] = ReadBytes(raw);
    const fs::path hex = root_ / (name + ".hex");
    const std::string command =
        "objcopy -I binary -O ihex '" + raw.string() + "' '" + hex.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return hex.string();
  }

  // No working file of the merge stays anywhere.
  void ExpectNoWorkingFiles() {
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      const auto name = entry.path().filename().string();
      EXPECT_TRUE(name.rfind(".merge-", 0) != 0 && name.rfind("_mhf", 0) != 0) << entry.path();
    }
  }

  BuilderState state_;
  MergeRequest request_;
  fs::path root_, program_;
  std::map<std::string, Bytes> raw_;
};

TEST_F(ImageMerge, EveryImageLandsAtItsPartitionsAddress) {
  HeadlessWaitDialog dialog;
  ASSERT_EQ(MergeWorker(state_, dialog, request_), 0) << state_.lastErrorText;
  EXPECT_EQ(
      dialog.StatusLines(),
      (std::vector<std::string>{"Reading Partition Table", "Converting OS", "Converting Platform",
                                "Merging Platform", "Converting Application", "Merging Application",
                                "Compressing merged image"}));
  std::uint32_t start = 0;
  const auto data = ImageData(Gunzip(request_.mergedImage), &start);
  EXPECT_EQ(start, 0x80000000u);
  EXPECT_EQ(data, (std::map<std::uint32_t, Bytes>{{0x80000000u, raw_["os"]},
                                                  {0x80110000u, raw_["platform"]},
                                                  {0x80200000u, raw_["application"]}}));
  // The table's entry numbers reach recmake; the block count keeps 15 bits.
  EXPECT_EQ(ReadText(root_ / "tools.log"),
            "hex2bin _mhfhex _mhfos.bin\nrecmake _mhfos.bin _mhfhex 1\n"
            "hex2bin _mhfhex _mhfplat.bin\nrecmake _mhfplat.bin _mhfhex 2\n"
            "hex2bin _mhfhex _mhfapp.bin\nrecmake _mhfapp.bin _mhfhex 4\n");
  ExpectNoWorkingFiles();
}

// Without an OS image the platform image is the base, and the application
// image is still appended to it.
TEST_F(ImageMerge, WithoutAnOsImageTheOthersAreMergedStill) {
  request_.osImage.clear();
  ASSERT_EQ(MergeImages(state_, request_), 0) << state_.lastErrorText;
  std::uint32_t start = 0;
  const auto data = ImageData(Gunzip(request_.mergedImage), &start);
  EXPECT_EQ(start, 0x80110000u);
  EXPECT_EQ(data, (std::map<std::uint32_t, Bytes>{{0x80110000u, raw_["platform"]},
                                                  {0x80200000u, raw_["application"]}}));
  ExpectNoWorkingFiles();
}

// A table given as Intel hex is made binary first; the device types 3700
// and 2600 put their partitions above another base.
TEST_F(ImageMerge, HexTableAndTheOlderDeviceBase) {
  const std::string command = "objcopy -I binary -O ihex '" + request_.partitionTable + "' '" +
                              (root_ / "ptable.hex").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  request_.partitionTable = (root_ / "ptable.hex").string();
  request_.platformImage.clear();
  request_.applicationImage.clear();
  state_.project.deviceName = "2600";
  ASSERT_EQ(MergeImages(state_, request_), 0) << state_.lastErrorText;
  std::uint32_t start = 0;
  const auto data = ImageData(Gunzip(request_.mergedImage), &start);
  EXPECT_EQ(start, 0x98400000u);
  EXPECT_EQ(data, (std::map<std::uint32_t, Bytes>{{0x98400000u, raw_["os"]}}));
  EXPECT_EQ(ReadText(root_ / "tools.log").rfind("hex2bin ptable.hex _mhfptbl\n", 0), 0u);
  ExpectNoWorkingFiles();
}

struct FailureCase {
  const char* name;
  std::function<void(ImageMerge&)> prepare;
  std::int32_t status;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ImageMergeFailure : public ImageMerge, public ::testing::WithParamInterface<FailureCase> {};

// Each step's failure has its status, leaves no merged image and no
// working file.
TEST_P(ImageMergeFailure, StatusAndNothingLeft) {
  GetParam().prepare(*this);
  EXPECT_EQ(MergeImages(state_, request_), GetParam().status);
  EXPECT_FALSE(fs::exists(request_.mergedImage));
  ExpectNoWorkingFiles();
}

// A stand-in that fails when its last argument ends with `suffix`.
void FailFor(ImageMerge& t, const char* tool, const std::string& suffix) {
  WriteScript(t.program_ / tool, "case \"$*\" in *'" + suffix + "') exit 1;; esac\nexit 0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ImageMergeFailure,
    ::testing::Values(
        FailureCase{"ConvertingOs",
                    [](ImageMerge& m) { FailFor(m, kHexToBinaryTool, "_mhfos.bin"); },
                    kStatusConvertOs},
        FailureCase{"ConvertingPlatform", [](ImageMerge& m) { FailFor(m, kRecordMakerTool, " 2"); },
                    kStatusConvertPlatform},
        FailureCase{"ConvertingApplication",
                    [](ImageMerge& m) { fs::remove(m.request_.applicationImage); },
                    kStatusConvertApplication},
        FailureCase{"AppendingPlatform",
                    [](ImageMerge& m) { FailFor(m, kAppendTool, "_mhfplat.bin"); },
                    kStatusAppendPlatform},
        FailureCase{"AppendToolMissing",
                    [](ImageMerge& m) { fs::remove(m.program_ / kAppendTool); },
                    kStatusAppendPlatform},
        FailureCase{"AppendingApplicationOnly",
                    [](ImageMerge& m) { FailFor(m, kAppendTool, "_mhfapp.bin"); },
                    kStatusAppendApplication},
        FailureCase{"Compressing",
                    [](ImageMerge& m) { WriteScript(m.program_ / kCompressTool, "exit 1\n"); },
                    kStatusCompressMerged},
        FailureCase{
            "TableWithoutTheApplication",
            [](ImageMerge& m) {
              const Bytes table = MakeTable({{1, "Windows CE", 1, 0}, {2, "Platform", 2, 0}});
              std::ofstream(m.request_.partitionTable, std::ios::binary)
                  .write(reinterpret_cast<const char*>(table.data()),
                         static_cast<std::streamsize>(table.size()));
            },
            kStatusPartitionTable},
        FailureCase{"TableMissing", [](ImageMerge& m) { fs::remove(m.request_.partitionTable); },
                    kStatusPartitionTable},
        FailureCase{"NoImage",
                    [](ImageMerge& m) {
                      m.request_.osImage.clear();
                      m.request_.platformImage.clear();
                      m.request_.applicationImage.clear();
                    },
                    kStatusPartitionTable}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ImageMerge, GzipWarningsAreNoFailure) {
  WriteScript(program_ / kCompressTool, "/bin/gzip \"$@\"\nexit 2\n");
  ASSERT_EQ(MergeImages(state_, request_), 0) << state_.lastErrorText;
  EXPECT_FALSE(Gunzip(request_.mergedImage).empty());
}

}  // namespace
}  // namespace builder::core
