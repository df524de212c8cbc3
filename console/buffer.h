// SPDX-License-Identifier: MIT
// An owning, growable run of bytes, for the operand's token, a failure
// message and a report line. It keeps room in front of its bytes, so that a
// line's head can be put before a long token without moving it: the token,
// its message and its report line are one and the same block. A short run
// (a message, its stamp and its line feed) lives inside the object and
// needs no memory from the heap; a longer one grows on the C heap, and a
// refused allocation is a failed call, never an abort. It throws nothing,
// so the program links none of the C++ exception machinery.
#ifndef ADD_CONSOLE_BUFFER_H_
#define ADD_CONSOLE_BUFFER_H_

#include <cstddef>
#include <string_view>

namespace console {

// How Buffer gets and grows its heap blocks: std::realloc, unless a test
// puts in one that refuses.
extern void* (*buffer_realloc)(void* block, std::size_t size);

class Buffer {
 public:
  // What stays free before the bytes when they are first placed, or moved
  // to make room: enough for the head of a failure message and a report
  // line's stamp, for a year of any size, together (the two files that
  // put them there hold it to that).
  static constexpr std::size_t kRoomInFront = 96;
  // What the object itself holds, room in front included.
  static constexpr std::size_t kInline = kRoomInFront + 128;

  Buffer() = default;
  // Holds `bytes`; where they are too long for the object and memory is
  // refused, the buffer stays empty (a failed Append appends nothing).
  explicit Buffer(std::string_view bytes) { static_cast<void>(Append(bytes)); }
  Buffer(Buffer&& other) noexcept { Take(other); }
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  // Appends bytes, which must not lie in this buffer, growing the storage
  // geometrically. False, with nothing appended, when memory is refused.
  [[nodiscard]] bool Append(std::string_view bytes);
  [[nodiscard]] bool Append(char byte) {
    if (front_ + size_ < capacity_) {
      data_[front_ + size_++] = byte;
      return true;
    }
    return Append(std::string_view(&byte, 1));
  }

  // Puts bytes, which must not lie in this buffer, or `count` copies of
  // `byte`, before the others: in the room in front where they fit, else by
  // moving the others up. False, with nothing put, when memory is refused.
  [[nodiscard]] bool Prepend(std::string_view bytes);
  [[nodiscard]] bool Prepend(std::size_t count, char byte);

  // Makes room for `capacity` bytes in all behind the room in front, so that
  // appends up to it need no memory. False when memory is refused.
  [[nodiscard]] bool Reserve(std::size_t capacity);

  [[nodiscard]] std::string_view view() const { return {data_ + front_, size_}; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

 private:
  [[nodiscard]] bool on_heap() const { return data_ != inline_; }
  // Moves `other`'s bytes here and leaves it empty; this one holds nothing.
  void Take(Buffer& other);
  // Makes at least `room` bytes free in front, moving the bytes up.
  [[nodiscard]] bool MakeRoomInFront(std::size_t room);

  char inline_[kInline] = {};
  char* data_ = inline_;
  std::size_t front_ = kRoomInFront;  // free bytes before the first one
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;  // of the whole block, room in front included
};

}  // namespace console

#endif  // ADD_CONSOLE_BUFFER_H_
