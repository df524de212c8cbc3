// SPDX-License-Identifier: MIT
// The operand reader alone, over bytes in memory: decoding and scanning cost
// apart from any system call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "console/operand.h"

namespace {

// Serves a line from memory, from its start again on every Rewind.
class MemorySource final : public console::ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  ssize_t Read(unsigned char& byte) override {
    // At the end this returns 0, as read does at end of file, and does so again on each call until
    // Rewind.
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

// The character count comes from the caller because the source knows only bytes: 16384 blanks of
// three bytes each, then "5\n", are 16386 characters but 49154 bytes.
void ReadLine(benchmark::State& state, const std::string& line, std::int64_t characters) {
  MemorySource source(line);
  for (auto _ : state) {
    // Without this, a later iteration would start where the one before stopped and time little or
    // nothing.
    source.Rewind();
    // Keeps the compiler from dropping a call whose result is otherwise unused.
    benchmark::DoNotOptimize(console::ReadOperand(source, console::kCharacterLimit));
  }
  // A total over all iterations, which the library divides by the time to give the
  // items_per_second that the table reads.
  state.SetItemsProcessed(state.iterations() * characters);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
}

// Prints the results as the table in RESULTS.md, and none of the library's
// own banner.
class TableReporter final : public benchmark::BenchmarkReporter {
 public:
  // The table's head goes out here, before any row; returning false would stop the run.
  bool ReportContext(const Context& /*context*/) override {
    std::printf(
        "(Debian builds Google Benchmark without NDEBUG, which its banner calls DEBUG; the timed\n"
        "loops are compiled here, optimised, so the figures stand.)\n\n"
        "| benchmark | time | characters/s |\n|---|---:|---:|\n");
    return true;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) {
        std::printf("| %s | failed: %s | |\n", run.benchmark_name().c_str(),
                    run.error_message.c_str());
        continue;
      }
      // The adjusted time is per iteration in the run's own unit, so the factor is 1 for
      // nanoseconds and 1000 for microseconds.
      const double ns =
          run.GetAdjustedRealTime() * (1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit));
      std::printf("| %s | %s | %.1f M |\n", run.benchmark_name().c_str(), Duration(ns).c_str(),
                  Counter(run, "items_per_second") / 1e6);
    }
  }

 private:
  // A counter the run lacks reads as 0, which prints as 0.0 M.
  static double Counter(const Run& run, const char* name) {
    const auto counter = run.counters.find(name);
    return counter == run.counters.end() ? 0 : counter->second.value;
  }

  // The unit is chosen before rounding: 65536 gives "65.5 us", while 999.96 still gives "1000.0
  // ns".
  static std::string Duration(double ns) {
    char text[32];
    if (ns < 1e3) {
      std::snprintf(text, sizeof text, "%.1f ns", ns);
    } else if (ns < 1e6) {
      std::snprintf(text, sizeof text, "%.1f us", ns / 1e3);
    } else {
      std::snprintf(text, sizeof text, "%.2f ms", ns / 1e6);
    }
    return text;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Each figure shows as soon as it is made, in a file or a pipe too.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string ascii_blanks(1 << 16, ' ');
  std::string wide_blanks;
  for (int i = 0; i < 1 << 14; ++i) wide_blanks += "\u3000";
  const struct {
    const char* name;
    std::string line;
    // Counts the newline too: 20 for the sign and digits of the smallest value, plus 1, makes 21.
    std::int64_t characters;
  } lines[] = {
      {"`3\\n`", "3\n", 2},
      {"`-9223372036854775808\\n`", "-9223372036854775808\n", 21},
      {"64 KiB of ASCII blanks, then `5`", ascii_blanks + "5\n", (1 << 16) + 2},
      {"16 Ki U+3000, then `5`", wide_blanks + "5\n", (1 << 14) + 2},
      {"a 64 KiB token, out of range", std::string(1 << 16, '9') + "\n", (1 << 16) + 1},
  };
  for (const auto& line : lines) {
    benchmark::RegisterBenchmark(line.name, ReadLine, line.line, line.characters);
  }
  // Takes the library's own flags, such as --benchmark_filter, out of argv before the run.
  benchmark::Initialize(&argc, argv);
  TableReporter table;
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  return 0;
}
