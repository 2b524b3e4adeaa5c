#include "os/sim/fault_plan.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "core/thread.h"
#include "os/sim/json_input.h"
#include "os/sim/world.h"

namespace vedur::os::sim {

FaultPlan& FaultPlan::global() {
  static auto* plan = new FaultPlan();
  return *plan;
}

Status FaultPlan::load_text(std::string_view text) {
  auto parsed = parse_json_input(text, "faults");
  if (!parsed) return tl::unexpected(parsed.error());
  return load_json(*parsed);
}

Status load_global_faults() {
  const char* env = std::getenv("VEDUR_FAULTS");
  if (!env || !*env) return Ok();
  if (auto loaded = FaultPlan::global().load_text(env); !loaded) {
    return Errf("VEDUR_FAULTS: {}", loaded.error());
  }
  if (FaultPlan::global().plans_call_starting_with("CreateThread(")) {
    core::set_thread_start_fault([](std::string_view name) {
      return planned(fmt::format("CreateThread({})", name)) ? EAGAIN : 0;
    });
  }
  return Ok();
}

bool FaultPlan::plans_call_starting_with(std::string_view prefix) const {
  std::lock_guard lock(mutex_);
  return std::any_of(faults_.begin(), faults_.end(),
                     [&](const Fault& f) { return std::string_view(f.call).substr(0, prefix.size()) == prefix; });
}

void FaultPlan::add(Fault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FaultPlan::clear() {
  {
    std::lock_guard lock(mutex_);
    faults_.clear();
    ++generation_;
  }
  cleared_.notify_all();
}

void FaultPlan::reset() {
  clear();
  std::lock_guard lock(mutex_);
  counts_.clear();
}

void FaultPlan::set_clock(core::Clock* clock) {
  std::lock_guard lock(mutex_);
  clock_ = clock;
}

uint64_t FaultPlan::calls(std::string_view call) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(call);
  return it == counts_.end() ? 0 : it->second;
}

std::optional<Fault> FaultPlan::check(std::string_view call) {
  std::unique_lock lock(mutex_);
  auto it = counts_.find(call);
  if (it == counts_.end()) it = counts_.emplace(std::string(call), 0).first;
  const uint64_t n = ++it->second;
  for (auto f = faults_.begin(); f != faults_.end(); ++f) {
    if (f->call != call) continue;
    if (f->nth != 0 && f->nth != n) continue;
    Fault hit = *f;
    if (f->nth == 0 && f->times != 0 && --f->times == 0) faults_.erase(f);
    switch (hit.kind) {
      case FaultKind::Delay: {
        core::Clock& clock = clock_ ? *clock_ : World::global().clock();
        lock.unlock();
        clock.sleep_for(hit.delay);
        return std::nullopt;
      }
      case FaultKind::Hang: {
        uint64_t gen = generation_;
        cleared_.wait(lock, [&] { return generation_ != gen; });
        return std::nullopt;
      }
      default:
        return hit;
    }
  }
  return std::nullopt;
}

namespace {

Result<uint64_t> count_field(const nlohmann::json& item, const char* key, uint64_t max, size_t index) {
  if (!item.contains(key)) return uint64_t{0};
  const auto& v = item.at(key);
  if (!v.is_number_unsigned() || v.get<uint64_t>() > max) {
    return Errf("faults: \"{}\" of fault {} must be an integer from 0 to {}", key, index, max);
  }
  return v.get<uint64_t>();
}

Result<std::string> text_field(const nlohmann::json& item, const char* key, const char* fallback,
                               size_t index) {
  if (!item.contains(key)) return std::string(fallback);
  if (!item.at(key).is_string()) return Errf("faults: \"{}\" of fault {} must be a text", key, index);
  return item.at(key).get<std::string>();
}

}  // namespace

Status FaultPlan::load_json(const nlohmann::json& faults) {
  if (!faults.is_array()) return Err("faults: expected an array");
  std::vector<Fault> parsed;
  for (size_t i = 0; i < faults.size(); ++i) {
    const auto& item = faults[i];
    if (!item.is_object() || !item.contains("call") || !item["call"].is_string()) {
      return Err("faults: each fault needs a \"call\" text");
    }
    for (const auto& [key, value] : item.items()) {
      if (key != "call" && key != "kind" && key != "code" && key != "message" && key != "nth" &&
          key != "times" && key != "delayMs") {
        return Errf("faults: unknown key \"{}\" in fault {}", key, i);
      }
    }
    Fault f;
    f.call = item["call"].get<std::string>();
    auto kind = text_field(item, "kind", "fail", i);
    if (!kind) return tl::unexpected(kind.error());
    if (*kind == "fail") f.kind = FaultKind::Fail;
    else if (*kind == "empty") f.kind = FaultKind::Empty;
    else if (*kind == "delay") f.kind = FaultKind::Delay;
    else if (*kind == "hang") f.kind = FaultKind::Hang;
    else return Errf("faults: unknown kind \"{}\"", *kind);
    if (item.contains("code")) {
      const auto& c = item["code"];
      if (c.is_number_unsigned() && c.get<uint64_t>() <= UINT32_MAX) {
        f.code = c.get<uint32_t>();
      } else if (c.is_string()) {
        std::string s = c.get<std::string>();
        char* end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(s.c_str(), &end, 0);
        if (s.empty() || *end != '\0' || errno != 0 || v > UINT32_MAX || s[0] == '-') {
          return Errf("faults: bad code \"{}\"", s);
        }
        f.code = static_cast<uint32_t>(v);
      } else {
        return Errf("faults: \"code\" of fault {} must be a 32-bit number or a text", i);
      }
    }
    auto message = text_field(item, "message", "", i);
    if (!message) return tl::unexpected(message.error());
    f.message = std::move(*message);
    auto nth = count_field(item, "nth", UINT64_MAX, i);
    if (!nth) return tl::unexpected(nth.error());
    f.nth = *nth;
    auto times = count_field(item, "times", UINT64_MAX, i);
    if (!times) return tl::unexpected(times.error());
    f.times = *times;
    auto delay = count_field(item, "delayMs", kMaxDelayMs, i);
    if (!delay) return tl::unexpected(delay.error());
    f.delay = std::chrono::milliseconds(*delay);
    parsed.push_back(std::move(f));
  }
  std::lock_guard lock(mutex_);
  for (auto& f : parsed) faults_.push_back(std::move(f));
  return Ok();
}

}  // namespace vedur::os::sim
