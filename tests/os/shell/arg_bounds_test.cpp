// The bounds of what a facility's call brings (check_args), and the check every call passes
// before it goes to the event loop (AppCore::admit_request): the gate first, then the bounds of
// the facility the key names, or the program's request check for its own commands.

#include "os/shell/arg_bounds.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "os/shell/app.h"

using namespace vedur;
using namespace vedur::os::shell;
using nlohmann::json;

namespace {

constexpr ArgBound kBounds[] = {
    {"path", 16},
    {"paths", 16, ArgMeasure::Joined},
    {"payload", 40, ArgMeasure::Json},
};

std::string refusal(const Payload& payload, const Headers& headers = {}) {
  Status s = check_args(payload, headers, kBounds);
  return s ? std::string() : s.error();
}

}  // namespace

TEST(ArgBounds, EachTextHasItsMembersBoundOrTheDefaultOne) {
  const std::string d(kDefaultArgTextBytes, 'd');
  struct Row {
    const char* name;
    json args;
    std::string refusal;  // empty: passes
  };
  const Row rows[] = {
      {"a declared text at its bound", {{"path", std::string(16, 'p')}}, ""},
      {"a declared text past it", {{"path", std::string(17, 'p')}}, "\"path\" is longer than 16 bytes"},
      {"a declared text of megabytes", {{"path", std::string(8 << 20, 'p')}}, "\"path\" is longer than 16 bytes"},
      {"any other text at the default", {{"label", d}}, ""},
      {"any other text past it", {{"label", d + "d"}}, "\"label\" is longer than 1024 bytes"},
      {"a text deep inside a member", {{"target", {{"label", {"x", d + "d"}}}}}, "\"target\" is longer than 1024 bytes"},
      {"a member name inside a member", {{"target", {{d + "d", 1}}}}, "\"target\" is longer than 1024 bytes"},
      {"a member name of the arguments", {{d + "d", 1}}, "a member name of the arguments is longer than 1024 bytes"},
      {"a text in a declared member's list", {{"path", {"ok", std::string(17, 'p')}}}, "\"path\" is longer than 16 bytes"},
      {"texts joined at the bound", {{"paths", {std::string(8, 'a'), std::string(7, 'b')}}}, ""},
      {"texts joined past it", {{"paths", {std::string(8, 'a'), std::string(8, 'b')}}},
       "\"paths\" are longer than 16 bytes joined"},
      {"as many empty parts as the bound takes", {{"paths", json(std::vector<std::string>(17, ""))}}, ""},
      {"one more", {{"paths", json(std::vector<std::string>(18, ""))}}, "\"paths\" are longer than 16 bytes joined"},
      {"a joined member that is no list is a member like any", {{"paths", std::string(17, 'p')}},
       "\"paths\" is longer than 16 bytes"},
      {"a list inside a joined list is walked", {{"paths", {json::array({d + "d"})}}},
       "\"paths\" is longer than 16 bytes"},
      // {"k":"…"} with 32 bytes in the text: 40.
      {"a payload at its bound as JSON", {{"payload", {{"k", std::string(32, 'v')}}}}, ""},
      {"a payload past it", {{"payload", {{"k", std::string(33, 'v')}}}}, "\"payload\" is longer than 40 bytes as JSON"},
      {"escapes count as written", {{"payload", {{"k", std::string(16, '\n')}}}}, ""},
      {"escapes past it", {{"payload", {{"k", std::string(17, '\n')}}}}, "\"payload\" is longer than 40 bytes as JSON"},
      {"arguments that are no object", json::array({d + "d"}), "\"args\" is longer than 1024 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(refusal(row.args), row.refusal);
  }
  EXPECT_EQ(refusal(Bytes(1 << 20, 1)), "") << "a raw body has no texts";
}

// However small its texts, a call's arguments hold a bounded number of values: what the loop
// walks and lets go of stays small. A member measured whole counts once.
TEST(ArgBounds, TheArgumentsHoldABoundedNumberOfValues) {
  // The arguments' object, the member and its items.
  EXPECT_EQ(refusal(json{{"list", std::vector<int>(kMaxArgValues - 2, 1)}}), "");
  EXPECT_EQ(refusal(json{{"list", std::vector<int>(kMaxArgValues - 1, 1)}}),
            "the arguments hold more than 4096 values");
  EXPECT_EQ(refusal(json{{"list", std::vector<int>(1u << 20, 1)}}), "the arguments hold more than 4096 values");
  json members = json::object();
  for (size_t i = 0; i < kMaxArgValues; ++i) members["m" + std::to_string(i)] = nullptr;
  EXPECT_EQ(refusal(members), "the arguments hold more than 4096 values");
  EXPECT_EQ(refusal(json::array({std::vector<int>(kMaxArgValues, 1)})), "the arguments hold more than 4096 values");
  EXPECT_EQ(refusal(json{{"paths", json(std::vector<std::string>(17, ""))},
                         {"list", std::vector<int>(kMaxArgValues - 3, 1)}}),
            "");
}

TEST(ArgBounds, HeadersAreBoundedTogether) {
  const Headers at_bound{{"a", std::string(kMaxHeaderBytes - 2, 'v')}, {"b", ""}};
  EXPECT_EQ(refusal(json::object(), at_bound), "");
  const Headers past{{"a", std::string(kMaxHeaderBytes - 2, 'v')}, {"bc", ""}};
  EXPECT_EQ(refusal(json::object(), past), "\"headers\" are longer than 65536 bytes together");
  EXPECT_EQ(refusal(Bytes{1}, past), "\"headers\" are longer than 65536 bytes together");
}

// The length counted is that of the value as the program writes it.
TEST(ArgBounds, AJsonTextsLengthIsCountedAsItIsWritten) {
  const json values[] = {
      nullptr, true, false, 0, -12, 18446744073709551615u, -9223372036854775807 - 1, 1.5, -0.0, 1e300, 0.1,
      "", "plain", "\"quoted\" \\ back", std::string("\x01\x1f\n\t\b\f\r", 7), "caf\xc3\xa9 \xf0\x9f\x8e\xae",
      json::array(), json::object(), json::array({1, "two", json::array({3.25, nullptr}), json::object()}),
      json{{"k", "v"}, {"nested", {{"a", json::array({1, 2})}, {"\n", false}}}},
  };
  for (const auto& v : values) {
    const size_t written = dump_json(v).size();
    EXPECT_EQ(json_text_length(v, written), written) << dump_json(v);
    EXPECT_GT(json_text_length(v, written - 1), written - 1) << dump_json(v);
  }
}

namespace {

// A facility whose one command takes a text of at most 10 bytes.
struct ProbePlugin final : Plugin {
  std::string_view name() const override { return "probe"; }
  std::span<const ArgBound> arg_bounds(std::string_view command) const override {
    static constexpr ArgBound kText[] = {{"text", 10}};
    if (command == "cmd") return kText;
    return {};
  }
};

// Refuses the key "plugin:probe|refused", and counts what it was asked.
struct CountingGate final : CallGate {
  mutable std::atomic<int> checks{0};
  CallVerdict check(std::string_view key, const CallerPage&) const override {
    ++checks;
    CallVerdict v;
    v.admitted = key != "plugin:probe|refused";
    if (!v.admitted) v.refusal = "refused by the gate";
    v.grants = 2;
    v.scope_ids = {7};
    return v;
  }
  CallVerdict check_channel_fetch(const CallerPage&) const override { return {true}; }
  bool hears_all_events(const CallerPage&) const override { return true; }
  bool is_local(std::string_view) const override { return true; }
};

struct BareApp {
  std::shared_ptr<AppCore> core = std::make_shared<AppCore>();
  CountingGate* gate = nullptr;
  int own_checks = 0;
  BareApp() {
    core->self = core;
    auto g = std::make_unique<CountingGate>();
    gate = g.get();
    core->gate = std::move(g);
    core->plugins.push_back(std::make_unique<ProbePlugin>());
    core->request_check = [this](CommandRequest& r) -> Status {
      ++own_checks;
      if (r.name == "own") return Ok();
      return Err(command_not_found(r.name));
    };
  }
  Status admit(const std::string& name, json args, CommandRequest* out = nullptr) {
    CommandRequest r;
    r.name = name;
    r.payload = std::move(args);
    Status s = core->admit_request(r);
    if (out) *out = std::move(r);
    return s;
  }
};

}  // namespace

TEST(AdmitRequest, TheGateDecidesFirstThenTheBoundsOfTheKeysFacilityOrTheProgramsCheck) {
  BareApp app;
  const std::string long_text(1 << 20, 't');
  // The gate's refusal, whatever the arguments bring.
  EXPECT_EQ(app.admit("plugin:probe|refused", {{"text", long_text}}).error(), "refused by the gate");
  // An admitted key's arguments against its facility's bounds.
  EXPECT_EQ(app.admit("plugin:probe|cmd", {{"text", long_text}}).error(), "\"text\" is longer than 10 bytes");
  EXPECT_EQ(app.admit("plugin:probe|other", {{"text", std::string(1025, 't')}}).error(),
            "\"text\" is longer than 1024 bytes")
      << "the default bound for a command that declares none";
  CommandRequest admitted;
  ASSERT_TRUE(app.admit("plugin:probe|cmd", {{"text", "0123456789"}}, &admitted));
  EXPECT_TRUE(admitted.admitted);
  EXPECT_EQ(admitted.grants, 2u);
  EXPECT_EQ(admitted.scope_ids, std::vector<uint64_t>{7});
  // A facility that is not there: not found, its name's start only.
  EXPECT_EQ(app.admit("plugin:nobody|cmd", json::object()).error(), "Command plugin:nobody|cmd not found");
  EXPECT_EQ(app.admit("plugin:" + long_text, json::object()).error(),
            "Command plugin:" + std::string(57, 't') + "\u2026 not found");
  EXPECT_EQ(app.own_checks, 0) << "a facility's key is not the program's to check";
  // The program's own commands pass its check.
  EXPECT_TRUE(app.admit("own", json::object()));
  EXPECT_EQ(app.admit("nope", json::object()).error(), "Command nope not found");
  EXPECT_EQ(app.own_checks, 2);
  // An admitted call is not checked again.
  const int gate_checks = app.gate->checks;
  ASSERT_TRUE(app.core->admit_request(admitted));
  EXPECT_EQ(app.gate->checks, gate_checks);
}

// A call delivered to the loop unchecked (a path that did not admit it first) is admitted
// there, and a refusal answers it without running it.
TEST(AdmitRequest, ACallDeliveredUncheckedIsAdmittedOnTheLoop) {
  BareApp app;
  int handled = 0;
  app.core->command_handler = [&](CommandRequest r) {
    ++handled;
    r.responder.resolve_json("null");
    return true;
  };
  auto deliver = [&](const std::string& name, json args) {
    std::optional<Answer> got;
    CommandRequest r;
    r.name = name;
    r.payload = std::move(args);
    r.responder = Responder(name, [&got](Answer a) { got = std::move(a); });
    app.core->deliver_request(std::move(r));
    return got;
  };
  auto refused = deliver("plugin:probe|cmd", {{"text", std::string(11, 't')}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Answer::Kind::Reject);
  EXPECT_EQ(refused->json, "\"\\\"text\\\" is longer than 10 bytes\"");
  auto own = deliver("own", json::object());
  ASSERT_TRUE(own);
  EXPECT_EQ(own->kind, Answer::Kind::Json);
  auto unknown = deliver(std::string(100, 'n'), json::object());
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->json, dump_json(json("Command " + std::string(64, 'n') + "\u2026 not found")));
  EXPECT_EQ(handled, 1);
}
