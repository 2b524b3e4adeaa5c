#include "os/sim/fault_plan.h"

#include <cstdlib>

namespace vedur::os::sim {

FaultPlan& FaultPlan::global() {
  static FaultPlan* plan = [] {
    auto* p = new FaultPlan();
    if (const char* env = std::getenv("VEDUR_FAULTS"); env && *env) {
      auto parsed = nlohmann::json::parse(env, nullptr, false);
      if (!parsed.is_discarded()) (void)p->load_json(parsed);
    }
    return p;
  }();
  return *plan;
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
        core::Clock& clock = clock_ ? *clock_ : core::system_clock();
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

Status FaultPlan::load_json(const nlohmann::json& faults) {
  if (!faults.is_array()) return Err("faults: expected an array");
  std::vector<Fault> parsed;
  for (const auto& item : faults) {
    if (!item.is_object() || !item.contains("call") || !item["call"].is_string()) {
      return Err("faults: each fault needs a \"call\" text");
    }
    Fault f;
    f.call = item["call"].get<std::string>();
    std::string kind = item.value("kind", "fail");
    if (kind == "fail") f.kind = FaultKind::Fail;
    else if (kind == "empty") f.kind = FaultKind::Empty;
    else if (kind == "delay") f.kind = FaultKind::Delay;
    else if (kind == "hang") f.kind = FaultKind::Hang;
    else return Errf("faults: unknown kind \"{}\"", kind);
    if (item.contains("code")) {
      const auto& c = item["code"];
      if (c.is_number_unsigned()) {
        f.code = c.get<uint32_t>();
      } else if (c.is_string()) {
        std::string s = c.get<std::string>();
        char* end = nullptr;
        unsigned long v = std::strtoul(s.c_str(), &end, 0);
        if (s.empty() || *end != '\0') return Errf("faults: bad code \"{}\"", s);
        f.code = static_cast<uint32_t>(v);
      } else {
        return Err("faults: \"code\" must be a number or a text");
      }
    }
    f.message = item.value("message", "");
    f.nth = item.value("nth", uint64_t{0});
    f.times = item.value("times", uint64_t{0});
    f.delay = std::chrono::milliseconds(item.value("delayMs", uint64_t{0}));
    parsed.push_back(std::move(f));
  }
  std::lock_guard lock(mutex_);
  for (auto& f : parsed) faults_.push_back(std::move(f));
  return Ok();
}

}  // namespace vedur::os::sim
