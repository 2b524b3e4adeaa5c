#pragma once
// The shell's facilities that take part in building the application by name and settings, and
// the process facility (the page's way to end the process with a code).

#include <string>

#include <nlohmann/json.hpp>

#include "os/shell/app.h"

namespace vedur::os::shell::plugins {

// A facility registered under its name with its settings: those given in code, or else its
// entry in the configuration's plugin settings.
class FacilityPlugin final : public Plugin {
 public:
  FacilityPlugin(std::string name, nlohmann::json settings = nullptr)
      : name_(std::move(name)), settings_(std::move(settings)) {}
  std::string_view name() const override { return name_; }
  Result<std::optional<int>> setup(AppCore& app) override;
  const nlohmann::json& settings() const { return settings_; }

 private:
  std::string name_;
  nlohmann::json settings_;
};

// The exit code the page asks for: an integer in the 32-bit signed range (what the page's
// number becomes on the desktop platform); anything else is refused with a clear error. On
// Linux the process's exit status is the code's low 8 bits (code & 0xFF).
Result<int32_t> exit_code_of(const nlohmann::json& code);

// "plugin:process|exit" with {"code": n} ends the application with that code;
// "plugin:process|restart" ends it and starts the program afresh with the same arguments.
class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool command(std::string_view command, CommandRequest& request) override;
};

}  // namespace vedur::os::shell::plugins
