#include "core/memory.h"
#include "os/shell/lifecycle.h"
#include "shell/run.h"
#ifdef VEDUR_HAVE_GTK
#include "os/shell/gtk/backend.h"
#endif

int main(int argc, char** argv) {
  // Before anything can open a file: a closed standard descriptor would hand its number to it.
  vedur::os::shell::prepare_process_descriptors();
  vedur::core::keep_large_blocks_apart();
#ifdef VEDUR_HAVE_GTK
  vedur::os::shell::gtk::link_window_backend();
#endif
  return vedur::shell::run(argc, argv);
}
