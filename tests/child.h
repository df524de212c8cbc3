// SPDX-License-Identifier: MIT
// Running a program as a child process with chosen standard descriptors, for
// the tests that only a process can show.
#ifndef ADD_TESTS_CHILD_H_
#define ADD_TESTS_CHILD_H_

#include <sys/resource.h>
#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace child {

// Stands for a standard descriptor that the child gets closed.
inline constexpr int kClosed = -1;

enum class PipeSignal { kDefault, kIgnored, kBlocked };

struct Options {
  std::string program;
  std::vector<std::string> args;
  int in = kClosed;  // descriptors of ours that become the child's 0, 1 and 2
  int out = kClosed;
  int err = kClosed;
  // The child's environment is PATH and the sanitizers' settings of ours,
  // TZ, and these; no other variable of ours.
  std::string tz = "UTC0";             // "": unset
  std::vector<std::string> extra_env;  // NAME=value entries
  PipeSignal sigpipe = PipeSignal::kDefault;
  std::vector<int> ignored;  // signals the child starts with ignored
  // Every descriptor of ours but the three closed in the child, as where a
  // limit of open files counts them.
  bool streams_alone = false;
  // Limits set in the child before it runs the program: resource, value.
  std::vector<std::pair<int, rlim_t>> limits;
  // A terminal of ours that becomes the controlling terminal of a new
  // session for the child: the program runs in its foreground or, with
  // `background`, in a process group of its own behind a stand-in shell
  // that leads the session and waits for it. A stop of the program (job
  // control) ends the shell with status 200 plus the stopping signal.
  int controlling_terminal = kClosed;
  bool background = false;
  // Landlock domains stacked on the child, no-new-privileges set, before it
  // runs the program; each refuses making character devices alone. Sixteen
  // are all the kernel stacks, and leave the program none of its own.
  int landlock_domains = 0;
  // The program runs as the first process of a PID namespace of its own, as
  // in a container without an init, the child waiting for it and ending as
  // it did; exit status kNoPidNamespace where no namespace can be had.
  bool first_of_pid_namespace = false;
  // A filter of the caller's on the child, as a container's profile or a
  // kernel before Linux 5.9 leaves it: close_range fails with ENOSYS.
  bool refuse_close_range = false;
  // A filter of the caller's on the child that answers getrandom's
  // non-blocking asks with EAGAIN, as a kernel does early in boot, before
  // its random pool is ready.
  bool random_pool_unready = false;
  // File systems mounted for the child alone, in a mount namespace of its
  // own, before anything else is set: a type of "" binds `source` (a file
  // or a directory) over `target`; exit status kNoMount where it cannot.
  struct Mount {
    std::string source;
    std::string target;
    std::string type;
  };
  std::vector<Mount> mounts;
  // Flags added to the child's personality before it runs the program
  // (READ_IMPLIES_EXEC, as setarch -X adds).
  unsigned long personality = 0;
  // Then a filter of the caller's locks the personality, as systemd's
  // LockPersonality= does: it can no longer be changed.
  bool lock_personality = false;
};

inline constexpr int kNoPidNamespace = 124;
inline constexpr int kNoMount = 123;

// Why no child here can have mounts of its own (Options::mounts), or "" where
// one can: asked of a child, so that nothing of this process changes.
std::string WhyNoPrivateMounts();

// The emulator, with its arguments, through which the built add runs: the
// build's, unless the environment's ADD_EMULATOR names another, or none, as
// where the tests run in a guest of add's own machine; "" for none.
std::string Emulator();

// Options to run `program` on `in`, its two outputs each caught in an
// anonymous file.
Options Capturing(std::string program, int in);

// Closes the two files that Capturing opened.
void CloseOutputs(const Options& options);

// Forks and executes `options.program`; exit status 127 if it could not run.
pid_t Start(const Options& options);

// Waits for the child and returns "exit N" or "signal N"; with `usage`, also
// the resources the child used.
std::string Wait(pid_t pid, rusage* usage = nullptr);

// The wall clock's seconds read just before the last child waited for was
// started and just after it ended: any stamp it wrote names one of them.
struct Window {
  std::time_t first;
  std::time_t last;
};
Window LastRun();

// The program `name` as the shell finds it on PATH, or "" where it is not
// there; a name with a slash in it is taken as it is.
std::string FindOnPath(const std::string& name);

// The wall clock's seconds now, read precisely.
std::time_t WallSeconds();

// The time stamp "YYYY/MM/DD HH:MM:SS " that a zone `offset` seconds east of
// UTC gives the second `t`.
std::string StampAt(std::time_t t, long offset = 0);

// Looks at process `pid` again and again, telling whether it still makes
// progress: it is runnable, or has spent CPU time, finished a read or a
// write, or woken since the look before. One that has done none of these
// for kStillLooks looks in a row is waiting for something that no one will
// give it. The looks are a pace, not a bound: a slow or loaded machine
// keeps a working process runnable, and never makes a waiting one progress.
class Watch {
 public:
  static constexpr int kStillLooks = 500;  // 10 ms apart
  explicit Watch(pid_t pid);
  // Sleeps one look's time, then looks: true once the process is stuck, or
  // gone (`/proc` no longer shows it, or shows it ending: its first thread
  // a zombie, as it is while an emulator's other threads wind down).
  bool Stuck();
  // Whether the last look found the process gone.
  [[nodiscard]] bool gone() const { return gone_; }

  // Takes one look, as Stuck does once it has read the process's
  // /proc/PID/stat, io and status (any of them "" where unreadable): true
  // once the looks up to this one make it stuck, or it is gone. A runnable
  // process is never stuck, and any progress starts the count again.
  bool Take(const std::string& stat, const std::string& io, const std::string& status);

 private:
  std::string proc_;
  std::string last_;
  int still_ = 0;
  bool gone_ = false;
};

// Waits for the child, as Wait does, while it makes progress. A child that
// is stuck, as Watch says, is killed: the result is "hung, then " followed
// by what Wait says.
std::string WaitWhileProgressing(pid_t pid);

// Waits until process `pid` sleeps in one of the system calls `numbers`, as
// /proc/PID/syscall names the call it is in, or is stuck elsewhere, or
// gone. Returns what that file last named ("" once the process is gone):
// one of `numbers` where the wait came to its end.
std::string AwaitInCall(pid_t pid, const std::vector<std::string>& numbers);

// The memory process `pid` has for data (its VmData), in bytes; 0 where its
// status cannot be read.
rlim_t DataOf(pid_t pid);

struct Pipe {
  int read;
  int write;
};
Pipe MakePipe();

// An anonymous file holding `contents`, positioned at its start.
int MemoryFile(std::string_view contents = {});

// The whole of a file, whatever its offset; the offset is left alone.
std::string Contents(int fd);

// Everything read from `fd` until its end.
std::string Drain(int fd);

void WriteFully(int fd, std::string_view bytes);

}  // namespace child

#endif  // ADD_TESTS_CHILD_H_
