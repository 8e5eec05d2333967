/*
 * Cuts a file into lines from one 64 KB buffer: Next walks through it and calls Fill when it is
 * used up, so a line may span several pieces. The size is taken once at the start, and bytes
 * appended later are not read. A failed read is final.
 */
#include "accountcheck/linestream.h"

#include <cstring>

namespace {

const size_t PIECE = 64 * 1024;

}  // namespace

LineStream::LineStream(RegularFile* file, size_t keep)
    : file_(file), keep_(keep), size_(file->size()), buf_(PIECE) {}

bool LineStream::Fill() {
  if (failed_ || offset_ >= size_) return false;
  const off_t left = size_ - offset_;
  const size_t n = left < static_cast<off_t>(PIECE) ? static_cast<size_t>(left) : PIECE;
  if (!file_->ReadAt(offset_, buf_.data(), n)) {
    failed_ = true;
    return false;
  }
  if (tail_) tail_->Add(std::string_view(buf_.data(), n));
  offset_ += static_cast<off_t>(n);
  pos_ = 0;
  end_ = n;
  return true;
}

bool LineStream::ReadRest() {
  while (Fill()) {
  }
  return !failed_;
}

bool LineStream::Next(std::string* kept, size_t* length) {
  kept->clear();
  *length = 0;
  droppedcr_ = false;
  if (!more() || failed_) return false;
  bool rest = false;  // a zero byte came first: the line runs to the end
  bool ended = false;
  char last = 0;
  while (!ended && (pos_ < end_ || Fill())) {
    const char* start = buf_.data() + pos_;
    const size_t avail = end_ - pos_;
    size_t n = avail;
    if (!rest) {
      const char* lf = static_cast<const char*>(memchr(start, '\n', avail));
      const size_t upto = lf ? static_cast<size_t>(lf - start) : avail;
      // Only the bytes before the LF are searched, as a zero after it belongs to a later line.
      if (memchr(start, 0, upto)) {
        rest = true;
      } else {
        n = upto;
        ended = lf != nullptr;
      }
    }
    // Once keep_ bytes are held, room is 0 and only the length grows.
    const size_t room = keep_ - kept->size();
    kept->append(start, n < room ? n : room);
    *length += n;
    if (n > 0) last = start[n - 1];
    pos_ += n + (ended ? 1 : 0);
  }
  if (failed_) return false;
  if (ended && last == '\r') {
    // With keep_ 4, "abcd" and CR LF give length 5 but the CR was never kept, so only the length
    // drops.
    if (kept->size() == *length) kept->pop_back();
    --*length;
    droppedcr_ = true;
  }
  number_++;
  return true;
}
