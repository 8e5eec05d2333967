#include "accountcheck/linestream.h"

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
  offset_ += static_cast<off_t>(n);
  pos_ = 0;
  end_ = n;
  return true;
}

bool LineStream::Next(std::string* kept, size_t* length) {
  kept->clear();
  *length = 0;
  if (!more() || failed_) return false;
  bool rest = false;  // a zero byte came first: the line runs to the end
  bool ended = false;
  char last = 0;
  for (;;) {
    if (pos_ == end_ && !Fill()) break;
    const char c = buf_[pos_++];
    if (!rest && c == '\n') {
      ended = true;
      break;
    }
    if (c == 0) rest = true;
    if (kept->size() < keep_) kept->push_back(c);
    ++*length;
    last = c;
  }
  if (failed_) return false;
  if (ended && last == '\r') {
    if (kept->size() == *length) kept->pop_back();
    --*length;
  }
  number_++;
  return true;
}
