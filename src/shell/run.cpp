#include "shell/run.h"

#include <cstdio>

namespace vedur::shell {

int run(int, char**) {
  std::puts("Vedur: the shell is not built yet");
  return 0;
}

}  // namespace vedur::shell
