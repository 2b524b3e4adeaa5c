#include "os/input/source.h"

#include <atomic>
#include <cstdlib>


namespace vedur::os::input {

namespace {

std::atomic<InputBackend>& chosen_input_backend() {
  static std::atomic<InputBackend>* b = [] {
    auto* out = new std::atomic<InputBackend>(InputBackend::Sim);
    const char* v = std::getenv("VEDUR_INPUT");
    if (v) {
      if (auto parsed = backend_from_setting(v)) out->store(*parsed);
    }
    return out;
  }();
  return *b;
}

}  // namespace

InputBackend input_backend() { return chosen_input_backend().load(std::memory_order_acquire); }
void set_input_backend(InputBackend backend) { chosen_input_backend().store(backend, std::memory_order_release); }

Result<InputBackend> backend_from_setting(const std::string& value) {
  if (value.empty() || value == "sim") return InputBackend::Sim;
  if (value == "x11") return InputBackend::X11;
  return Errf("VEDUR_INPUT must be \"sim\" or \"x11\", not \"{}\"", value);
}

}  // namespace vedur::os::input
