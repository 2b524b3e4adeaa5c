#include "core/memory.h"
#include "os/shell/lifecycle.h"
#include "shell/run.h"

int main(int argc, char** argv) {
  // Before anything can open a file: a closed standard descriptor would hand its number to it.
  vedur::os::shell::prepare_process_descriptors();
  vedur::core::keep_large_blocks_apart();
  return vedur::shell::run(argc, argv);
}
