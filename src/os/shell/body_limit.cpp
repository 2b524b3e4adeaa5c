#include "os/shell/body_limit.h"

#include "core/decimal.h"

namespace vedur::os::shell {

Result<size_t> parse_raw_body_setting(std::string_view text) {
  auto value = core::parse_decimal_count(text, kMinRawBodyBytes, kMaxRawBodyBytes);
  if (!value) {
    return Errf("VEDUR_LARGEST_CLIP: \"{}\" is not a clip size: give a decimal byte count from {} ({} MiB) to {} "
                "({} MiB); clips and raw bodies keep the limit of {} bytes",
                text, kMinRawBodyBytes, kMinRawBodyBytes >> 20, kMaxRawBodyBytes, kMaxRawBodyBytes >> 20,
                kMaxRawBodyBytes);
  }
  return static_cast<size_t>(*value);
}

namespace {

const core::CountSetting<size_t>& raw_body_setting() {
  static const core::CountSetting<size_t> setting =
      core::read_count_setting("VEDUR_LARGEST_CLIP", kMaxRawBodyBytes, parse_raw_body_setting);
  return setting;
}

}  // namespace

size_t raw_body_limit() { return raw_body_setting().value; }

std::optional<std::string> raw_body_setting_problem() { return raw_body_setting().problem; }

}  // namespace vedur::os::shell
