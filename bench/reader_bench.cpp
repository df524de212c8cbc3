// The operand reader alone, over bytes in memory: decoding and scanning cost
// apart from any system call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <utility>

#include "console/operand.h"

namespace {

// Serves a line from memory, from its start again on every Rewind.
class MemorySource final : public console::ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  ssize_t Read(unsigned char& byte) override {
    if (offset_ == bytes_.size()) return 0;
    byte = static_cast<unsigned char>(bytes_[offset_++]);
    return 1;
  }
  int Await() override { return 0; }
  void Rewind() { offset_ = 0; }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

void ReadLine(benchmark::State& state, const std::string& line, std::int64_t characters) {
  MemorySource source(line);
  for (auto _ : state) {
    source.Rewind();
    benchmark::DoNotOptimize(console::ReadOperand(source, console::kCharacterLimit));
  }
  state.SetItemsProcessed(state.iterations() * characters);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}

void BM_ShortLine(benchmark::State& state) { ReadLine(state, "3\n", 2); }

void BM_LargestValue(benchmark::State& state) { ReadLine(state, "-9223372036854775808\n", 21); }

void BM_AsciiBlanks(benchmark::State& state) {
  ReadLine(state, std::string(1 << 16, ' ') + "5\n", (1 << 16) + 2);
}

void BM_WideBlanks(benchmark::State& state) {
  std::string line;
  for (int i = 0; i < 1 << 14; ++i) line += "\u3000";
  ReadLine(state, line + "5\n", (1 << 14) + 2);
}

void BM_OutOfRangeToken(benchmark::State& state) {
  ReadLine(state, std::string(1 << 16, '9') + "\n", (1 << 16) + 1);
}

BENCHMARK(BM_ShortLine);
BENCHMARK(BM_LargestValue);
BENCHMARK(BM_AsciiBlanks);
BENCHMARK(BM_WideBlanks);
BENCHMARK(BM_OutOfRangeToken);

}  // namespace

BENCHMARK_MAIN();
