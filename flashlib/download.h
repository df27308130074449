// The three image readers of FlashUpdate: CE .bin, gzip-compressed CE .bin and
// record text.  An image arrives with no type of its own, so the first bytes
// decide which reader runs; every reader frames its format with the codec the
// desktop converters use (converters/image), fed piece by piece from the
// buffer table, and hands the bytes to a DownloadTarget: the flash, or the
// 128 KB RAM buffer of the regions that are programmed by other means.
//
// Quirks and decisions:
//  - Nothing is erased before the whole request is known to be good: the
//    caller runs the reader once over every image of the buffer against a
//    RequestCheckTarget (gzip inflated to its end and its trailer checked,
//    every record-text line parsed), and only a request that passes is read
//    again to be written.  The check keeps no copy of the image.  A CE .bin
//    image is also walked on its own before its range is erased.  A CE image
//    whose last record ends exactly at the end of the data is whole without
//    an end record (converters commonly write none unless given a start
//    address), as long as its records reach the end its header declares.
//  - An image with no record at all only erases its range: that blanks a
//    partition, and is refused for the operating system (a blank OS is not
//    an update) and for the regions programmed from the RAM buffer.
//  - Records may overlap (merged images hold them): bytes written twice
//    since their last erase must be the same both times, or the request is
//    refused (-21) before anything is erased; flash can only clear bits, so
//    the second write of other bytes would fail once the range is erased.
//    The RAM buffer's regions follow the same rule: each image blanks its
//    range of the buffer as a flash image erases its range, and the request
//    check reads their requests too.
//  - A gzip stream may hold several CE images, and several gzip members one
//    after the other (what gzip -dc gives back): every image is written, as
//    from the uncompressed buffer.
//  - Data whose range is wholly flash is written whatever region boundary it
//    crosses (the driver is called once per region).  A range that is not
//    wholly flash is refused before a single block is erased.  Once an erase
//    has started, a failure keeps the terminal from rebooting
//    (DownloadContext::erased).
//  - A CE .bin record's data is written through a 512-byte work buffer, a
//    piece at a time from the record's start, however the buffer table's
//    chunks cut it; the boards with a second bar show after every piece how
//    far the record is.  (Inflated gzip output goes from its own buffer.)
//  - Record text is written through a 4 KB write-behind buffer; data after an
//    address break start a new run at their own address instead of being
//    glued to the previous run.
//  - Every copy into a fixed buffer (the RAM buffer, the write-behind buffer,
//    the expansion buffer of 0x82 records) is bounded; data that do not fit
//    fail the download.
//  - All work memory comes from the private heap or lives in the reader
//    objects: nothing here calls the system while interrupts are off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "flashlib/large_buffer.h"
#include "flashlib/nor_flash.h"
#include "flashlib/private_heap.h"
#include "flashlib/status.h"
#include "flashlib/verify.h"

namespace flashlib {

// Library statuses of the downloads.
enum DownloadStatus : std::int32_t {
  kBadCompression = -5,       // gzip method/flags, or inflate could not start
  kCantRead = -9,             // the image ended early
  kHexWriteFailed = -10,      // a write through the write-behind buffer failed
  kBadChecksum = -11,         // a checksum is wrong (record text, gzip trailer)
  kNoWorkBuffer = -14,        // no room in the private heap
  kNotCeImage = -17,          // not a CE .bin where one is required
  kImageTooLarge = -19,       // record text larger than its partition
  kNoRamBuffer = -20,         // the 128 KB RAM buffer could not be had
  kDownloadError = -21,       // a CE record could not be read or written
  kNotRecordText = -23,       // no record-text header where one must be
  kBadRecordType = -24,       // a record type this reader does not take
  kInvalidRecord = -25,       // a record whose fields or data are malformed
  kNotContiguous = -30,       // a data record does not start where the last ended
  kInitFailed = -34,          // initialisation failed, or type not supported
  kUnknownFormat = -35,       // none of the three formats
  kVerifyFailedInGzip = -16,  // a verify block inside gzip is false or malformed
  kVerifyFailed = -36,        // a verify block is false (or malformed in a plain image)
  kReleaseFailed = -101,      // resources could not be released
  kRebootReturned = -102,     // a reboot came back
  kNoHexBuffer = 12,          // no write-behind buffer
};

// Format codes; the same values as the download-type bits.
enum FileFormat : std::uint32_t {
  kFormatNone = 0,
  kFormatCeImage = 1,
  kFormatRecordText = 2,
  kFormatGzip = 4,
};

constexpr std::uint32_t kRamBufferSize = 0x20000;
constexpr std::uint32_t kGzipHeaderSize = 10;
constexpr std::uint32_t kCompressedInputStep = 64;
constexpr std::uint32_t kWriteBehindSize = 4096;
constexpr std::uint32_t kExpansionSize = 16100;
constexpr std::uint32_t kCePiece = 512;  // a CE record's data is written this much at a time
constexpr std::size_t kPartitionEntries = 33;

// One entry of the library's copy of the platform's flash partition table.
struct PartitionEntry {
  std::uint8_t index = 0;
  std::uint32_t start = 0xFFFFFFFF;
  std::uint32_t size = 0;
  std::uint16_t flags = 0;
};

// The image as a byte stream: a window of bytes that a reader looks at and
// then consumes as far as it got.  What a reader leaves unconsumed is there
// for the next reader, so no push-back is needed.  The window lies in the
// buffer table's chunk itself while the bytes asked for are there; only
// where they run across the end of a chunk are they copied into a window of
// the source's own.  Copying the source copies its position.
class ImageSource {
 public:
  static constexpr std::size_t kWindow = 4096;

  void Initialize(const LARGE_BUFFER_INFO& info);
  // Bytes from the current position: up to the end of the chunk they lie
  // in, or up to kWindow of them copied; at least `want` (up to kWindow)
  // when the image still has them.
  std::span<const std::uint8_t> Peek(std::size_t want = 1);
  void Consume(std::size_t n);
  // Bytes of the image not consumed yet.
  std::uint64_t remaining() const {
    return reader_.actual_size() - reader_.consumed() + (end_ - begin_);
  }

 private:
  LargeBufferReader reader_;
  std::uint8_t window_[kWindow] = {};
  std::size_t begin_ = 0;     // the copied window's bytes not consumed:
  std::size_t end_ = 0;       // [begin_, end_), empty while reading in place
  std::size_t in_place_ = 0;  // bytes of the last in-place Peek not consumed
};

// Where a download's bytes go.
class DownloadTarget {
 public:
  virtual ~DownloadTarget() = default;
  // Erases [address, address + length) of flash (the uncached alias is
  // taken whatever alias is given); `lost` gets what no longer holds what it
  // held (NorFlash::EraseRange).
  virtual std::int32_t Erase(std::uint32_t address, std::uint32_t length, LostRanges& lost) = 0;
  virtual std::int32_t Write(std::uint32_t address, const std::uint8_t* data,
                             std::uint32_t length) = 0;
};

// Writes through the NOR flash driver.
class FlashTarget : public DownloadTarget {
 public:
  explicit FlashTarget(NorFlash& flash) : flash_(flash) {}
  std::int32_t Erase(std::uint32_t address, std::uint32_t length, LostRanges& lost) override {
    return flash_.EraseRange(address, length, &lost);
  }
  std::int32_t Write(std::uint32_t address, const std::uint8_t* data,
                     std::uint32_t length) override {
    flash_.SetWriteAddress(address);
    return flash_.FlashWriteAcrossRegions(address, data, length);
  }

 private:
  NorFlash& flash_;
};

// What a request will leave in the flash, granule by granule (granules of
// `granule` bytes at uncached addresses it divides): every granule an erase
// wipes, holding what it holds now around the erased range, the range
// erased, and the request's writes.  Built while the request is checked, so
// that the update record can say before the first erase what the update
// will leave there; its memory is the host's, released once noted.
class WritePlan {
 public:
  // Reads what a granule holds now; false when it is no flash.
  using Loader = std::function<bool(std::uint32_t granule, std::span<std::uint8_t> into)>;
  WritePlan(std::uint32_t granule, Loader load) : granule_(granule), load_(std::move(load)) {}

  // An erase of [from, to) that wipes the bytes of `wiped`.
  void Erase(NorFlash::Span wiped, std::uint32_t from, std::uint64_t to);
  void Write(std::uint32_t from, const std::uint8_t* data, std::uint32_t length);
  // A granule could not be read: the plan says nothing.
  bool failed() const { return failed_; }
  const std::map<std::uint32_t, std::vector<std::uint8_t>>& granules() const { return granules_; }
  void Clear() {
    granules_.clear();
    failed_ = false;
  }

 private:
  // The planned bytes of the granule at `address` (its start), read first
  // when the plan has none yet; null when it cannot be read.
  std::vector<std::uint8_t>* Take(std::uint32_t address);

  std::uint32_t granule_;
  Loader load_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> granules_;
  bool failed_ = false;
};

// Answers as the flash would, without touching a chip: the pass that reads
// a whole request before its first erase writes here.  It also keeps, as a
// sorted set of address ranges, what has been written since the last erase
// of each byte, and notes where records overlap.  A first pass only finds
// the overlaps; when there are any, a second pass over the same request
// (StartComparing) keeps the bytes of those ranges alone and refuses a
// write whose bytes there differ from the first ones.
//
// The first pass notes writes in a list and sorts it when an erase comes,
// when the list is long or when asked for the overlaps: the records of a
// merged image arrive in any order, and one sort of a list costs far less
// than keeping a sorted set up to date after every record.
class RequestCheckTarget : public DownloadTarget {
 public:
  // `ram`: the request goes to the RAM buffer, so its addresses are offsets
  // in it (bounded by the reader) and no flash range is checked.
  RequestCheckTarget(const NorFlash& flash, bool ram) : flash_(flash), ram_(ram) {}
  std::int32_t Erase(std::uint32_t address, std::uint32_t length, LostRanges& lost) override;
  std::int32_t Write(std::uint32_t address, const std::uint8_t* data,
                     std::uint32_t length) override;

  // Some bytes were written twice without an erase between.
  bool overlaps() {
    Settle();
    return !overlaps_.empty();
  }
  // Starts the second pass: the written ranges are forgotten, the overlaps
  // are kept and their bytes compared from now on.
  void StartComparing();
  // The first pass also plans what the request leaves in the flash.
  void set_plan(WritePlan* plan) { plan_ = plan; }

 private:
  // [from, to) ranges of 32-bit addresses (no write reaches past the last
  // one), in the order of their starts.
  using Range = std::pair<std::uint32_t, std::uint32_t>;
  using Ranges = std::vector<Range>;
  // Adds [from, to) to `ranges`, apart and not touching, whose last range
  // starts no later than it.
  static void Append(Ranges& ranges, std::uint32_t from, std::uint32_t to);
  // `into` becomes the union of itself and `more` (both apart and not
  // touching), in place: the ranges settled so far are the largest list the
  // check keeps, and a list made anew each time costs a set of fresh pages.
  static void Unite(Ranges& into, const Ranges& more);
  static void Remove(Ranges& ranges, std::uint32_t from, std::uint32_t to);
  // The first range that ends after `at`.
  static Ranges::const_iterator FirstEndingPast(const Ranges& ranges, std::uint32_t at);
  // Moves the noted writes into `written_` and what they overlap, among
  // themselves or with earlier writes, into `overlaps_`.
  void Settle();
  // Puts the noted writes in the order of their starts.
  void SortNoted();

  // Writes noted in a list before they are settled; a long list is settled
  // at once, so the list never holds more than this.  Short, so that the
  // list and its sort take few fresh pages: a page the process has not
  // touched yet costs far more than the sort of a few thousand entries.
  static constexpr std::size_t kNotedWrites = std::size_t{1} << 13;

  const NorFlash& flash_;
  const bool ram_;
  WritePlan* plan_ = nullptr;
  Ranges noted_;    // in arrival order
  Ranges sorting_;  // SortNoted's other half
  Ranges written_;
  Ranges overlaps_;
  Ranges runs_, again_;  // Settle's scratch, kept for their capacity
  bool comparing_ = false;
  // Second pass: for each overlap range, by its start, the first bytes
  // written in it since its last erase and which of them are set.
  struct FirstBytes {
    std::vector<std::uint8_t> bytes;
    std::vector<bool> set;
  };
  std::map<std::uint64_t, FirstBytes> first_;
};

// Where the boards' readers part ways (the defaults are RomScribe-b's).
struct FormatRules {
  // Record text on a P30 part at the flash base needs a "p30" comment.
  bool p30_rule = true;
  // Comment records (0xA2) are skipped: neither text nor checksum examined.
  bool skip_comment_records = false;
  // The seven characters after ':' must be upper case (lower case: -25).
  bool upper_case_heads = false;
  // Record text erases its partition right after the header, not at the
  // first data record; progress then runs over the partition size.
  bool erase_at_header = false;
  // Boards with a second bar: record count, and CE pieces, drawn on it.
  bool sub_bar = false;
  // Verify blocks before CE images and in 0xA5 records.
  bool verify_conditions = false;
};

// Everything the readers share for one FlashUpdate (the download context).
struct DownloadContext {
  FormatRules rules;
  // Reads the words verify conditions ask about (verify_conditions only).
  VerifyMemory* verify_memory = nullptr;
  // The kernel debug output (a failed verify record says so there).
  void (*debug_output)(void* self, const char* text) = nullptr;
  void* debug_self = nullptr;
  std::uint32_t supported_types = 0xFFFFFFFF;
  std::uint32_t reader_flags = 0;
  std::uint32_t flash_base = 0;
  std::uint32_t image_start = 0xFFFFFFFF;
  std::uint32_t partition_size = 0;
  std::uint32_t bytes_written = 0;
  std::uint32_t image_length = 0;
  // An erase was started: a failure from now on may leave the region without
  // a usable image, so the terminal must not reboot into it.
  bool erased = false;
  // What the last erase left without its old bytes (uncached): the image's
  // range, or after a failed erase the part of it the erase reached and the
  // neighbouring bytes it could not write back.  A failure after it leaves
  // these blank or partly written.
  LostRanges unwritten;
  // An image with no record erases its range and succeeds (not for the
  // operating system nor the RAM path).
  bool empty_image_erases = false;
  // The whole request has been read through a RequestCheckTarget already, so
  // a reader need not look ahead before it erases.
  bool request_checked = false;
  std::uint8_t partition_index = 0;
  // The RAM path while ram_size is not 0; the buffer is null in the pass
  // that checks a request, whose target then takes the RAM offsets.
  std::uint8_t* ram_buffer = nullptr;
  std::uint32_t ram_size = 0;

  // Filled by the caller.
  ImageSource* source = nullptr;
  DownloadTarget* target = nullptr;
  PrivateHeap* heap = nullptr;
  ProgressSink* progress = nullptr;
  const PartitionEntry* partitions = nullptr;  // kPartitionEntries of them
  // What the boot loader says about the flash (for the P30 rule).
  std::uint32_t globals_flash_base = 0;
  std::uint16_t manufacturer = 0;
  std::uint16_t device = 0;

  bool ram_path() const { return ram_size != 0; }
  // Erases the image's range through the target and notes when that may
  // have touched the flash.
  std::int32_t EraseRange(std::uint32_t address, std::uint32_t length);
  // What an image does before its data: erases its range of flash, or on
  // the RAM path blanks the first `length` bytes of the buffer, so its
  // records meet the same rule wherever they go.
  std::int32_t EraseImageRange(std::uint32_t address, std::uint32_t length);
  // Bounded copy into the RAM buffer (through the target in the check
  // pass); false when it does not fit or the target refuses it.
  bool StoreRam(std::uint64_t offset, const std::uint8_t* data, std::uint32_t length);
};

// Looks at the first 7 bytes without consuming them.  With verify
// conditions, "Verify\n" and "Verify\r" start a CE image too.
FileFormat DetermineFileFormat(ImageSource& source, bool verify_conditions = false);

std::int32_t DownloadBIN(DownloadContext& context);
std::int32_t DownloadCompressed(DownloadContext& context);
std::int32_t DownloadHEX(DownloadContext& context);

// The progress the readers draw: done out of `length`, 0 to 100.
std::uint32_t DownloadProgress(std::uint64_t done, std::uint32_t length);

}  // namespace flashlib
