#pragma once
// Runs a shell command line for a test: what it wrote to standard output, and its exit status
// as pclose reports it (-1 when it could not be started).

#include <cstdio>
#include <string>
#include <utility>

namespace vedur::test {

inline std::pair<std::string, int> run_command_line(const std::string& line) {
  std::string out;
  FILE* p = ::popen(("exec </dev/null; " + line).c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  return {out, ::pclose(p)};
}

}  // namespace vedur::test
