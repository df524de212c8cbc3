// SPDX-License-Identifier: MIT
#include "console/buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace console {

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      front_(std::exchange(other.front_, 0)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    front_ = std::exchange(other.front_, 0);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Buffer::~Buffer() { std::free(data_); }

void Buffer::Reserve(std::size_t capacity) {
  if (data_ == nullptr) front_ = kRoomInFront;
  if (capacity > SIZE_MAX - front_) std::abort();
  if (front_ + capacity <= capacity_) return;
  // realloc moves a large block by remapping its pages, not by copying it.
  void* grown = std::realloc(data_, front_ + capacity);
  if (grown == nullptr) std::abort();
  data_ = static_cast<char*>(grown);
  capacity_ = front_ + capacity;
}

void Buffer::Append(std::string_view bytes) {
  const std::size_t used = front_ + size_;
  if (bytes.size() > capacity_ - used) {
    if (bytes.size() > SIZE_MAX / 2 - used) std::abort();
    constexpr std::size_t kFirstCapacity = 32;
    std::size_t grown = capacity_ == 0 ? kFirstCapacity : 2 * (capacity_ - front_);
    if (grown < size_ + bytes.size()) grown = size_ + bytes.size();
    Reserve(grown);
  }
  if (!bytes.empty()) std::memcpy(data_ + front_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void Buffer::Prepend(std::string_view bytes) {
  if (data_ == nullptr) Reserve(0);
  if (bytes.size() > front_) {
    // No room left in front: move the bytes up, to leave as much before
    // them as a fresh buffer has.
    const std::size_t room = bytes.size() + kRoomInFront;
    const std::size_t behind = capacity_ - front_;  // the bytes and the space after them
    if (behind > SIZE_MAX - room) std::abort();
    void* grown = std::realloc(data_, room + behind);
    if (grown == nullptr) std::abort();
    data_ = static_cast<char*>(grown);
    std::memmove(data_ + room, data_ + front_, size_);
    front_ = room;
    capacity_ = room + behind;
  }
  front_ -= bytes.size();
  size_ += bytes.size();
  if (!bytes.empty()) std::memcpy(data_ + front_, bytes.data(), bytes.size());
}

}  // namespace console
