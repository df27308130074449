// Inflates and writes a GAR archive's records on a thread of its own, while
// the walk over the archive reads it and creates the files: the two halves
// of a file's work overlap with the next file's.  Records go over in
// batches, in archive order, each file's descriptor with its first piece;
// the writer closes every descriptor it was given.  Its first failure stops
// the inflating (later files are only closed) and is the extraction's
// result, as it concerns an earlier record than anything the walk found
// after it.  Without a thread to be had, each batch is written where it is
// handed over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "client/job/gar_stream.h"

namespace client::core::gar {

class RecordWriter {
 public:
  explicit RecordWriter(Extraction& x);
  ~RecordWriter() { Finish(); }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // The first failure met so far, kGarOk without one.
  int failure() const { return failure_.load(std::memory_order_acquire); }

  // Takes a record's file and reads its `compressed` bytes of data from the
  // archive; `empty_first` asks for a file that was there to be emptied.
  // kGarCutShort when the archive ends inside the data.
  int Hand(HostFile file, std::uint32_t size, std::uint32_t compressed, bool empty_first,
           ArchiveReader& archive);

  // Hands over what is left and waits for every file to be written and
  // closed; the writer's result.
  int Finish();

 private:
  // A run of one record's data in its batch's bytes.
  struct Segment {
    int fd = -1;             // with the record's first segment
    std::uint32_t size = 0;  // the record's stated size
    std::size_t begin = 0;   // bytes[begin, end)
    std::size_t end = 0;
    bool first = false;
    bool last = false;
    bool empty_first = false;
    bool abandoned = false;  // the archive ended inside the record: close only
  };
  struct Batch {
    std::vector<Segment> segments;
    std::vector<unsigned char> bytes;
  };
  // Open files and held bytes stay bounded: at most kMostQueued batches
  // wait, besides the one filling and the one being written.
  static constexpr std::size_t kBatchSegments = 32;
  static constexpr std::size_t kBatchBytes = 128 * 1024;
  static constexpr std::size_t kMostQueued = 2;

  void Submit();
  void Run();
  // Writes a batch and empties it for reuse.
  void Write(Batch& batch);
  void Apply(const Segment& segment, const unsigned char* bytes);
  void Fail();

  Extraction& x_;
  Batch filling_;  // the walk's side

  std::mutex mutex_;
  std::condition_variable ready_;  // a batch queued, or closing
  std::condition_variable room_;   // a batch taken
  std::deque<Batch> queued_;
  std::vector<Batch> spare_;
  bool closing_ = false;
  std::atomic<int> failure_{kGarOk};

  // The writer's side: the record being written.
  HostFile file_;
  std::uint64_t written_ = 0;
  int status_ = kGarOk;
  bool live_ = false;

  std::thread thread_;  // started in the constructor's body, every member ready
};

}  // namespace client::core::gar
