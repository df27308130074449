/*
 * Carries each record's compressed bytes from the archive walk to a writer thread, which inflates
 * them into the record's file. Hand cuts a record's data into segments on the filling batch, and
 * Submit queues full batches. Run takes the batches in order, applies them and keeps them as
 * spares. Apply carries the current file, count and status from one segment to the next, so
 * segments must arrive in archive order. Finish flushes the last batch and joins the thread; the
 * destructor calls it too.
 */
#include "client/job/gar_record_writer.h"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace client::core::gar {

RecordWriter::RecordWriter(Extraction& x) : x_(x) {
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    // written in turn by Submit
  }
}

int RecordWriter::Hand(HostFile file, std::uint32_t size, std::uint32_t compressed,
                       bool empty_first, ArchiveReader& archive) {
  Segment segment;
  segment.fd = file.Release();
  segment.size = size;
  segment.first = true;
  segment.empty_first = empty_first;
  std::uint32_t remaining = compressed;
  int result = kGarOk;
  for (;;) {
    // Each pass reads at most one piece: a 150000-byte record gives segments of 65536, 65536 and
    // 18928 bytes, and only the first carries the descriptor.
    segment.begin = filling_.bytes.size();
    if (remaining > 0) {
      auto [piece, got] = archive.Next(std::min<std::size_t>(remaining, kGarPieceBytes));
      // The segment is still queued, marked last and abandoned, so the writer closes the
      // descriptor; Hand itself reports kGarCutShort.
      if (got == 0) {
        result = kGarCutShort;
        segment.abandoned = true;
      } else {
        filling_.bytes.insert(filling_.bytes.end(), piece, piece + got);
        remaining -= static_cast<std::uint32_t>(got);
      }
    }
    segment.end = filling_.bytes.size();
    // A record with no compressed bytes still yields one empty segment that is both first and
    // last, so its file is opened, size-checked against zero output and closed.
    segment.last = remaining == 0 || segment.abandoned;
    filling_.segments.push_back(segment);
    if (filling_.segments.size() >= kBatchSegments || filling_.bytes.size() >= kBatchBytes) {
      Submit();
    }
    if (segment.last) {
      return result;
    }
    segment.first = false;
    // Later segments leave fd at -1; Apply goes on using file_ from the first one.
    segment.fd = -1;
  }
}

int RecordWriter::Finish() {
  Submit();
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  return failure();
}

void RecordWriter::Submit() {
  if (filling_.segments.empty()) {
    return;
  }
  // Without a thread the batch is written here and, emptied by Write, stays as the filling batch.
  if (!thread_.joinable()) {
    Write(filling_);
    return;
  }
  std::unique_lock lock(mutex_);
  // The walk blocks here until the writer takes a batch, which bounds open descriptors and held
  // bytes.
  room_.wait(lock, [&] { return queued_.size() < kMostQueued; });
  queued_.push_back(std::move(filling_));
  if (spare_.empty()) {
    filling_ = Batch{};
  } else {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  ready_.notify_one();
}

void RecordWriter::Run() {
  for (;;) {
    Batch batch;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queued_.empty() || closing_; });
      // Closing does not drop queued batches: they are drained first, and only an empty queue ends
      // the thread.
      if (queued_.empty()) {
        return;
      }
      batch = std::move(queued_.front());
      queued_.pop_front();
    }
    room_.notify_one();
    Write(batch);
    std::lock_guard lock(mutex_);
    spare_.push_back(std::move(batch));
  }
}

void RecordWriter::Write(Batch& batch) {
  for (const Segment& segment : batch.segments) {
    Apply(segment, batch.bytes.data());
  }
  batch.segments.clear();
  batch.bytes.clear();
}

void RecordWriter::Apply(const Segment& segment, const unsigned char* bytes) {
  if (segment.first) {
    file_ = HostFile(segment.fd);
    written_ = 0;
    // After any earlier failure a record is only closed: no truncation, inflation or size check.
    live_ = failure() == kGarOk;
    status_ = kGarOk;
    if (live_ && segment.empty_first && ::ftruncate(file_.get(), 0) != 0) {
      status_ = kGarWriteError;
    } else if (live_ && !x_.StartStream()) {
      status_ = kGarInflateError;
    }
  }
  if (live_ && status_ == kGarOk && segment.end > segment.begin) {
    status_ = InflatePiece(x_, bytes + segment.begin, segment.end - segment.begin, segment.size,
                           file_.get(), &written_);
  }
  if (!segment.last) {
    if (live_ && status_ != kGarOk) {
      Fail();
    }
    return;
  }
  // An abandoned record skips the size check, as Hand already returned kGarCutShort for it.
  if (live_ && status_ == kGarOk && !segment.abandoned && written_ != segment.size) {
    status_ = kGarWrongSize;
  }
  if (file_.Close() != 0 && live_ && status_ == kGarOk && !segment.abandoned) {
    status_ = kGarWriteError;
  }
  if (live_ && status_ != kGarOk) {
    Fail();
  }
}

void RecordWriter::Fail() {
  // A stream left part-way is not reset into the next record.
  x_.DropStream();
  int expected = kGarOk;
  // Only the first failure is kept; later ones leave failure_ as it is.
  failure_.compare_exchange_strong(expected, status_, std::memory_order_acq_rel);
  live_ = false;
}

}  // namespace client::core::gar
