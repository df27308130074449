// Reading a whole record-text file through a RecordScanner.
#pragma once

#include <functional>

#include "converters/image/file_io.h"
#include "converters/image/record_text.h"

namespace converters::image {

enum class FileScan {
  kEnd,        // the whole file was read; scanner.Finish() tells how it ended
  kReadError,  // reading the file failed
  kBadLength,  // a record's length was not hex (the scanner's sticky error)
  kStopped,    // the handler returned a non-zero status
};

// Hands every record of `in` to `on_record`, which returns 0 to go on or a
// status that stops the reading; that status is left in `status`.
FileScan ScanRecordFile(InputFile& in, RecordScanner& scanner,
                        const std::function<int(const RawRecord&)>& on_record, int& status);

}  // namespace converters::image
