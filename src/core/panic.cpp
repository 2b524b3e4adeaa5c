#include "core/panic.h"

#include <atomic>

namespace vedur::core {

namespace {
std::atomic<PanicHook> g_hook{nullptr};
}

void set_panic_hook(PanicHook hook) { g_hook.store(hook); }

void run_panic_hook(const std::string* message, const SourceLocation& where) {
  if (PanicHook hook = g_hook.load()) hook(message, where);
}

void panic(std::string message, std::source_location loc) {
  SourceLocation where{loc.file_name(), static_cast<unsigned>(loc.line())};
  run_panic_hook(&message, where);
  throw Panic(std::move(message), std::move(where));
}

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "unknown panic";
  } catch (...) {
    return "unknown panic";
  }
}

std::string report_caught(std::exception_ptr error, const SourceLocation& where) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return p.message();
  } catch (const std::exception& e) {
    std::string text = e.what();
    run_panic_hook(&text, where);
    return text;
  } catch (const std::string& s) {
    run_panic_hook(&s, where);
    return s;
  } catch (const char* s) {
    std::string text = s ? s : "";
    run_panic_hook(s ? &text : nullptr, where);
    return s ? text : "unknown panic";
  } catch (...) {
    run_panic_hook(nullptr, where);
    return "unknown panic";
  }
}

}  // namespace vedur::core
