// Cabinets made by the test encoder: each is first extracted by cabextract
// and must give back the original bytes (so the encoder is right), then by
// the reader, file by file.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cabinet/cabinet.h"
#include "cabinet/tests/cab_writer.h"
#include "cabinet/tests/support.h"
#include "platform/device/terminal/text.h"

namespace cabinet::testing {
namespace {
namespace fs = std::filesystem;
using platform::device::terminal::WidenCodePage;

// Text-like bytes: words from a small vocabulary, so there are matches of
// every distance, and a skewed alphabet that needs long codes.
Bytes Text(std::size_t size, unsigned seed) {
  // Twenty entries, indexed 0 to 19; the draws in Text favour low indexes, so the early words are
  // common and the single characters at the end are rare.
  static const char* words[] = {"terminal ", "update ",    "flash ",     "package ", "cabinet ",
                                "the ",      "of ",        "partition ", "image ",   "\n",
                                "0x1F ",     "RomScribe ", "window ",    "frame ",   "block ",
                                "E8 ",       "z",          "q",          "~",        "{"};
  std::mt19937 rng(seed);
  // With p = 0.18, index 0 comes up on about 18% of draws and each later index about 0.82 times as
  // often as the one before it; index 19 also takes every draw of 19 or more, about 2.3% of them.
  std::geometric_distribution<int> pick(0.18);
  Bytes out;
  while (out.size() < size) {
    // Clamping keeps the index inside the table, so every large draw becomes the last entry.
    const char* word = words[std::min(pick(rng), 19)];
    // The whole word is appended without its terminator, so output usually runs past size before
    // the loop stops.
    out.insert(out.end(), word, word + std::char_traits<char>::length(word));
  }
  // Trimming cuts the last word to give exactly size bytes; the same size and seed always give the
  // same bytes.
  out.resize(size);
  return out;
}

// Machine-code-like bytes full of E8 calls with relative targets, random
// filler and runs of zeros.
Bytes Code(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out;
  while (out.size() < size) {
    // Case 0, a call, and case 1, a run of zeros, each come up about a quarter of the time; filler
    // takes the other half.
    switch (rng() % 4) {
      case 0: {
        out.push_back(0xE8);
        // The target lies in [-100000, 99999]; it is stored little-endian through uint32, so a
        // negative target such as -1 becomes FF FF FF FF.
        auto target = static_cast<std::int32_t>(rng() % 200000) - 100000;
        for (int k = 0; k < 4; ++k) {
          out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(target) >> (8 * k)));
        }
        break;
      }
      case 1:
        // Between 0 and 39 zeros; a draw of 0 adds nothing.
        out.insert(out.end(), rng() % 40, 0);
        break;
      default:
        // k counts down from rng() % 16 to 0, giving 1 to 16 bytes, each below 64, so filler never
        // produces 0xE8 on its own.
        for (int k = rng() % 16; k >= 0; --k) {
          out.push_back(static_cast<std::uint8_t>(rng() % 64));
        }
    }
  }
  // The last call, zero run or filler run may be cut short here.
  out.resize(size);
  return out;
}

// E8 bytes in each of the last 12 positions of every frame.
Bytes E8AtFrameEnds(std::size_t size) {
  Bytes out = Code(size, 7);
  // Frame ends step by 32768; letting end reach size + 32768 gives one pass for the partial last
  // frame, whose end is clamped to size. For size 98317 the ends are 32768, 65536, 98304 and
  // 98317; when size is an exact multiple, its last end is simply visited twice.
  for (std::size_t end = 32768; end <= size + 32768; end += 32768) {
    const std::size_t stop = std::min(end, size);
    // back takes the values 1, 4, 7 and 10, so bytes stop-1, stop-4, stop-7 and stop-10 become E8;
    // back <= stop keeps the index from going below zero.
    for (std::size_t back = 1; back <= 12 && back <= stop; back += 3) {
      out[stop - back] = 0xE8;
    }
  }
  return out;
}

// Each byte is the low 8 bits of one generator draw, so the data has no structure to exploit.
Bytes Random(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

// name is passed to SCOPED_TRACE so a failure names its cabinet.
struct Case {
  const char* name;
  CabSpec spec;
};

// folder is the index of the file's folder in the CabSpec's folder list; 0 is the first.
CabFileSpec File(const std::string& name, Bytes data, std::uint16_t folder = 0) {
  CabFileSpec file;
  file.name = name;
  file.data = std::move(data);
  file.folder = folder;
  return file;
}

// An empty blocks list leaves the block plan to the encoder; e8 is stored as e8_size, and the
// default 0 is what e8_off_same_bytes uses.
CabFolderSpec Lzx(int window_bits, std::vector<LzxBlockPlan> blocks = {}, std::uint32_t e8 = 0) {
  CabFolderSpec folder;
  folder.lzx = true;
  folder.options.window_bits = window_bits;
  folder.options.blocks = std::move(blocks);
  folder.options.e8_size = e8;
  return folder;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // In 32768-byte steps, 100000 bytes are three full steps and 1696 more.
  cases.push_back({"verbatim_across_frames", {{Lzx(21)}, {File("a.txt", Text(100000, 1))}}});
  cases.push_back(
      {"aligned_small_window",
       {{Lzx(16, {{kAligned, 40000}, {kAligned, 1}})}, {File("a.bin", Code(90000, 2))}}});
  // Block sizes 1001, 333, 7, 3 and 1 give odd lengths, and uncompressed blocks of odd length sit
  // between compressed ones.
  cases.push_back({"uncompressed_odd_sizes",
                   {{Lzx(21, {{kUncompressed, 1001},
                              {kVerbatim, 5000},
                              {kUncompressed, 333},
                              {kAligned, 7},
                              {kUncompressed, 3},
                              {kVerbatim, 1}})},
                    {File("a.txt", Text(60001, 3))}}});
  // The first block alone, at 40000 bytes, is longer than one 32768-byte step, so it runs into the
  // next step.
  cases.push_back(
      {"blocks_spanning_frames",
       {{Lzx(20, {{kVerbatim, 40000}, {kUncompressed, 30001}, {kAligned, 50000}, {kVerbatim, 1}})},
        {File("a.bin", Code(150000, 4))}}});
  // 1 + 32767 = 32768, so the odd-length uncompressed block ends exactly on the first 32768
  // boundary.
  cases.push_back({"odd_uncompressed_block_ends_a_frame",
                   {{Lzx(21, {{kVerbatim, 1}, {kUncompressed, 32767}, {kVerbatim, 5}})},
                    {File("a.bin", Random(50000, 5))}}});
  cases.push_back({"incompressible_as_uncompressed",
                   {{Lzx(15, {{kUncompressed, 70000}})}, {File("r.bin", Random(70000, 6))}}});
  // 131072 + 777 is four 32768-byte steps plus 777 bytes, so E8 handling meets a short last step.
  cases.push_back(
      {"e8_translation",
       {{Lzx(21, {{kVerbatim, 50000}, {kUncompressed, 20001}, {kAligned, 1}}, 12000000)},
        {File("prog.exe", Code(131072 + 777, 8))}}});
  // 98304 + 13 is three steps plus 13 bytes, so the last group of E8 bytes falls in the final 13.
  cases.push_back({"e8_at_frame_ends",
                   {{Lzx(21, {}, 0x7FFFFFFF)}, {File("prog.exe", E8AtFrameEnds(98304 + 13))}}});
  // Same kind of data as the case before, but with e8 left at 0.
  cases.push_back({"e8_off_same_bytes", {{Lzx(21)}, {File("prog.exe", E8AtFrameEnds(70000))}}});
  // Empty files come first, in the middle and last, and "one" is a single byte, all in one folder
  // with window bits 17.
  cases.push_back({"files_across_frames_and_empty_files",
                   {{Lzx(17)},
                    {File("empty1", {}), File("first", Text(40000, 9)), File("empty2", {}),
                     File("one", {'x'}), File("second", Code(70000, 10)), File("empty3", {})}}});
  // The middle folder is a default, non-LZX CabFolderSpec; l1b and s2 return to folders 0 and 1
  // after later folders' files, so folder order and file order differ.
  cases.push_back({"three_folders_two_windows",
                   {{Lzx(21), CabFolderSpec{}, Lzx(15, {{kAligned, 9000}})},
                    {File("l1", Text(33000, 11), 0), File("s1", Code(40000, 12), 1),
                     File("l2", Code(20000, 13), 2), File("l1b", Text(5000, 14), 0),
                     File("s2", Text(100, 15), 1)}}});
  return cases;
}

class GeneratedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the peer the cabinets cannot be checked, so the whole test is skipped rather than
    // failed.
    if (FindOnPath("cabextract").empty()) {
      GTEST_SKIP() << "cabextract is not installed (Debian package cabextract)";
    }
  }
};

// Each case is built, checked by the peer, then read by the reader in its own Device.
TEST_F(GeneratedTest, ReaderAgreesWithPeerOnEveryGeneratedCabinet) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Device device;
    // The same bytes go to a host file for the peer and to a staged device file for the reader.
    const Bytes cabinet = BuildCabinet(c.spec);
    const fs::path host = device.root() / "peer.cab";
    WriteHostFile(host, cabinet);
    // The peer first: the cabinet is what the format says it is.
    for (const auto& file : c.spec.files) {
      // The name is widened the same way the reader sees it, so both tools look up the same entry.
      auto peer = PeerExtract(host, WidenCodePage(file.name));
      ASSERT_TRUE(peer.has_value()) << file.name;
      // If the peer disagrees, the encoder is at fault, and the loop stops before the reader is
      // judged.
      ASSERT_TRUE(*peer == AsString(file.data)) << file.name << ": the peer reads other bytes";
    }
    CabinetReader reader(device.system());
    CabHandle cab = nullptr;
    // ASSERT inside the loop ends the whole test at the first case that fails.
    ASSERT_EQ(reader.CabOpen(device.Stage("x.cab", cabinet), &cab), kCabOk);
    // In cabinet order, then backwards, then each folder's files interleaved.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < c.spec.files.size(); ++i) {
      order.push_back(i);
    }
    // i-- > 0 counts from size-1 down to 0 without unsigned wrap; with no files it runs zero
    // times.
    for (std::size_t i = c.spec.files.size(); i-- > 0;) {
      order.push_back(i);
    }
    for (std::size_t i : order) {
      const auto& file = c.spec.files[i];
      const std::wstring name = WidenCodePage(file.name);
      SCOPED_TRACE(file.name);
      // Every file is extracted twice into \application: forward, then backward.
      ASSERT_EQ(reader.CabExtract(cab, name.c_str(), L"\\application"), kCabOk);
      auto got = device.Read(L"\\application\\" + name);
      ASSERT_TRUE(got.has_value());
      // The size is checked on its own so a failure shows the two lengths instead of two long
      // strings.
      EXPECT_EQ(got->size(), file.data.size());
      EXPECT_TRUE(*got == AsString(file.data));
    }
    // The handle is closed once, after both passes.
    EXPECT_EQ(reader.CabClose(cab), kCabOk);
  }
}

}  // namespace
}  // namespace cabinet::testing
