#pragma once
// Unexpected fatal errors. `panic` reports the failure to the process-wide hook on the failing
// thread, before it unwinds, and then throws `Panic`. A thread top that catches any other
// exception reports it through the same hook, so every such failure is recorded once.

#include <exception>
#include <source_location>
#include <string>

namespace vedur::core {

struct SourceLocation {
  std::string file;
  unsigned line = 0;
};

// `message` is null when the failure carries no text.
using PanicHook = void (*)(const std::string* message, const SourceLocation& where);

void set_panic_hook(PanicHook hook);
void run_panic_hook(const std::string* message, const SourceLocation& where);

class Panic : public std::exception {
 public:
  Panic(std::string message, SourceLocation where)
      : message_(std::move(message)), where_(std::move(where)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const SourceLocation& where() const { return where_; }

 private:
  std::string message_;
  SourceLocation where_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location loc = std::source_location::current());

// Reports a caught exception to the hook unless it is a Panic (reported when raised) and
// answers its text ("unknown panic" when it carries none).
std::string report_caught(std::exception_ptr error, const SourceLocation& where);

// The text of a caught exception without reporting it.
std::string describe(std::exception_ptr error);

}  // namespace vedur::core
