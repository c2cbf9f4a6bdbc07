// Small helpers shared by the tests: temporary working directories and file access.
#pragma once

#include <string>

namespace testutil {

// A fresh directory under /tmp, removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes dir the process's working directory for a scope, then goes back.
class ChangeDir {
 public:
  explicit ChangeDir(const std::string& dir);
  ~ChangeDir();

 private:
  std::string previous_;
};

std::string readFile(const std::string& path);
// How many times needle occurs in text, overlaps included.
int countOf(const std::string& text, const std::string& needle);
void writeFile(const std::string& path, const std::string& content);
bool fileExists(const std::string& path);

// Path of an executable built by this project (tracker, peer, ...).
std::string binaryPath(const std::string& name);

}  // namespace testutil
