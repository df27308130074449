/*
 * Reads a file in 1 MiB chunks and feeds each chunk to the scanner until the chunk runs out,
 * passing every complete record to the handler.
 */
#include "converters/image/record_file.h"

#include <vector>

namespace converters::image {

FileScan ScanRecordFile(InputFile& in, RecordScanner& scanner,
                        const std::function<int(const RawRecord&)>& on_record, int& status) {
  std::vector<std::uint8_t> chunk(1 << 20);
  status = 0;
  for (;;) {
    const long got = in.Read(chunk.data(), chunk.size());
    if (got < 0) return FileScan::kReadError;
    if (got == 0) return FileScan::kEnd;
    const std::uint8_t* cursor = chunk.data();
    const std::uint8_t* end = cursor + got;
    for (;;) {
      const RecordScanner::Status scan = scanner.Scan(&cursor, end);
      // The scanner keeps any record split across chunks, so the next Read() just continues it.
      if (scan == RecordScanner::Status::kNeedInput) break;
      if (scan == RecordScanner::Status::kError) return FileScan::kBadLength;
      status = on_record(scanner.record());
      if (status != 0) return FileScan::kStopped;
    }
  }
}

}  // namespace converters::image
