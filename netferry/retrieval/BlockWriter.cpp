#include "netferry/retrieval/BlockWriter.h"

#include <algorithm>
#include <cstring>

void TBlockWriter::Start() {
  if (buffer_.size() != BlockSize + Spare) buffer_.assign(BlockSize + Spare, '\0');
  used_ = 0;
  failed_ = false;
}

bool TBlockWriter::Write(const char* data, std::size_t count) {
  if (!failed_ && !file_.Write(data, count)) failed_ = true;
  return !failed_;
}

void TBlockWriter::WriteBlocks() {
  const std::size_t whole = used_ / BlockSize * BlockSize;
  Write(buffer_.data(), whole);
  // What is past the last whole block is less than a reservation: a line.
  std::memmove(buffer_.data(), buffer_.data() + whole, used_ - whole);
  used_ -= whole;
}

char* TBlockWriter::ReserveSlow(std::size_t count) {
  if (used_ >= BlockSize) WriteBlocks();
  // A reservation larger than the spare (a line longer than a block).
  if (buffer_.size() - used_ < count) buffer_.resize(used_ + count);
  return buffer_.data() + used_;
}

void TBlockWriter::Append(std::string_view bytes) {
  // In pieces no larger than the spare, so a long text never grows the buffer.
  while (!bytes.empty()) {
    const std::size_t take = std::min(bytes.size(), Spare);
    std::memcpy(Reserve(take), bytes.data(), take);
    Commit(take);
    bytes.remove_prefix(take);
  }
}

void TBlockWriter::Flush() {
  if (used_ > 0) Write(buffer_.data(), used_);
  used_ = 0;
}
