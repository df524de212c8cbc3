// SPDX-License-Identifier: MIT
// Runs every example in README.md and the manual page, under bash and under
// dash, on a terminal, and compares what the terminal shows with what the
// document shows. Examples are read from the documents themselves: a line
// "$ COMMAND" and the lines after it, up to the next command or the end of
// its block, which are what the command shows. Time stamps match any time.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

struct Example {
  std::string command;
  std::string shows;
};

// The examples of one block share a directory, so that one can read a file
// an earlier one wrote.
using Block = std::vector<Example>;

std::string Read(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Splits the lines of a block into examples; a block without a command is
// no example.
void AddBlock(const std::vector<std::string>& lines, std::vector<Block>& blocks) {
  Block block;
  for (const std::string& line : lines) {
    if (line.rfind("$ ", 0) == 0) {
      block.push_back({line.substr(2), ""});
    } else if (!block.empty()) {
      block.back().shows += line + "\n";
    }
  }
  if (!block.empty()) blocks.push_back(block);
}

// `text` with every `from` replaced by `to`, left to right.
std::string ReplaceAll(const std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  return out.append(text, start);
}

// The text of a roff line inside .EX, with the escapes the page uses.
std::string Unescape(const std::string& roff) {
  static const std::pair<std::string_view, std::string_view> escapes[] = {
      {R"(\-)", "-"}, {R"(\(aq)", "'"}, {R"(\(dq)", "\""}, {R"(\&)", ""}, {R"(\e)", "\\"},
  };
  std::string text = roff;
  for (const auto& [escape, meaning] : escapes) text = ReplaceAll(text, escape, meaning);
  return text;
}

std::string Plain(const std::string& line) { return line; }
bool IsFence(const std::string& line) { return line.rfind("```", 0) == 0; }
bool IsExampleStart(const std::string& line) { return line == ".EX"; }
bool IsExampleEnd(const std::string& line) { return line == ".EE"; }

// How a document marks its examples off, and how a line of one reads.
struct Document {
  const char* name;
  bool (*opens)(const std::string&);
  bool (*closes)(const std::string&);
  std::string (*text)(const std::string&);
};

// The examples of a document: the blocks its marks enclose that hold a
// command.
std::vector<Block> Examples(const Document& document, const std::string& text) {
  std::vector<Block> blocks;
  std::istringstream lines(text);
  std::vector<std::string> block;
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (inside && document.closes(line)) {
      AddBlock(block, blocks);
      inside = false;
    } else if (!inside && document.opens(line)) {
      block.clear();
      inside = true;
    } else if (inside) {
      block.push_back(document.text(line));
    }
  }
  return blocks;
}

std::string WithoutStamps(const std::string& text) {
  constexpr std::string_view kShape = "0000/00/00 00:00:00";
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const bool stamp = at + kShape.size() <= text.size() &&
                       std::equal(kShape.begin(), kShape.end(),
                                  text.begin() + static_cast<long>(at), [](char shape, char c) {
                                    return shape == '0' ? c >= '0' && c <= '9' : c == shape;
                                  });
    out += stamp ? std::string_view("YYYY/MM/DD HH:MM:SS") : std::string_view(&text[at], 1);
    at += stamp ? kShape.size() : 1;
  }
  return out;
}

// What a person types at a command that reads the terminal (no pipe or
// redirection into it): the rest of each prompt's line as the example shows
// it. Each entry: what the terminal shows before it is typed, and the text.
std::vector<std::pair<std::string, std::string>> Typing(const Example& example) {
  std::vector<std::pair<std::string, std::string>> typed;
  if (example.command.find_first_of("|<") != std::string::npos) return typed;
  std::size_t line_start = 0;
  while (line_start < example.shows.size()) {
    const std::size_t line_end = example.shows.find('\n', line_start);
    if (line_end == std::string::npos) break;
    const std::string line = example.shows.substr(line_start, line_end - line_start);
    if ((line.rfind("a = ", 0) == 0 || line.rfind("b = ", 0) == 0) && line.size() > 4) {
      typed.emplace_back(example.shows.substr(0, line_start + 4), line.substr(4) + "\n");
    }
    line_start = line_end + 1;
  }
  return typed;
}

// Reads what the terminal shows into `shown` until it holds `want` (or,
// with `want` empty, until the command has closed the terminal); false if
// nothing more comes for a long while.
bool ReadUntil(int terminal, std::string& shown, const std::string& want) {
  char buffer[4096];
  for (;;) {
    const std::string plain = ReplaceAll(shown, "\r\n", "\n");
    if (!want.empty() && plain.size() >= want.size()) return true;
    pollfd ready{terminal, POLLIN, 0};
    if (poll(&ready, 1, 20000) <= 0) return false;
    const ssize_t count = read(terminal, buffer, sizeof buffer);
    if (count <= 0) return want.empty();  // EIO: every holder of the terminal has gone
    shown.append(buffer, static_cast<std::size_t>(count));
  }
}

// Runs `example` with `shell` in `dir` on a new terminal and returns what the
// terminal showed, with its line ends as a file has them.
std::string RunOnTerminal(const std::string& shell, const std::string& dir, const std::string& bin,
                          const Example& example) {
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (pid < 0) return "(forkpty failed)";
  if (pid == 0) {
    const std::string path =
        bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    setenv("TZ", "UTC0", 1);
    setenv("LC_ALL", "C", 1);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl(shell.c_str(), shell.c_str(), "-c", example.command.c_str(), nullptr);
    _exit(127);
  }
  std::string shown;
  for (const auto& [before, text] : Typing(example)) {
    if (!ReadUntil(terminal, shown, before)) break;
    // Keys the terminal did not take leave the screen short of what it shows.
    if (write(terminal, text.data(), text.size()) != static_cast<ssize_t>(text.size())) break;
  }
  if (!ReadUntil(terminal, shown, "")) kill(pid, SIGKILL);
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  return ReplaceAll(shown, "\r\n", "\n");
}

// Puts the built add at `path`: a link to it, or, where a cross build runs
// it through an emulator, a script that does so.
void PlaceAdd(const std::string& path) {
  const std::string emulator = ADD_EMULATOR;
  if (emulator.empty()) {
    if (symlink(ADD_EXECUTABLE, path.c_str()) != 0) ADD_FAILURE() << "cannot link " << path;
    return;
  }
  std::ofstream(path) << "#!/bin/sh\nexec " << emulator << " '" << ADD_EXECUTABLE << "' \"$@\"\n";
  chmod(path.c_str(), 0755);
}

// A scratch directory laid out as the documents assume: `add` on PATH, and
// build/add and ./run where a checkout has them. ./run, once it has built,
// is add itself: it ends by executing build/add.
std::string Scratch(std::string& bin) {
  char dir[] = "/tmp/add-docs-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "";
  const std::string root = dir;
  bin = root + "/bin";
  mkdir(bin.c_str(), 0700);
  mkdir((root + "/work").c_str(), 0700);
  mkdir((root + "/work/build").c_str(), 0700);
  PlaceAdd(bin + "/add");
  PlaceAdd(root + "/work/build/add");
  PlaceAdd(root + "/work/run");
  return root;
}

TEST(DocsTest, EveryExampleShowsWhatItSays) {
  const Document documents[] = {{"README.md", IsFence, IsFence, Plain},
                                {"doc/add.1", IsExampleStart, IsExampleEnd, Unescape}};
  std::string missing;
  for (const char* shell : {"/bin/bash", "/bin/dash"}) {
    if (access(shell, X_OK) != 0) {
      missing += std::string(missing.empty() ? "" : ", ") + shell + " (package " +
                 std::string(shell).substr(5) + ")";
      continue;
    }
    for (const Document& document : documents) {
      const std::vector<Block> blocks =
          Examples(document, Read(std::string(SOURCE_DIR) + "/" + document.name));
      EXPECT_FALSE(blocks.empty()) << document.name << " has no examples";
      for (const Block& block : blocks) {
        std::string bin;
        const std::string root = Scratch(bin);
        ASSERT_FALSE(root.empty());
        for (const Example& example : block) {
          SCOPED_TRACE(std::string(shell) + ", " + document.name + ": $ " + example.command);
          EXPECT_EQ(WithoutStamps(RunOnTerminal(shell, root + "/work", bin, example)),
                    WithoutStamps(example.shows));
        }
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
      }
    }
  }
  if (!missing.empty()) {
    GTEST_SKIP() << "no " << missing << ": its examples did not run";
  }
}

}  // namespace
