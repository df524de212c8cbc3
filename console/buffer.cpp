// SPDX-License-Identifier: MIT
#include "console/buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace console {

void* (*buffer_realloc)(void* block, std::size_t size) = std::realloc;

namespace {

// A block of `size` bytes that holds the `used` first bytes of `old`, which
// is `inline_bytes` (not to be freed) or a heap block.
char* Regrow(char* old, const char* inline_bytes, std::size_t used, std::size_t size) {
  if (old != inline_bytes) return static_cast<char*>(buffer_realloc(old, size));
  auto* fresh = static_cast<char*>(buffer_realloc(nullptr, size));
  if (fresh != nullptr) std::memcpy(fresh, old, used);
  return fresh;
}

}  // namespace

void Buffer::Take(Buffer& other) {
  if (other.on_heap()) {
    data_ = other.data_;
  } else {
    data_ = inline_;
    std::memcpy(inline_ + other.front_, other.data_ + other.front_, other.size_);
  }
  front_ = other.front_;
  size_ = other.size_;
  capacity_ = other.capacity_;
  other.data_ = other.inline_;
  other.front_ = kRoomInFront;
  other.size_ = 0;
  other.capacity_ = kInline;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    if (on_heap()) std::free(data_);
    Take(other);
  }
  return *this;
}

Buffer::~Buffer() {
  if (on_heap()) std::free(data_);
}

bool Buffer::Reserve(std::size_t capacity) {
  if (capacity > SIZE_MAX - front_) return false;
  if (front_ + capacity <= capacity_) return true;
  // realloc moves a large block by remapping its pages, not by copying it.
  char* grown = Regrow(data_, inline_, front_ + size_, front_ + capacity);
  if (grown == nullptr) return false;
  data_ = grown;
  capacity_ = front_ + capacity;
  return true;
}

bool Buffer::Append(std::string_view bytes) {
  const std::size_t used = front_ + size_;
  if (bytes.size() > capacity_ - used) {
    if (bytes.size() > SIZE_MAX / 2 - used) return false;
    if (!Reserve(std::max(2 * (capacity_ - front_), size_ + bytes.size()))) return false;
  }
  if (!bytes.empty()) std::memcpy(data_ + front_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

bool Buffer::MakeRoomInFront(std::size_t room) {
  if (room <= front_) return true;
  // Leave as much before the bytes as a fresh buffer has, after these.
  if (room > SIZE_MAX - kRoomInFront) return false;
  const std::size_t moved_to = room + kRoomInFront;
  const std::size_t behind = capacity_ - front_;  // the bytes and the space after them
  if (behind > SIZE_MAX - moved_to) return false;
  char* grown = Regrow(data_, inline_, front_ + size_, moved_to + behind);
  if (grown == nullptr) return false;
  data_ = grown;
  std::memmove(data_ + moved_to, data_ + front_, size_);
  front_ = moved_to;
  capacity_ = moved_to + behind;
  return true;
}

bool Buffer::Prepend(std::string_view bytes) {
  if (!MakeRoomInFront(bytes.size())) return false;
  front_ -= bytes.size();
  size_ += bytes.size();
  if (!bytes.empty()) std::memcpy(data_ + front_, bytes.data(), bytes.size());
  return true;
}

bool Buffer::Prepend(std::size_t count, char byte) {
  if (!MakeRoomInFront(count)) return false;
  front_ -= count;
  size_ += count;
  std::memset(data_ + front_, byte, count);
  return true;
}

}  // namespace console
