#pragma once
// What a command body sees: its call, with the parameters bound from the request, and the Reply
// it answers. Subsystems provide command bodies against these types; the shell keeps the command
// table and the dispatcher that runs them.
//
// Binding a command's parameters from its request: each parameter has a kind and (for keyed
// kinds) its camelCase key; binding follows the page's IPC rules and rejection texts:
// - a raw-bytes payload has no keys: "command {} expected a value for key {} but the IPC call
//   used a bytes payload";
// - a required key that is absent, or a payload that is not an object: "command {} missing
//   required key {}";
// - an optional key that is absent or null, or a payload that is not an object: none;
// - a value of the wrong JSON type or out of the type's range: the reader's type message;
// each wrapped as "invalid args `{key}` for command `{name}`: {reason}".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/runtime.h"
#include "os/shell/app.h"
#include "command/launch_url.h"
#include "command/reply.h"
#include "os/shell/ipc.h"

namespace vedur::command {

enum class ParamKind {
  Text,
  Bool,
  U8,
  U16,
  U32,
  TextList,
  OptText,
  OptBool,
  OptU8,
  OptU32,
  Channel,         // "__CHANNEL__:{id}", bound to the sending web view
  Labels,          // a ShellLabels object
  App,             // the application handle; no key
  LaunchUrlState,  // the managed LaunchUrl; no key ("state" in error texts)
  Request,         // the whole request (raw body and headers); checked by the command
};

// How much text a parameter takes: what its command can use, so that no call brings more to the
// thread it runs on (the event loop, for most) than its work needs. Every kind that carries text
// (carries_text) has a bound: a text (each text of a list, each of the labels) of at most
// `bytes`, a list of at most `items` texts, and the Request kind's headers of at most `bytes`
// together. A text past its bound refuses the call ("\"bind\" is longer than 256 bytes", in the
// invalid-args text), unless the parameter is `cut`: a text that goes into the log keeps its
// start as a log record keeps it, and says how much of it was left out (core::log::cut_for_record,
// `bytes` being its room in the record).
struct TextBound {
  size_t bytes = 0;
  size_t items = 0;
  bool cut = false;
};
// A text (a list's or a label's each) of at most `bytes`.
constexpr TextBound up_to(size_t bytes) { return TextBound{bytes, 0, false}; }
// A list of at most `items` texts of at most `bytes` each.
constexpr TextBound list_of(size_t items, size_t bytes) { return TextBound{bytes, items, false}; }
// A text for the log, cut to fit `bytes` of its record.
constexpr TextBound cut_past(size_t bytes) { return TextBound{bytes, 0, true}; }

struct ParamSpec {
  std::string_view key;  // empty for App, LaunchUrlState and Request
  ParamKind kind;
  TextBound bound = {};
};

// Whether a parameter of this kind carries text a client chose (and so has a bound): the texts,
// the text lists, the labels, the channel, and the raw request's headers.
bool carries_text(ParamKind kind);
// What is wrong with a parameter's bound: none, or why it cannot bound its kind's text (a text
// parameter without a bound, a list without a most of items, a cut on what is not one text).
std::optional<std::string> bound_problem(const ParamSpec& spec);

// The menu texts the page sends with set_shell_labels.
struct ShellLabels {
  std::string open, quit, settings, edit, view, window;
  bool operator==(const ShellLabels&) const = default;
};

using os::shell::kChannelPrefix;

// The answer of a call that its command gives later (Reply::later), once, from any thread. A
// copy answers the same call; the first answer counts.
class LaterAnswer {
 public:
  explicit LaterAnswer(os::shell::Responder responder) : responder_(std::move(responder)) {}
  void operator()(Result<Reply> outcome) { answer_call(responder_, std::move(outcome)); }
  // Whether an answer now would reach nobody: the caller has gone (its transport closed), or
  // the call was answered already (the exit answers the calls still owed).
  bool gone() const { return responder_.gone() || responder_.answered(); }
  // Whether the call was answered already (the exit answers the calls still owed at its point).
  bool answered() const { return responder_.answered(); }
  // Takes the answer for the call before it makes its change (os::shell::Responder::claim):
  // false when the call was answered already (by the exit), and then it makes none.
  bool claim() { return responder_.claim(); }
  // The call made its change and `reply` is its answer, though it answers later: whoever
  // answers for it first (the exit among them) gives that (os::shell::Responder::commit).
  void commit(Reply reply);

 private:
  os::shell::Responder responder_;
};

// One command call: its request and, once bound, the value of each parameter. Commands read
// their arguments by key through the typed getters; asking for a key the command does not
// declare, or with another kind, is a programming error and panics.
class Call {
 public:
  // `runtime`: the async runtime the call runs on, where its blocking work goes; null: the
  // process's runtime, started only when a command asks for it.
  Call(std::string_view name, std::span<const ParamSpec> params,
       os::shell::CommandRequest request, core::Runtime* runtime = nullptr);

  // Binds the parameters in declaration order; stops at the first failure and answers its
  // rejection text.
  Status bind();

  std::string_view name() const { return name_; }
  const std::string& text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  uint8_t u8(std::string_view key) const;
  uint16_t u16(std::string_view key) const;
  uint32_t u32(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::optional<bool> opt_bool(std::string_view key) const;
  std::optional<uint8_t> opt_u8(std::string_view key) const;
  std::optional<uint32_t> opt_u32(std::string_view key) const;
  const os::shell::IpcChannel& channel(std::string_view key) const;
  const ShellLabels& labels(std::string_view key) const;
  // Moves a secret optional text (a key) out of the call: the bound value is gone afterwards
  // and the request's own copy is wiped, so the text lives on only in what this answers.
  std::optional<std::string> take_secret_text(std::string_view key);
  const os::shell::AppHandle& app() const { return request_.app; }
  LaunchUrl& launch_url() const;
  core::Runtime& runtime() const { return runtime_ ? *runtime_ : core::Runtime::global(); }
  // The runtime the call was given, or null for the process's: for work that may never need
  // one, so that the process's runtime is not started for nothing.
  core::Runtime* given_runtime() const { return runtime_; }
  // The lane of the runtime the call's work takes its turns in: its caller's.
  core::Lane lane() const { return request_.caller; }
  // What answers this call when its command answers Reply::later().
  LaterAnswer answer_later() const { return LaterAnswer(request_.responder); }
  // Takes the call's answer for it before it makes its change, from any thread: false when the
  // call was answered already (the exit answers the calls still running at its point that they
  // did not run), and then it makes none (os::shell::Responder::claim).
  std::function<bool()> claim_answer() const;
  os::shell::CommandRequest& request() { return request_; }
  const os::shell::CommandRequest& request() const { return request_; }
  // Frees the request's payload and headers once the command has run (its bound values stay).
  void release_request();

 private:
  using Value = std::variant<std::monostate, std::string, bool, uint32_t,
                             std::vector<std::string>, os::shell::IpcChannel, ShellLabels,
                             std::shared_ptr<LaunchUrl>>;
  const Value& value(std::string_view key, ParamKind kind) const;
  Result<Value> bind_one(const ParamSpec& spec) const;
  friend Status check_call(std::string_view, std::span<const ParamSpec>, os::shell::CommandRequest&);

  std::string_view name_;
  std::span<const ParamSpec> params_;
  os::shell::CommandRequest request_;
  core::Runtime* runtime_;
  std::vector<Value> values_;
};

// Checks a call's arguments against its command's parameters before the call goes to the
// thread its command runs on (AppCore::admit_request, on the thread the call came in on): binds
// them as Call::bind does, and answers its refusal text where that fails (a text past its bound
// among them), so that what a call brings past its bounds never reaches the event loop. Then
// leaves in the request only what the parameters take: a text its parameter cuts is cut, the
// labels keep their six texts, members no parameter names are let go (here, not on the loop),
// and so are a raw body and headers where the command has no Request parameter. A call that
// passes binds on its thread as it did here.
Status check_call(std::string_view name, std::span<const ParamSpec> params, os::shell::CommandRequest& request);

using os::shell::parse_channel_id;

// A command's operation. It reads its bound arguments from the call and answers a Reply or
// the error text the call rejects with. Commands run it on the event loop, a runtime worker or
// the blocking pool, as their kind says; one that must wait for what another thread does
// answers Reply::later() and hands its rest on, so no thread waits meanwhile.
using CommandFn = Result<Reply> (*)(Call& call);

}  // namespace vedur::command
