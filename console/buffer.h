// SPDX-License-Identifier: MIT
// An owning, growable run of bytes on the C heap, for the operand's token, a
// failure message and a report line. It keeps a little room in front of its
// bytes, so that a line's head can be put before a long token without moving
// it: the token, its message and its report line are one and the same block.
// It throws nothing, so the program links none of the C++ exception
// machinery and starts up as a C program does.
#ifndef ADD_CONSOLE_BUFFER_H_
#define ADD_CONSOLE_BUFFER_H_

#include <cstddef>
#include <string_view>

namespace console {

class Buffer {
 public:
  // What the first allocation leaves free before the bytes: enough for the
  // head of a failure message and a report line's time stamp together.
  static constexpr std::size_t kRoomInFront = 64;

  Buffer() = default;
  explicit Buffer(std::string_view bytes) { Append(bytes); }
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  // Appends bytes, which must not lie in this buffer, growing the storage
  // geometrically. Running out of memory aborts the process: there is no
  // smaller way to go on.
  void Append(std::string_view bytes);
  void Append(char byte) {
    if (front_ + size_ < capacity_) {
      data_[front_ + size_++] = byte;
    } else {
      Append(std::string_view(&byte, 1));
    }
  }

  // Puts bytes, which must not lie in this buffer, before the others: in the
  // room in front where they fit, else by moving the others up.
  void Prepend(std::string_view bytes);

  // Makes room for `capacity` bytes in all behind the room in front, so that
  // appends up to it do not move the bytes again.
  void Reserve(std::size_t capacity);

  [[nodiscard]] std::string_view view() const { return {data_ + front_, size_}; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

 private:
  char* data_ = nullptr;
  std::size_t front_ = 0;  // free bytes before the first one
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // of the whole block, room in front included
};

}  // namespace console

#endif  // ADD_CONSOLE_BUFFER_H_
