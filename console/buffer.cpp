// SPDX-License-Identifier: MIT
#include "console/buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace console {

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

Buffer::~Buffer() { std::free(data_); }

void Buffer::Reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // realloc moves a large block by remapping its pages, not by copying it.
  void* grown = std::realloc(data_, capacity);
  if (grown == nullptr) std::abort();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

void Buffer::Append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) {
    if (bytes.size() > SIZE_MAX / 2 - size_) std::abort();
    constexpr std::size_t kFirstCapacity = 32;
    std::size_t grown = capacity_ == 0 ? kFirstCapacity : 2 * capacity_;
    if (grown < size_ + bytes.size()) grown = size_ + bytes.size();
    Reserve(grown);
  }
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

}  // namespace console
