// The permission check on every page call, four threads contending, against the plainest
// reference: a std::map lookup of the same key (BM_MapLookup). BM_Authorize is the authority's
// check alone (with its copies of the fitting grants); BM_GateCheck is the whole decision the call
// path makes, under the shell's one lock. The keys cycle through admitted keys, a key with two
// grants, an absent key and a remote page, so every branch is in the mix.

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "context/permissions.h"
#include "os/shell/app.h"
#include "os/shell/scheme.h"
#include "shell/permission_gate.h"

using namespace vedur;

namespace {

struct Probe {
  std::string key;
  std::string url;
};

const std::vector<Probe>& probes() {
  static const std::vector<Probe> p = {
      {"plugin:window|minimize", "vedur-app://localhost/index.html"},
      {"plugin:event|emit", "vedur-app://localhost/index.html"},
      {"plugin:window|set_title", "vedur-app://localhost/index.html"},
      {"plugin:opener|open_url", "vedur-app://localhost/index.html"},
      {"plugin:app|version", "https://evil.example/"},
      {"plugin:window|is_maximized", "vedur-app://localhost/index.html"},
      {"plugin:tray|set_tooltip", "vedur-app://localhost/index.html"},
      {"plugin:window|start_dragging", "vedur-app://localhost/index.html"},
  };
  return p;
}

const context::PermissionAuthority& authority() {
  static const context::PermissionAuthority a = context::build_permission_authority();
  return a;
}

const std::map<std::string, size_t>& reference_map() {
  static const std::map<std::string, size_t> m = [] {
    std::map<std::string, size_t> out;
    for (const auto& [key, grants] : authority().allowed()) out.emplace(key, grants.size());
    return out;
  }();
  return m;
}

const os::shell::CallGate& gate() {
  static const std::shared_ptr<os::shell::AppCore> core = [] {
    auto c = std::make_shared<os::shell::AppCore>();
    c->context = std::make_unique<context::AppContext>();
    c->context->authority = context::build_permission_authority();
    c->schemes.push_back({os::shell::kAppScheme, nullptr});
    return c;
  }();
  static const std::unique_ptr<os::shell::CallGate> g = shell::make_permission_gate(*core);
  return *g;
}

void BM_MapLookup(benchmark::State& state) {
  const auto& m = reference_map();
  const auto& p = probes();
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    const Probe& probe = p[i++ % p.size()];
    auto it = m.find(probe.key);
    benchmark::DoNotOptimize(it);
  }
}
BENCHMARK(BM_MapLookup)->Threads(4)->UseRealTime();

void BM_Authorize(benchmark::State& state) {
  const auto& a = authority();
  const auto& p = probes();
  context::LocalPages pages{"vedur-app", "localhost", "vedur-app://localhost/", {}};
  std::vector<context::CallOrigin> origins;
  for (const auto& probe : p) origins.push_back(context::call_origin_of(probe.url, pages));
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    size_t n = i++ % p.size();
    auto grants = a.authorize(p[n].key, "main", "main", origins[n]);
    benchmark::DoNotOptimize(grants);
  }
}
BENCHMARK(BM_Authorize)->Threads(4)->UseRealTime();

void BM_GateCheck(benchmark::State& state) {
  const auto& g = gate();
  const auto& p = probes();
  size_t i = static_cast<size_t>(state.thread_index());
  for (auto _ : state) {
    const Probe& probe = p[i++ % p.size()];
    auto verdict = g.check(probe.key, os::shell::CallerPage{"main", "main", probe.url});
    benchmark::DoNotOptimize(verdict);
  }
}
BENCHMARK(BM_GateCheck)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
