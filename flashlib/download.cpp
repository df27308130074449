#include "flashlib/download.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "converters/image/ce_image.h"
#include "converters/image/record_text.h"
#include "flashlib/status.h"
#include "platform/device/hardware/address_space.h"
#include "platform/device/hardware/flash_chip.h"

namespace flashlib {
namespace {

using converters::image::CeImageReader;
using converters::image::HexCase;
using converters::image::RecordScanner;
using platform::device::hardware::Uncached;
using platform::device::hardware::flash_chip::kManufacturerId;

// A record's mark, length, address and type: ":LLAAAATT".
constexpr std::size_t kHexMarkSize = 9;

bool IsHexDigit(std::uint8_t c) {
  return converters::image::HexDigitValue(c, HexCase::kEither) >= 0;
}

bool ParseHex(const std::uint8_t* text, std::size_t digits, std::uint32_t& value) {
  return converters::image::ParseHex(text, digits, HexCase::kEither, value);
}

// Copies as much of [data, data + size) as fits after the `fill` bytes of a
// buffer of `capacity` bytes, moving data, size and fill past what it took.
void AppendUpTo(std::uint8_t* buffer, std::uint32_t capacity, std::uint32_t& fill,
                const std::uint8_t*& data, std::uint32_t& size) {
  const std::uint32_t take = std::min(size, capacity - fill);
  std::memcpy(buffer + fill, data, take);
  fill += take;
  data += take;
  size -= take;
}

void DrawProgress(DownloadContext& context, std::uint32_t& last, std::uint64_t done) {
  const std::uint32_t percent = DownloadProgress(done, context.image_length);
  if (percent != last && context.progress != nullptr) context.progress->SetProgress(percent);
  last = percent;
}

// ---------------------------------------------------------------------------
// CE .bin

// Feeds CE .bin bytes to the codec's reader and acts on what it finds.  The
// same walk checks an image before anything is erased (write == false) and
// then writes it.
class CeWalk {
 public:
  // `piece`: a work buffer of kCePiece bytes through which a record's data
  // is written in pieces (a .bin image); without one each run of data is
  // written as it comes (the inflated output of a gzip image).
  CeWalk(DownloadContext& context, bool write, std::uint8_t* piece = nullptr)
      : context_(context), write_(write), piece_(piece) {}

  // Handles the events of the bytes [*cursor, end); false once the image
  // failed (status() says why).  Stops consuming at the end record.
  bool Feed(const std::uint8_t** cursor, const std::uint8_t* end) {
    for (;;) {
      const auto event = reader_.Next(cursor, end);
      switch (event) {
        case CeImageReader::Event::kNeedInput:
          return true;
        case CeImageReader::Event::kError:
          return Fail(kNotCeImage);
        case CeImageReader::Event::kHeader:
          if (!OnHeader()) return false;
          break;
        case CeImageReader::Event::kRecord:
          record_offset_ = 0;
          piece_fill_ = 0;
          if (!RecordInRange() || !NoteRecord()) return Fail(kDownloadError);
          break;
        case CeImageReader::Event::kData:
          if (!OnData(reader_.data(), static_cast<std::uint32_t>(reader_.data_size())))
            return false;
          break;
        case CeImageReader::Event::kRecordDone:
          if (write_) DrawProgress(context_, last_progress_, written_);
          break;
        case CeImageReader::Event::kEnd:
          // An image that ends before its first record only erases its
          // range, where the region allows that.
          if (records_ == 0 && !context_.empty_image_erases) return Fail(kDownloadError);
          done_ = true;
          return true;
      }
    }
  }

  // At the end of the input: anything but a whole image is a failure.
  std::int32_t Finish() {
    if (done_ || status_ != 0) return status_;
    switch (reader_.Finish()) {
      case CeImageReader::Tail::kShortHeader:
        // The header was cut short: as many as are missing (1 to 8 after the
        // seven bytes that told the format).
        return status_ = static_cast<std::int32_t>(reader_.bytes_missing());
      case CeImageReader::Tail::kNoEndRecord:
        // The last record ends exactly where the data end: the image is
        // whole when its records reach the end its header declares (a
        // converter commonly writes no end record unless it is given a start
        // address).  A
        // header alone, or records that stop short of the declared end, is
        // an image cut at a record boundary.
        if (records_ == 0) {
          if (!context_.empty_image_erases) return status_ = kDownloadError;
          done_ = true;
          return status_ = 0;
        }
        if (highest_end_ < std::uint64_t{reader_.header().start} + reader_.header().length)
          return status_ = kCantRead;
        done_ = true;
        return status_ = 0;
      default:
        return status_ = kDownloadError;
    }
  }

  bool done() const { return done_; }
  std::int32_t status() const { return status_; }
  std::uint32_t written() const { return written_; }
  const converters::image::CeHeader& header() const { return reader_.header(); }

 private:
  bool Fail(std::int32_t status) {
    status_ = status;
    return false;
  }

  bool OnHeader() {
    const auto& header = reader_.header();
    if (!write_) return true;
    context_.image_start = header.start;
    context_.image_length = header.length;
    const std::int32_t erased = context_.EraseImageRange(Uncached(header.start), header.length);
    if (erased != 0) return Fail(erased);
    if (context_.progress) context_.progress->SetProgress(0);
    last_progress_ = 0;
    return true;
  }

  // Counts a record with data and notes how far the records reach.
  // Overlapping records are the request check's to judge
  // (RequestCheckTarget): it sees every byte written.
  bool NoteRecord() {
    const auto& record = reader_.record();
    if (record.length == 0) return true;
    ++records_;
    highest_end_ = std::max(highest_end_, std::uint64_t{record.address} + record.length);
    return true;
  }

  // A record must lie inside the range the header declares: that range is
  // all that was erased.
  bool RecordInRange() const {
    const auto& header = reader_.header();
    const auto& record = reader_.record();
    if (record.length == 0) return true;
    return record.address >= header.start && std::uint64_t{record.address} + record.length <=
                                                 std::uint64_t{header.start} + header.length;
  }

  bool OnData(const std::uint8_t* data, std::uint32_t size) {
    if (!write_) {
      record_offset_ += size;
      written_ += size;
      return true;
    }
    if (piece_ == nullptr) return WriteRun(data, size);
    // Pieces of a record start at every kCePiece bytes of it, wherever the
    // buffer's chunks cut its data; a piece is written once it is full or
    // the record ends.
    const std::uint32_t length = reader_.record().length;
    while (size > 0) {
      AppendUpTo(piece_, kCePiece, piece_fill_, data, size);
      if (piece_fill_ == kCePiece || record_offset_ + piece_fill_ == length) {
        const std::uint32_t fill = piece_fill_;
        piece_fill_ = 0;
        if (!WriteRun(piece_, fill)) return false;
      }
    }
    return true;
  }

  // Writes data that go on from record_offset_ of the record, then shows
  // how far the record is on the second bar.
  bool WriteRun(const std::uint8_t* data, std::uint32_t size) {
    const auto& record = reader_.record();
    if (context_.ram_path()) {
      const std::uint64_t offset =
          std::uint64_t{record.address} - reader_.header().start + record_offset_;
      if (!context_.StoreRam(offset, data, size)) return Fail(kDownloadError);
    } else {
      const std::int32_t result =
          context_.target->Write(Uncached(record.address + record_offset_), data, size);
      if (result != 0) return Fail(kDownloadError);
    }
    record_offset_ += size;
    written_ += size;
    if (context_.rules.sub_bar && context_.progress != nullptr) {
      const std::uint32_t length = record.length;
      context_.progress->SetSubProgress(
          static_cast<std::uint32_t>(std::uint64_t{record_offset_} * 100 / (length ? length : 1)));
    }
    return true;
  }

  DownloadContext& context_;
  bool write_;
  std::uint8_t* piece_;
  std::uint32_t piece_fill_ = 0;  // bytes of the record's next piece collected
  CeImageReader reader_;
  std::uint32_t record_offset_ = 0;  // bytes of the record written
  std::uint32_t written_ = 0;
  std::uint32_t last_progress_ = 0;
  bool done_ = false;
  std::int32_t status_ = 0;
  std::uint32_t records_ = 0;      // records with data
  std::uint64_t highest_end_ = 0;  // the end of the record that reaches furthest
};

// Runs one walk over the source until the image is done or fails.
std::int32_t Walk(CeWalk& walk, ImageSource& source) {
  for (;;) {
    const auto bytes = source.Peek();
    if (bytes.empty()) return walk.Finish();
    const std::uint8_t* cursor = bytes.data();
    const bool ok = walk.Feed(&cursor, bytes.data() + bytes.size());
    source.Consume(static_cast<std::size_t>(cursor - bytes.data()));
    if (!ok) return walk.status();
    if (walk.done()) return 0;
  }
}

// ---------------------------------------------------------------------------
// Record text

enum class Scan { kRecord, kEnd, kError };

Scan NextRecord(RecordScanner& scanner, ImageSource& source) {
  for (;;) {
    const auto bytes = source.Peek();
    if (bytes.empty()) return Scan::kEnd;
    const std::uint8_t* cursor = bytes.data();
    const auto status = scanner.Scan(&cursor, bytes.data() + bytes.size());
    source.Consume(static_cast<std::size_t>(cursor - bytes.data()));
    if (status == RecordScanner::Status::kRecord) return Scan::kRecord;
    if (status == RecordScanner::Status::kError) return Scan::kError;
  }
}

// Collects record data into runs of up to 4 KB before writing them.  A run
// only ever holds contiguous bytes: data at another address flush it first.
class WriteBehind {
 public:
  WriteBehind(DownloadTarget& target, std::uint8_t* buffer) : target_(target), buffer_(buffer) {}

  std::int32_t Add(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
    if (fill_ > 0 && address != start_ + fill_) {
      const std::int32_t flushed = Flush();
      if (flushed != 0) return flushed;
    }
    if (fill_ == 0) start_ = address;
    while (length > 0) {
      AppendUpTo(buffer_, kWriteBehindSize, fill_, data, length);
      if (fill_ == kWriteBehindSize) {
        const std::int32_t written = target_.Write(start_, buffer_, fill_);
        fill_ = 0;
        if (written != 0) return written;
        start_ += kWriteBehindSize;
      }
    }
    return 0;
  }

  std::int32_t Flush() {
    if (fill_ == 0) return 0;
    const std::int32_t written = target_.Write(start_, buffer_, fill_);
    fill_ = 0;
    return written;
  }

 private:
  DownloadTarget& target_;
  std::uint8_t* buffer_;
  std::uint32_t fill_ = 0;
  std::uint32_t start_ = 0;
};

// The only comment this reader accepts names the P30 flash part: "p30", in
// any case, ended by NUL or by the record.
bool IsP30Comment(const std::uint8_t* chars, std::size_t count) {
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(chars, 0, count));
  const std::size_t length = nul != nullptr ? static_cast<std::size_t>(nul - chars) : count;
  if (length > 3) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (std::tolower(chars[i]) != "p30"[i]) return false;
  return true;
}

// Words for verify conditions when the board gives none: nothing is there.
class NoMemory : public VerifyMemory {
 public:
  std::optional<std::uint32_t> ReadWord(std::uint32_t) override { return std::nullopt; }
};

using converters::image::kRecordAddressBreak;
using converters::image::kRecordComment;
using converters::image::kRecordCompressed;
using converters::image::kRecordEndFile;
using converters::image::kRecordHeader;
using converters::image::kRecordHexData;
using converters::image::kRecordMegabyte;
using converters::image::kRecordParagraph;
using converters::image::kRecordRawData;
using converters::image::kRecordStartData;
using converters::image::kRecordVerify;
using converters::image::RawRecord;

// The reader flags of a record-text download; among them, data records must
// follow one another (each starts where the one before ended, after any
// address break).
constexpr std::uint32_t kRecordTextReaderFlags = 0x10D;
constexpr std::uint32_t kReaderFlagContiguous = 0x4;
// DownloadContext::image_start until the first data record sets it.
constexpr std::uint32_t kNoImageStart = 0xFFFFFFFF;

// The P30 part's two device codes (its maker is the family's).
constexpr std::uint16_t kP30Devices[] = {platform::device::hardware::flash_chip::kP30Device8MiB,
                                         platform::device::hardware::flash_chip::kP30Device32MiB};

struct HexImage {
  DownloadContext& context;
  RecordScanner& scanner;
  std::uint8_t* expansion;
  VerifyChain* chain;
};

// A record decoded: its own sum, and the data bytes of a record below 0x80.
struct DecodedRecord {
  std::uint32_t sum;
  std::uint8_t bytes[255];  // not cleared: only a record below 0x80 fills it
};

// The data a record carries for the flash.
struct RecordData {
  const std::uint8_t* bytes = nullptr;  // none for a control record
  std::uint32_t length = 0;
};

// The records of one image of record text after its header, read one at a
// time: each is decoded, a control record changes what the next ones mean,
// and a data record is written.  The image ends in one of two ways:
//  - EndImage(status): the end record (status 0), a line that cannot be read
//    or a write that failed.  What the write-behind buffer holds is written
//    out, the bytes written are told and progress goes to 100.
//  - Abort(status): the image is refused as it stands; nothing more is
//    written and the counts are not told.
class HexImageReader {
 public:
  HexImageReader(HexImage& image, WriteBehind& write_behind)
      : context_(image.context),
        image_(image),
        write_behind_(write_behind),
        p30_part_(context_.manufacturer == kManufacturerId &&
                  (context_.device == kP30Devices[0] || context_.device == kP30Devices[1])) {}

  std::int32_t Run() {
    for (;;) {
      const Step step = Record();
      if (step.exit == Exit::kEndImage) return WriteOut(step.status);
      if (step.exit == Exit::kAbort) return step.status;
    }
  }

 private:
  enum class Exit { kNone, kEndImage, kAbort };
  // What a step leaves the loop to do: go on with the next record, or end.
  struct Step {
    Exit exit;
    std::int32_t status;
  };
  static constexpr Step Next() { return {Exit::kNone, 0}; }
  static constexpr Step EndImage(std::int32_t status) { return {Exit::kEndImage, status}; }
  static constexpr Step Abort(std::int32_t status) { return {Exit::kAbort, status}; }

  // One record, from its line to its effect.
  Step Record() {
    const Scan scanned = NextRecord(image_.scanner, *context_.source);
    // A line whose length, address or type is not hexadecimal ends the
    // image, but what came before it is written out like the data before a
    // missing end record.
    if (scanned == Scan::kError) return EndImage(kInvalidRecord);
    if (scanned == Scan::kEnd) return EndImage(kCantRead);
    const RawRecord& record = image_.scanner.record();
    if (!record.fields_valid) return EndImage(kInvalidRecord);
    // The address as the records before this one placed it.
    const std::uint64_t address = record.address + segment_ + megabyte_;
    ++records_;
    if (context_.rules.sub_bar && context_.progress)
      context_.progress->SetSubProgress(records_ % 100);
    if (record.type == kRecordComment && context_.rules.skip_comment_records) return Next();

    DecodedRecord decoded;
    if (!Decode(record, decoded)) return Abort(kInvalidRecord);
    RecordData data;
    if (const Step control = Interpret(record, decoded, data); control.exit != Exit::kNone)
      return control;
    std::uint32_t checksum = 0;
    if (!ParseHex(record.checksum, 2, checksum)) return Abort(kInvalidRecord);
    if (((decoded.sum + checksum) & 0xFF) != 0) return Abort(kBadChecksum);

    if (record.type == kRecordEndFile) return EndImage(0);
    if (record.type == kRecordVerify) return Verify();
    if (data.bytes == nullptr) return Next();
    return Write(address, data);
  }

  // The decode step: the record's sum over its header and data, and the
  // data bytes of a record below 0x80 (whose data are hexadecimal pairs).
  // False when a pair is not hexadecimal.
  static bool Decode(const RawRecord& record, DecodedRecord& decoded) {
    if (record.characters) {
      decoded.sum = converters::image::CharacterSum(record.header, 8 + std::size_t{record.length});
      return true;
    }
    std::uint32_t sum =
        record.length + (record.address >> 8) + (record.address & 0xFF) + record.type;
    for (std::size_t i = 0; i < record.length; ++i) {
      std::uint32_t value = 0;
      if (!ParseHex(record.data + 2 * i, 2, value)) return false;
      decoded.bytes[i] = static_cast<std::uint8_t>(value);
      sum += value;
    }
    decoded.sum = sum;
    return true;
  }

  // The control-record step: what a record's type makes of it.  Data
  // records say where their bytes are; control records change the segment,
  // the megabyte, the expected next address, the P30 note or the verify
  // condition.  A record whose contents do not fit its type aborts the
  // image before its checksum is looked at.
  Step Interpret(const RawRecord& record, const DecodedRecord& decoded, RecordData& data) {
    std::uint32_t value = 0;
    switch (record.type) {
      case kRecordHexData:
        data = {decoded.bytes, static_cast<std::uint32_t>(record.length)};
        return Next();
      case kRecordCompressed: {
        std::size_t expanded = 0;
        const auto status = converters::image::DecodeCompressed(
            record.data, record.length, converters::image::BraceRule::kSetMode, HexCase::kEither,
            image_.expansion, kExpansionSize, expanded);
        if (status != converters::image::DecodeStatus::kOk) return Abort(kInvalidRecord);
        data = {image_.expansion, static_cast<std::uint32_t>(expanded)};
        return Next();
      }
      case kRecordRawData:
        data = {record.data, static_cast<std::uint32_t>(record.length)};
        return Next();
      case kRecordEndFile:
        return Next();
      case kRecordParagraph:
        if (record.length < 2) return Abort(kInvalidRecord);
        segment_ = ((std::uint32_t{decoded.bytes[0]} << 8) | decoded.bytes[1]) * 16u;
        return Next();
      case kRecordHeader:
        return Abort(kInvalidRecord);  // a second header
      case kRecordStartData:
        if (record.length < 2 || !ParseHex(record.data, 2, value)) return Abort(kInvalidRecord);
        return Next();
      case kRecordComment:
        if (!IsP30Comment(record.data, record.length)) return Abort(kInvalidRecord);
        p30_ = true;
        return Next();
      case kRecordMegabyte:
        if (record.length < 4 || !ParseHex(record.data, 4, value)) return Abort(kInvalidRecord);
        megabyte_ = std::uint64_t{value} * 0x100000;
        return Next();
      case kRecordAddressBreak:
        if (record.length < 8 || !ParseHex(record.data, 8, value)) return Abort(kInvalidRecord);
        expected_ += value;
        return Next();
      case kRecordVerify:
        if (!context_.rules.verify_conditions || context_.verify_memory == nullptr)
          return Abort(kBadRecordType);
        if (!ParseVerifyRecord(record.data, record.length, condition_))
          return Abort(kInvalidRecord);
        return Next();
      default:
        return Abort(kBadRecordType);
    }
  }

  // A verify record joins the chain of conditions; a chain that is false
  // refuses the image and says so on the debug output.
  Step Verify() {
    const auto step = image_.chain->Add(condition_);
    if (step == VerifyChain::Step::kMalformed) return Abort(kInvalidRecord);
    if (step == VerifyChain::Step::kFailed) {
      if (context_.debug_output) {
        char text[64];
        std::snprintf(text, sizeof text, "*** Verify failed, dwRet = %d, 0x%x", kVerifyFailed,
                      static_cast<unsigned>(kVerifyFailed));
        context_.debug_output(context_.debug_self, text);
      }
      return Abort(kVerifyFailed);
    }
    if (step == VerifyChain::Step::kPassed) image_.chain->Restart();
    return Next();
  }

  // The write step: a data record is checked against the partition, the
  // first one erases it, and its bytes go to the RAM buffer or through the
  // write-behind buffer to the flash.
  Step Write(std::uint64_t address, const RecordData& data) {
    if (context_.rules.p30_rule && !p30_ && p30_part_ && !context_.ram_path() &&
        Uncached(context_.flash_base) == Uncached(context_.globals_flash_base))
      return Abort(kInvalidRecord);
    // Checked before the first erase, so a bad first record leaves the
    // partition as it was.
    if ((context_.reader_flags & kReaderFlagContiguous) != 0 && address != expected_)
      return Abort(kNotContiguous);
    const bool first = context_.image_start == kNoImageStart;
    if (first && address > 0xFFFFFFFF) return Abort(kInvalidRecord);
    const std::uint64_t image_start = first ? address : context_.image_start;
    if (address < image_start) return Abort(kNotContiguous);
    const std::uint64_t offset = address - image_start;
    // Only the partition is erased: nothing may be written past its end.
    if (offset + data.length > context_.partition_size) return Abort(kImageTooLarge);
    if (first) {
      context_.image_start = static_cast<std::uint32_t>(address);
      if (!context_.rules.erase_at_header) {
        const std::int32_t erased =
            context_.EraseImageRange(Uncached(context_.flash_base), context_.partition_size);
        if (erased != 0) return Abort(erased);
      }
    }
    if (context_.ram_path()) {
      if (!context_.StoreRam(total_, data.bytes, data.length)) return Abort(kImageTooLarge);
    } else {
      const auto target = static_cast<std::uint32_t>(Uncached(context_.flash_base) + offset);
      if (write_behind_.Add(target, data.bytes, data.length) != 0) return EndImage(kHexWriteFailed);
    }
    total_ += data.length;
    expected_ = address + data.length;
    DrawProgress(context_, last_progress_, total_);
    return Next();
  }

  // The end of the image: the rest of the write-behind buffer is written.
  std::int32_t WriteOut(std::int32_t status) {
    if (write_behind_.Flush() != 0) status = kHexWriteFailed;
    context_.bytes_written = total_;
    if (context_.progress) context_.progress->SetProgress(100);
    return status;
  }

  DownloadContext& context_;
  HexImage& image_;
  WriteBehind& write_behind_;
  const bool p30_part_;         // the flash is a P30 part
  std::uint64_t segment_ = 0;   // the last segment record's base
  std::uint64_t megabyte_ = 0;  // the last megabyte record's base
  std::uint64_t expected_ = 0;  // where the next data record must start
  std::uint32_t total_ = 0;     // data bytes written
  std::uint32_t records_ = 0;   // records read (the sub bar)
  std::uint32_t last_progress_ = 0;
  bool p30_ = false;           // a "p30" comment was read
  VerifyCondition condition_;  // of the last verify record
};

std::int32_t DownloadHEXData(HexImage& image) {
  DownloadContext& context = image.context;
  PrivateHeap& heap = *context.heap;
  auto* buffer = static_cast<std::uint8_t*>(heap.AllocateAligned(kWriteBehindSize));
  if (buffer == nullptr) return kNoHexBuffer;
  HeapMark mark(heap, buffer);
  WriteBehind write_behind(*context.target, buffer);

  context.reader_flags = kRecordTextReaderFlags;
  context.image_start = kNoImageStart;
  return HexImageReader(image, write_behind).Run();
}

// The header record of an image of record text: its partition index and
// size.  Its line end fixes that of every record of the image.
std::int32_t ReadHexHeader(RecordScanner& scanner, ImageSource& source, std::uint32_t& index,
                           std::uint32_t& size) {
  const Scan scanned = NextRecord(scanner, source);
  if (scanned == Scan::kError) return kInvalidRecord;
  if (scanned == Scan::kEnd) return kCantRead;
  const auto& header = scanner.record();
  if (!header.fields_valid) return kInvalidRecord;
  if (header.type != kRecordHeader) return kNotRecordText;
  std::uint32_t checksum = 0;
  if (!ParseHex(header.data, 2, index) || !ParseHex(header.data + 2, 8, size) ||
      !ParseHex(header.checksum, 2, checksum))
    return kInvalidRecord;
  const std::uint32_t sum =
      converters::image::CharacterSum(header.header, 8 + std::size_t{header.length});
  if (((sum + checksum) & 0xFF) != 0) return kBadChecksum;
  scanner.set_trailer(converters::image::TrailerRule::kExact, header.trailer_size);
  return 0;
}

// Where the image of partition `index` goes and how large it may be; with
// the rule that erases at the header, the partition is erased here.
std::int32_t PlaceHexImage(DownloadContext& context, std::uint32_t index, std::uint32_t size) {
  // An index outside the table names no partition.
  if (index >= kPartitionEntries) return kInvalidRecord;
  context.partition_index = static_cast<std::uint8_t>(index);
  if (context.ram_path()) {
    context.flash_base = 0;
    context.partition_size = size;
  } else {
    const PartitionEntry& partition = context.partitions[index];
    // A partition the table does not place cannot be erased or written.
    if (partition.start == 0xFFFFFFFF || partition.size == 0) return kInvalidRecord;
    context.flash_base = partition.start;
    context.partition_size = partition.size;
  }
  context.image_length = size;
  if (context.partition_size != 0 && context.partition_size < size) return kImageTooLarge;
  if (context.rules.erase_at_header) {
    context.image_length = context.partition_size;
    const std::int32_t erased =
        context.EraseImageRange(Uncached(context.flash_base), context.partition_size);
    if (erased != 0) return erased;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------

void ImageSource::Initialize(const LARGE_BUFFER_INFO& info) {
  reader_.Initialize(info);
  begin_ = end_ = in_place_ = 0;
}

std::span<const std::uint8_t> ImageSource::Peek(std::size_t want) {
  want = std::min(want, kWindow);
  if (begin_ == end_) {
    const auto chunk = reader_.Contiguous();
    const std::uint64_t left =
        reader_.actual_size() - std::min(reader_.consumed(), reader_.actual_size());
    if (!chunk.empty() && chunk.size() >= std::min<std::uint64_t>(want, left)) {
      in_place_ = chunk.size();
      return chunk;
    }
  }
  in_place_ = 0;
  if (end_ - begin_ < want || begin_ == end_) {
    std::memmove(window_, window_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    const std::uint32_t left =
        reader_.actual_size() - std::min(reader_.consumed(), reader_.actual_size());
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(kWindow - end_, left));
    if (n > 0) end_ += n - reader_.Read(window_ + end_, n);
  }
  return {window_ + begin_, end_ - begin_};
}

void ImageSource::Consume(std::size_t n) {
  if (in_place_ > 0) {
    n = std::min(n, in_place_);
    reader_.Skip(static_cast<std::uint32_t>(n));
    in_place_ -= n;
    return;
  }
  begin_ += std::min(n, end_ - begin_);
}

std::int32_t DownloadContext::EraseRange(std::uint32_t address, std::uint32_t length) {
  LostRanges lost;
  const std::int32_t result = target->Erase(address, length, lost);
  // The driver refuses a range that is not wholly flash before it erases a
  // single block; any other result, a failure included, may have left the
  // region without its old contents.
  if (result != kEraseOutsideFlash) {
    erased = true;
    unwritten = lost;
  }
  return result;
}

void RequestCheckTarget::Append(Ranges& ranges, std::uint32_t from, std::uint32_t to) {
  if (!ranges.empty() && from <= ranges.back().second) {
    ranges.back().second = std::max(ranges.back().second, to);
  } else {
    ranges.emplace_back(from, to);
  }
}

void RequestCheckTarget::Unite(Ranges& into, const Ranges& more) {
  if (more.empty()) return;
  // Both lists merged by their starts from the back, into room made after
  // `into`'s own ranges, then joined where they meet or touch.
  std::size_t a = into.size(), b = more.size();
  into.resize(a + b);
  for (std::size_t at = a + b; b > 0;) {
    if (a > 0 && into[a - 1].first > more[b - 1].first) {
      into[--at] = into[--a];
    } else {
      into[--at] = more[--b];
    }
  }
  std::size_t kept = 0;
  for (const Range& range : into) {
    if (kept > 0 && range.first <= into[kept - 1].second) {
      into[kept - 1].second = std::max(into[kept - 1].second, range.second);
    } else {
      into[kept++] = range;
    }
  }
  into.resize(kept);
}

RequestCheckTarget::Ranges::const_iterator RequestCheckTarget::FirstEndingPast(const Ranges& ranges,
                                                                               std::uint32_t at) {
  return std::lower_bound(
      ranges.cbegin(), ranges.cend(), at,
      [](const Range& range, std::uint32_t end) { return range.second <= end; });
}

void RequestCheckTarget::Remove(Ranges& ranges, std::uint32_t from, std::uint32_t to) {
  // The ranges that reach into [from, to) give way to what they keep outside
  // it: at most a head before it and a tail after it.
  const auto first = FirstEndingPast(ranges, from);
  auto last = first;
  while (last != ranges.end() && last->first < to) ++last;
  if (first == last) return;
  std::array<Range, 2> kept;
  std::size_t count = 0;
  if (first->first < from) kept[count++] = {first->first, from};
  if (std::prev(last)->second > to) kept[count++] = {to, std::prev(last)->second};
  const auto at = ranges.erase(first, last);
  ranges.insert(at, kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(count));
}

void RequestCheckTarget::SortNoted() {
  // Few writes: a comparison sort.  Many (the records of a merged image in
  // any order): by their starts, a byte at a time from the lowest, each
  // pass keeping the order of the one before.  Starts are 32-bit addresses;
  // the order of two writes with one start does not matter to Settle.
  if (noted_.size() < 1024) {
    std::sort(noted_.begin(), noted_.end());
    return;
  }
  constexpr unsigned kBits = 8;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  sorting_.resize(noted_.size());
  for (unsigned shift = 0; shift < 32; shift += kBits) {
    std::array<std::size_t, kBuckets> first{};
    for (const auto& write : noted_) ++first[(write.first >> shift) & (kBuckets - 1)];
    std::size_t at = 0;
    for (std::size_t& bucket : first) at += std::exchange(bucket, at);
    for (const auto& write : noted_)
      sorting_[first[(write.first >> shift) & (kBuckets - 1)]++] = write;
    noted_.swap(sorting_);
  }
}

void RequestCheckTarget::Settle() {
  if (noted_.empty()) return;
  SortNoted();
  // In order of their starts, a write overlaps the writes before it as far
  // as the furthest of them reaches: the writes join into runs, and what
  // they overlap among themselves goes into `again_` in order.
  runs_.clear();
  again_.clear();
  for (const auto& [from, to] : noted_) {
    if (!runs_.empty() && from <= runs_.back().second) {
      if (from < runs_.back().second) Append(again_, from, std::min(to, runs_.back().second));
      runs_.back().second = std::max(runs_.back().second, to);
    } else {
      runs_.emplace_back(from, to);
    }
  }
  noted_.clear();
  Unite(overlaps_, again_);
  // Where a run meets what was settled before is written twice as well:
  // both lists are in order, so one walk finds it.
  again_.clear();
  auto settled = written_.cbegin();
  for (const auto& [from, to] : runs_) {
    while (settled != written_.cend() && settled->second <= from) ++settled;
    for (auto it = settled; it != written_.cend() && it->first < to; ++it)
      Append(again_, std::max(from, it->first), std::min(to, it->second));
  }
  Unite(overlaps_, again_);
  Unite(written_, runs_);
}

std::int32_t RequestCheckTarget::Erase(std::uint32_t address, std::uint32_t length, LostRanges&) {
  const std::int32_t checked = ram_ ? kOk : flash_.CheckEraseRange(address, length);
  if (checked != kOk) return checked;
  const std::uint32_t from = Uncached(address);
  // No range reaches past the last address (a RAM offset is bounded by the
  // buffer, a flash range by the flash).
  const std::uint32_t to =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{from} + length, 0xFFFFFFFF));
  if (plan_ != nullptr && !comparing_)
    plan_->Erase(flash_.WipedSpan(address, length), from, std::uint64_t{from} + length);
  Settle();
  Remove(written_, from, to);
  if (comparing_) {
    // Erased bytes of the overlaps wait for their first write again.
    for (auto& [start, first] : first_) {
      std::vector<bool>& set = first.set;
      const std::uint64_t end = start + set.size();
      if (end <= from || start >= to) continue;
      const std::uint64_t a = std::max<std::uint64_t>(start, from),
                          b = std::min<std::uint64_t>(end, to);
      std::fill(set.begin() + static_cast<std::ptrdiff_t>(a - start),
                set.begin() + static_cast<std::ptrdiff_t>(b - start), false);
    }
  }
  return kOk;
}

std::int32_t RequestCheckTarget::Write(std::uint32_t address, const std::uint8_t* data,
                                       std::uint32_t length) {
  if (data == nullptr) return kInvalidParameter;
  const std::int32_t checked = ram_ ? kOk : flash_.CheckWriteRange(address, length);
  if (checked != kOk || length == 0) return checked;
  const std::uint32_t from = Uncached(address);
  // Bytes past the last address do not exist, in the flash or a RAM buffer.
  if (std::uint64_t{from} + length > 0xFFFFFFFF) return kInvalidParameter;
  const std::uint32_t to = from + length;
  if (!comparing_) {
    if (plan_ != nullptr) plan_->Write(from, data, length);
    // Every part of [from, to) written before since its erase is an
    // overlap: found when the list is settled.  A write that goes on where
    // the last one ended (a record's next piece) extends it.
    if (!noted_.empty() && noted_.back().second == from) {
      noted_.back().second = to;
      return kOk;
    }
    if (noted_.size() == kNotedWrites) Settle();
    // The whole list at once: its pages are taken only as it fills, and it
    // is never copied to grow.
    if (noted_.capacity() == 0) noted_.reserve(kNotedWrites);
    noted_.emplace_back(from, to);
    return kOk;
  }
  // Second pass: only the bytes in overlap ranges are looked at.
  auto it = FirstEndingPast(overlaps_, from);
  for (; it != overlaps_.cend() && it->first < to; ++it) {
    auto& [bytes, set] = first_.at(it->first);
    const std::uint32_t a = std::max(from, it->first), b = std::min(to, it->second);
    for (std::uint32_t at = a; at < b; ++at) {
      const std::size_t i = static_cast<std::size_t>(at - it->first);
      const std::uint8_t byte = data[at - from];
      if (!set[i]) {
        set[i] = true;
        bytes[i] = byte;
      } else if (bytes[i] != byte) {
        return kInvalidParameter;  // the same byte written with another value
      }
    }
  }
  return kOk;
}

void RequestCheckTarget::StartComparing() {
  Settle();
  comparing_ = true;
  written_.clear();
  first_.clear();
  for (const auto& [from, to] : overlaps_) {
    const auto length = static_cast<std::size_t>(to - from);
    first_[from] = {std::vector<std::uint8_t>(length, 0xFF), std::vector<bool>(length, false)};
  }
}

std::vector<std::uint8_t>* WritePlan::Take(std::uint32_t address) {
  auto found = granules_.find(address);
  if (found != granules_.end()) return &found->second;
  std::vector<std::uint8_t> bytes(granule_);
  if (!load_ || !load_(address, bytes)) {
    failed_ = true;
    return nullptr;
  }
  return &granules_.emplace(address, std::move(bytes)).first->second;
}

void WritePlan::Erase(NorFlash::Span wiped, std::uint32_t from, std::uint64_t to) {
  // Every granule of the wiped blocks may change while they are erased and
  // their kept bytes written back; only the range itself ends erased.
  for (std::uint64_t at = wiped.from - wiped.from % granule_; at < wiped.to; at += granule_) {
    std::vector<std::uint8_t>* bytes = Take(static_cast<std::uint32_t>(at));
    if (bytes == nullptr) return;
    const std::uint64_t a = std::max<std::uint64_t>(at, from);
    const std::uint64_t b = std::min<std::uint64_t>(at + granule_, to);
    if (a < b)
      std::fill(bytes->begin() + static_cast<std::ptrdiff_t>(a - at),
                bytes->begin() + static_cast<std::ptrdiff_t>(b - at), 0xFF);
  }
}

void WritePlan::Write(std::uint32_t from, const std::uint8_t* data, std::uint32_t length) {
  const std::uint64_t to = std::uint64_t{from} + length;
  for (std::uint64_t at = from - from % granule_; at < to; at += granule_) {
    std::vector<std::uint8_t>* bytes = Take(static_cast<std::uint32_t>(at));
    if (bytes == nullptr) return;
    const std::uint64_t a = std::max<std::uint64_t>(at, from);
    const std::uint64_t b = std::min<std::uint64_t>(at + granule_, to);
    std::copy(data + (a - from), data + (b - from),
              bytes->begin() + static_cast<std::ptrdiff_t>(a - at));
  }
}

std::int32_t DownloadContext::EraseImageRange(std::uint32_t address, std::uint32_t length) {
  if (!ram_path()) return EraseRange(address, length);
  const std::uint32_t blank = std::min(length, ram_size);
  if (ram_buffer == nullptr) {
    LostRanges none;
    return target->Erase(0, blank, none);
  }
  std::memset(ram_buffer, 0xFF, blank);
  return 0;
}

bool DownloadContext::StoreRam(std::uint64_t offset, const std::uint8_t* data,
                               std::uint32_t length) {
  if (!ram_path() || offset > ram_size || length > ram_size - offset) return false;
  if (ram_buffer == nullptr)
    return target->Write(static_cast<std::uint32_t>(offset), data, length) == 0;
  std::memcpy(ram_buffer + offset, data, length);
  return true;
}

std::uint32_t DownloadProgress(std::uint64_t done, std::uint32_t length) {
  const std::uint32_t half = length / 2;
  if (half == 0) return 100;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(100, done * 50 / half));
}

namespace {

// "Verify" and a line end: a verify block, which starts a CE image on the
// boards with verify conditions.  `bytes` holds at least 7 bytes.
bool StartsVerifyBlock(const std::uint8_t* bytes) {
  return std::memcmp(bytes, "Verify", 6) == 0 && (bytes[6] == '\n' || bytes[6] == '\r');
}

}  // namespace

FileFormat DetermineFileFormat(ImageSource& source, bool verify_conditions) {
  const auto bytes = source.Peek(7);
  if (bytes.size() < 7) return kFormatNone;
  if (converters::image::HasCeSignature(bytes.data(), bytes.size())) return kFormatCeImage;
  if (verify_conditions && StartsVerifyBlock(bytes.data())) return kFormatCeImage;
  if (bytes[0] == ':' && IsHexDigit(bytes[1]) && IsHexDigit(bytes[2])) return kFormatRecordText;
  if (bytes[0] == 0x1F && bytes[1] == 0x8B && bytes[2] == 0x08) return kFormatGzip;
  return kFormatNone;
}

std::int32_t DownloadBIN(DownloadContext& context) {
  ImageSource& source = *context.source;
  // The work buffer each record's data is written through, a piece at a
  // time: aligned, so the driver need not copy the data to align it.
  auto* piece = static_cast<std::uint8_t*>(context.heap->AllocateAligned(kCePiece));
  if (piece == nullptr) return kNoWorkBuffer;
  HeapMark mark(*context.heap, piece);
  std::int32_t status = 0;
  NoMemory nothing;
  VerifyMemory& memory = context.verify_memory ? *context.verify_memory : nothing;
  do {
    if (context.rules.verify_conditions) {
      // The block is read and judged before the image is looked at.
      VerifyPreamble preamble(memory);
      while (preamble.state() == VerifyPreamble::State::kReading) {
        const auto bytes = source.Peek();
        if (bytes.empty()) return kVerifyFailed;
        const std::uint8_t* cursor = bytes.data();
        preamble.Feed(&cursor, bytes.data() + bytes.size());
        source.Consume(static_cast<std::size_t>(cursor - bytes.data()));
      }
      if (preamble.state() == VerifyPreamble::State::kFailed) return kVerifyFailed;
    }
    // Walk a copy of the source first: an image that is cut short or writes
    // outside its range is refused before its range is erased.  Once the
    // whole request has passed, that walk has been made already.
    if (!context.request_checked) {
      ImageSource check = source;
      CeWalk walk(context, false);
      status = Walk(walk, check);
      if (status != 0) return status;
    }
    CeWalk walk(context, true, piece);
    status = Walk(walk, source);
    context.bytes_written = walk.written();
    if (status != 0) return status;
    if (context.progress) context.progress->SetProgress(100);
  } while (DetermineFileFormat(source, context.rules.verify_conditions) == kFormatCeImage);
  context.flash_base = context.image_start;
  return status;
}

namespace {

// The CE images of an inflated stream, one after the other: each behind its
// optional verify block, as DownloadBIN reads them from a buffer.  Bytes
// after an image that do not start another are ignored.
class InflatedImages {
 public:
  explicit InflatedImages(DownloadContext& context)
      : context_(context), memory_(context.verify_memory ? *context.verify_memory : nothing_) {
    StartImage();
  }

  // Takes the next piece of inflated output; false once an image failed.
  bool Feed(const std::uint8_t* cursor, const std::uint8_t* end) {
    while (cursor < end) {
      if (ignoring_) return true;
      if (between_) {
        // Up to the 7 bytes that tell whether another image follows.
        while (cursor < end && look_fill_ < sizeof look_) look_[look_fill_++] = *cursor++;
        if (look_fill_ < sizeof look_) return true;
        between_ = false;
        if (!StartsImage()) {
          ignoring_ = true;
          return true;
        }
        StartImage();
        const std::uint8_t* look = look_;
        if (!FeedImage(&look, look_ + sizeof look_)) return false;
        continue;
      }
      if (!FeedImage(&cursor, end)) return false;
    }
    return true;
  }

  // An image was under way (not done) when the data ended.
  bool in_image() const { return !between_ && !ignoring_ && !walk_->done(); }
  // An image reached its end: what went wrong after it is the trailer's.
  bool any_done() const { return images_done_ > 0 || walk_->done(); }
  std::int32_t status() const { return status_; }
  // The stream ended: the last image must be whole.
  std::int32_t Finish() {
    if (status_ != 0) return status_;
    if (!in_image()) return 0;
    if (ReadingVerifyBlock()) return status_ = kVerifyFailedInGzip;
    return status_ = walk_->Finish();
  }
  std::uint32_t written() const { return walk_->written(); }

 private:
  bool StartsImage() const {
    if (converters::image::HasCeSignature(look_, sizeof look_)) return true;
    return context_.rules.verify_conditions && StartsVerifyBlock(look_);
  }

  void StartImage() {
    if (walk_ && walk_->done()) ++images_done_;
    // Only boards with verify conditions read a block before an image;
    // elsewhere an image starts with its own first byte.
    if (context_.rules.verify_conditions)
      preamble_.emplace(memory_);
    else
      preamble_.reset();
    walk_.emplace(context_, true);
    look_fill_ = 0;
  }

  // The verify block before the image is still being read.
  bool ReadingVerifyBlock() const {
    return preamble_ && preamble_->state() == VerifyPreamble::State::kReading;
  }

  // The image's own bytes may go to the walk: there is no verify block, or
  // it passed.
  bool VerifyBlockPassed() const {
    return !preamble_ || preamble_->state() == VerifyPreamble::State::kPassed;
  }

  bool FeedImage(const std::uint8_t** cursor, const std::uint8_t* end) {
    if (ReadingVerifyBlock() && preamble_->Feed(cursor, end) == VerifyPreamble::State::kFailed)
      return Fail(kVerifyFailedInGzip);
    if (!VerifyBlockPassed()) return true;
    if (*cursor < end && !walk_->Feed(cursor, end)) return Fail(walk_->status());
    if (walk_->done()) between_ = true;
    return true;
  }

  bool Fail(std::int32_t status) {
    status_ = status;
    return false;
  }

  DownloadContext& context_;
  NoMemory nothing_;
  VerifyMemory& memory_;
  std::optional<VerifyPreamble> preamble_;  // none without verify conditions
  std::optional<CeWalk> walk_;
  bool between_ = false;   // an image ended; is another next?
  bool ignoring_ = false;  // what follows the last image is no image
  std::uint8_t look_[7] = {};
  std::size_t look_fill_ = 0;
  std::uint32_t images_done_ = 0;
  std::int32_t status_ = 0;
};

// The header of a gzip member this library takes: deflate, and no extra
// field, name, comment or header CRC (gzip -n writes them so).
std::int32_t CheckGzipHeader(std::span<const std::uint8_t> head) {
  if (head.size() < kGzipHeaderSize) return kCantRead;
  if (head[2] != 8 || head[3] != 0) return kBadCompression;
  return 0;
}

// How one fill of the output buffer ended, besides full.
struct Inflated {
  bool starved = false;     // the input ended first
  bool broken = false;      // the stream is bad, or the next member would not start
  bool stream_end = false;  // the last member ended: no gzip header follows it
  std::int32_t status = 0;  // a failure of its own: a bad next header, no memory
};

constexpr std::uint32_t kGzipTrailerSize = 8;

// Passes n bytes of the source (fewer when it ends first).
void Skip(ImageSource& source, std::size_t n) {
  while (n > 0) {
    const auto bytes = source.Peek(n);
    if (bytes.empty()) return;
    const std::size_t take = std::min(n, bytes.size());
    source.Consume(take);
    n -= take;
  }
}

// Inflates into out[0..size) until it is full or something in Inflated
// stops it.  A member that ends is followed by the next one, as gzip writes
// them one after the other; anything else after a trailer is ignored.
// `raw`: the stream inflates bare deflate data, and the members' headers and
// trailers are passed over here, unchecked (the request check read them).
Inflated Inflate(z_stream& stream, ImageSource& source, std::uint8_t* out, std::uint32_t size,
                 bool raw) {
  Inflated fill;
  stream.next_out = out;
  stream.avail_out = size;
  while (stream.avail_out > 0) {
    if (stream.avail_in == 0) {
      const auto bytes = source.Peek();
      if (bytes.empty()) {
        fill.starved = true;
        return fill;
      }
      stream.next_in = const_cast<Bytef*>(bytes.data());
      stream.avail_in = static_cast<uInt>(bytes.size());
    }
    const uInt before = stream.avail_in;
    const int result = inflate(&stream, Z_NO_FLUSH);
    source.Consume(before - stream.avail_in);
    if (result == Z_STREAM_END) {
      stream.avail_in = 0;
      if (raw) Skip(source, kGzipTrailerSize);
      const auto next = source.Peek(kGzipHeaderSize);
      if (next.size() < 3 || next[0] != 0x1F || next[1] != 0x8B) {
        fill.stream_end = true;
        return fill;
      }
      fill.status = CheckGzipHeader(next);
      if (fill.status != 0) return fill;
      if (inflateReset(&stream) != Z_OK) {
        fill.broken = true;
        return fill;
      }
      if (raw) Skip(source, kGzipHeaderSize);
      continue;
    }
    if (result == Z_MEM_ERROR) {
      fill.status = kNoWorkBuffer;  // zlib's window did not fit in the private heap
      return fill;
    }
    if (result != Z_OK && result != Z_BUF_ERROR) {
      fill.broken = true;
      return fill;
    }
  }
  return fill;
}

// The status of a fill that the stream or the input cut short, once its
// output went to the images.
std::int32_t StoppedEarly(const Inflated& fill, const InflatedImages& images,
                          const DownloadContext& context) {
  if (fill.broken) {
    // A bad trailer after a whole image is a checksum failure; anything
    // earlier is a broken stream.
    return !images.in_image() && images.any_done() ? kBadChecksum
           : context.erased                        ? kDownloadError
                                                   : kCantRead;
  }
  if (fill.starved && !fill.stream_end) {
    // The input ended before the gzip trailer: after the end record only
    // the trailer is missing.
    return !images.in_image() || !context.erased ? kCantRead : kDownloadError;
  }
  return 0;
}

}  // namespace

std::int32_t DownloadCompressed(DownloadContext& context) {
  ImageSource& source = *context.source;
  if (context.progress) context.progress->SetProgress(0);
  if (const std::int32_t head = CheckGzipHeader(source.Peek(kGzipHeaderSize)); head != 0)
    return head;
  // The header and a first 64 bytes of compressed input, or the image is
  // refused before anything is erased.
  if (source.remaining() < kGzipHeaderSize + kCompressedInputStep) return kCantRead;

  constexpr std::uint32_t kOut = 4096;
  PrivateHeap& heap = *context.heap;
  auto* out = static_cast<std::uint8_t*>(heap.AllocateAligned(kOut));
  if (out == nullptr) return kNoWorkBuffer;
  HeapMark mark(heap, out);

  z_stream stream{};
  stream.zalloc = PrivateHeap::ZAlloc;
  stream.zfree = PrivateHeap::ZFree;
  stream.opaque = &heap;
  // zlib reads the gzip wrapper itself and checks the trailer's CRC-32 and
  // size against what it inflated.  Once the whole request has been read,
  // every member's header and trailer are known to be good: the write
  // inflates the bare deflate data and passes the wrappers over, so the
  // CRC-32 of every byte is not worked out a second time.
  const bool raw = context.request_checked;
  const int started = inflateInit2(&stream, raw ? -MAX_WBITS : 16 + MAX_WBITS);
  if (started == Z_MEM_ERROR) return kNoWorkBuffer;
  if (started != Z_OK) return kBadCompression;
  if (raw) Skip(source, kGzipHeaderSize);

  InflatedImages images(context);
  bool stream_end = false;
  std::int32_t status = 0;
  while (status == 0 && !stream_end) {
    const Inflated fill = Inflate(stream, source, out, kOut, raw);
    stream_end = fill.stream_end;
    status = fill.status;
    const std::uint8_t* end = out + (kOut - stream.avail_out);
    if (!images.Feed(out, end) && status == 0) status = images.status();
    if (status == 0) status = StoppedEarly(fill, images, context);
  }
  inflateEnd(&stream);
  if (status != 0) return status;
  // The stream ended: the last CE image is whole when it ended with its end
  // record or with its last record's last byte.
  if (const std::int32_t last = images.Finish(); last != 0)
    return last == kVerifyFailedInGzip ? last : context.erased ? kDownloadError : kCantRead;
  context.bytes_written = images.written();
  if (context.progress) context.progress->SetProgress(100);
  return 0;
}

std::int32_t DownloadHEX(DownloadContext& context) {
  PrivateHeap& heap = *context.heap;
  // Taken once for every image of the buffer and given back last, so the
  // write-behind buffers of the images can come and go above it.
  auto* expansion = static_cast<std::uint8_t*>(heap.Allocate(kExpansionSize));
  if (expansion == nullptr) return kNoWorkBuffer;
  HeapMark mark(heap, expansion);

  NoMemory nothing;
  VerifyChain chain(context.verify_memory ? *context.verify_memory : nothing);
  for (;;) {
    // Fewer than a record header's worth (":LLAAAATT") after the last image
    // is the end of the buffer; anything longer must be the next image's
    // header, whose mark and fixed length and address are checked first.
    const auto next = context.source->Peek(kHexMarkSize);
    if (next.size() < kHexMarkSize) return 0;
    if (std::memcmp(next.data(), ":0A0000", 7) != 0) return kNotRecordText;

    converters::image::ScannerOptions options;
    options.seek_colon = false;
    options.hex_case = context.rules.upper_case_heads ? HexCase::kUpperOnly : HexCase::kEither;
    options.trailer = converters::image::TrailerRule::kLineEnd;
    RecordScanner scanner(options);

    std::uint32_t index = 0;
    std::uint32_t size = 0;
    if (const std::int32_t header = ReadHexHeader(scanner, *context.source, index, size);
        header != 0)
      return header;
    if (const std::int32_t placed = PlaceHexImage(context, index, size); placed != 0) return placed;

    chain.Restart();
    HexImage image{context, scanner, expansion, &chain};
    const std::int32_t status = DownloadHEXData(image);
    if (status != 0) return status;
  }
}

}  // namespace flashlib
