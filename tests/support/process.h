// Runs a program of this project as a child process in a chosen working directory,
// with standard output and error captured in files there. The child is killed when
// the object dies, so a failing test never leaves a tracker behind. A child that ends
// without the test having signalled it has its exit status or signal printed on the
// test's standard error, so that an unexplained stop shows what it was.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace testutil {

class ChildProcess {
 public:
  // Starts program (a path) with args in workDir; stdout -> workDir/stdout.txt, stderr -> workDir/stderr.txt
  // (both emptied first, so a restart in the same directory is not mistaken for the earlier run).
  // extraEnv entries are "NAME=value".
  ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& workDir,
               const std::vector<std::string>& extraEnv = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to timeoutMs for the child to end; its exit status (0..255), 128+signal, or -1 on time-out.
  int wait(int timeoutMs);
  bool running();
  void kill(int signal);
  pid_t pid() const { return pid_; }

  // The name used in messages about this child ("tracker on 198.18.3.1"); the program's
  // file name by default.
  void setLabel(const std::string& label) { label_ = label; }
  const std::string& label() const { return label_; }
  // "running", "exited with status N" or "killed by signal N (NAME)", for failure messages.
  std::string exitDescription();

  std::string stdoutText() const;
  std::string stderrText() const;
  // Polls stdout until it contains text or timeoutMs passes.
  bool waitForOutput(const std::string& text, int timeoutMs) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  int rawStatus_ = 0;  // as waitpid gave it
  bool reaped_ = false;
  bool signalled_ = false;  // the test sent a signal: an end after it is expected
  std::string workDir_;
  std::string label_;
};

// The threads' stacks of a running process (through gdb, when it is installed), for failure
// messages of tests where a program stopped making progress.
std::string stackDump(pid_t pid);

// Polls pred every 20 ms until it holds or timeoutMs passes.
bool eventually(int timeoutMs, const std::function<bool()>& pred);

}  // namespace testutil
