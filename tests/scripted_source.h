// SPDX-License-Identifier: MIT
// A byte source that plays a script, for driving the operand reader with
// bytes, read errors and waits without a process.
#ifndef ADD_TESTS_SCRIPTED_SOURCE_H_
#define ADD_TESTS_SCRIPTED_SOURCE_H_

#include <cerrno>
#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "console/operand.h"

namespace testing_support {

// Serves `bytes` one per Read, then the end of input. `failures` makes the
// read at a given offset fail first with each listed error number in turn;
// the offset bytes.size() stands for the read that would find the end.
class ScriptedSource final : public console::ByteSource {
 public:
  explicit ScriptedSource(std::string bytes, std::multimap<std::size_t, int> failures = {},
                          int await_error = 0)
      : bytes_(std::move(bytes)), failures_(std::move(failures)), await_error_(await_error) {}

  ssize_t Read(unsigned char& byte) override {
    ++reads_;
    if (const auto failure = failures_.find(offset_); failure != failures_.end()) {
      errno = failure->second;
      failures_.erase(failure);
      return -1;
    }
    if (offset_ == bytes_.size()) return 0;
    byte = static_cast<unsigned char>(bytes_[offset_++]);
    return 1;
  }

  int Await() override {
    ++awaits_;
    return await_error_;
  }

  std::size_t consumed() const { return offset_; }
  int reads() const { return reads_; }
  int awaits() const { return awaits_; }

 private:
  std::string bytes_;
  std::multimap<std::size_t, int> failures_;
  int await_error_;
  std::size_t offset_ = 0;
  int reads_ = 0;
  int awaits_ = 0;
};

}  // namespace testing_support

#endif  // ADD_TESTS_SCRIPTED_SOURCE_H_
