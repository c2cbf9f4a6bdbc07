/*
 * Starts a program with its output redirected to files in its working directory, and follows it by
 * polling until it has been reaped. The first successful wait stores the status, and the later
 * queries and signals depend on that stored result. The polling helper for tests and a gdb stack
 * dump for a running process stand apart from the class.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/test_util.h"

namespace testutil {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workDir, const std::vector<std::string>& extraEnv)
    : workDir_(workDir) {
  const size_t slash = program.rfind('/');
  label_ = slash == std::string::npos ? program : program.substr(slash + 1);
  const std::string out = workDir + "/stdout.txt";
  const std::string err = workDir + "/stderr.txt";
  // Emptied here, before the child exists, so nobody reads an earlier run's output.
  for (const std::string* f : {&out, &err}) {
    int fd = open(f->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) close(fd);
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child reopens the output files after this change of directory, so workDir has to be an
    // absolute path. A failure in the setup or in execv ends the child with status 127.
    if (chdir(workDir.c_str()) != 0) _exit(127);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    // putenv keeps the pointer instead of copying; the strings stay valid because extraEnv lives
    // in the child's memory until execv.
    for (const auto& kv : extraEnv) putenv(const_cast<char*>(kv.c_str()));
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and the buffered output that
    // fork copied from the test.
    _exit(127);
  }
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    // A child that has already ended is reaped and reported here; one still running is killed,
    // then waited for without a limit so that no zombie remains.
    if (wait(0) == -1) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
}

// Returns the exit status, 128 plus the signal number (SIGKILL, 9, gives 137), or -1 when the time
// is up. With a time-out of 0 it checks exactly once.
int ChildProcess::wait(int timeoutMs) {
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      rawStatus_ = st;
      // An end that followed a signal sent through kill() is expected; others are reported, so
      // that a crash shows up in the test's output.
      if (!signalled_) {
        std::fprintf(stderr, "[child] %s (pid %d) ended by itself: %s\n", label_.c_str(), static_cast<int>(pid_),
                     exitDescription().c_str());
        std::fflush(stderr);
      }
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::running() { return wait(0) == -1; }

void ChildProcess::kill(int signal) {
  // Once the child is reaped, the kernel may give its PID to another process, which must not be
  // hit.
  if (reaped_) return;
  // Signal 0 only probes for existence, so it does not count as the cause of an end.
  if (signal != 0) signalled_ = true;
  ::kill(pid_, signal);
}

std::string ChildProcess::exitDescription() {
  if (!reaped_ && wait(0) == -1) return "running";
  // Uses the raw status, because in status_ a death by signal 9 and an exit with 137 look the
  // same.
  if (WIFSIGNALED(rawStatus_)) {
    const int sig = WTERMSIG(rawStatus_);
    const char* name = sigabbrev_np(sig);
    return "killed by signal " + std::to_string(sig) + " (SIG" + (name ? name : "?") + ")" +
           (WCOREDUMP(rawStatus_) ? ", core dumped" : "");
  }
  return "exited with status " + std::to_string(WEXITSTATUS(rawStatus_));
}

std::string ChildProcess::stdoutText() const { return readFile(workDir_ + "/stdout.txt"); }
std::string ChildProcess::stderrText() const { return readFile(workDir_ + "/stderr.txt"); }

// Searches the whole file each time, so text printed before the call counts too.
bool ChildProcess::waitForOutput(const std::string& text, int timeoutMs) const {
  return eventually(timeoutMs, [&] { return stdoutText().find(text) != std::string::npos; });
}

// Returns an empty string when gdb is not installed or cannot attach; the dump is limited to 60
// seconds and 30 frames per thread.
std::string stackDump(pid_t pid) {
  const std::string cmd = "command -v gdb >/dev/null && timeout 60 gdb -p " + std::to_string(pid) +
                          " -batch -ex 'thread apply all bt 30' 2>/dev/null | grep -E '^(#|Thread)'";
  std::string out;
  if (FILE* f = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
  }
  return out;
}

bool eventually(int timeoutMs, const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Tested before the deadline, so pred runs at least once even with a time-out of 0.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace testutil
