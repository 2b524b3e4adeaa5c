#include "capture/clips/clip_edit_commands.h"

#include <fmt/format.h>

#include "capture/clips/clip_memory.h"
#include "capture/clips/clip_mix.h"
#include "capture/clips/clip_trim.h"
#include "core/panic.h"

namespace vedur::capture::clips {

namespace {

using EditFn = Result<std::vector<uint8_t>> (*)(const os::shell::Payload&, const os::shell::Headers&);

// What an edit goes on with once its share is given: the clip sent and its parameters.
struct EditInput {
  os::shell::Payload body;
  os::shell::Headers headers;
};

// Makes the new clip and answers the call with it and its share (or the failure). The clip sent
// is let go before the answer is made, and so is the share when the answer is a failure.
void make_edited_clip(std::string_view name, EditFn edit, std::shared_ptr<EditInput>& input, ClipMemory::Share share,
                      command::LaterAnswer& answer) {
  Result<std::vector<uint8_t>> made = Err(std::string());
  try {
    made = edit(input->body, input->headers);
  } catch (...) {
    made = Err(core::report_caught(std::current_exception(), core::SourceLocation{std::string(name), 0}));
  }
  input.reset();
  if (!made) {
    share.reset();  // back before the caller hears of the failure
    return answer(Err(made.error()));
  }
  answer(command::Reply::bytes(std::move(*made), std::move(share)));
}

// The new clip is at most about as large as the one sent: it takes a share for that much of the
// clip memory before it is made, in its caller's turns, and keeps it until the page has it. No
// thread waits for the share: the call is answered later, and the clip is made on a worker in
// the call's turn once the share is given (a share free at once is given now).
Result<command::Reply> edit_once_shared(command::Call& call, EditFn edit) {
  auto input = std::make_shared<EditInput>(
      EditInput{std::move(call.request().payload), std::move(call.request().headers)});
  call.release_request();
  const auto* body = std::get_if<os::shell::Bytes>(&input->body);
  const uint64_t bytes = clip_answer_bytes(body ? body->size() : 0);
  command::LaterAnswer answer = call.answer_later();
  core::Runtime* runtime = &call.runtime();
  const core::Lane lane = call.lane();
  const std::string_view name = call.name();
  ClipMemory::global().reserve_later(
      bytes, kClipMemoryWait,
      [runtime, lane, name, edit, input, answer](Result<ClipMemory::Share> share) mutable {
        if (!share) return answer(Err(share.error()));
        Status queued = runtime->spawn(
            [name, edit, input, answer, share = std::move(*share)]() mutable {
              const core::ThreadActivity doing("command", name);
              make_edited_clip(name, edit, input, std::move(share), answer);
            },
            [name, answer]() mutable {
              answer(Errf("command {} ended without an answer: the async runtime shut down before it ran", name));
            },
            lane);
        if (!queued) answer(Err(queued.error()));
      },
      [answer] { return answer.gone(); }, lane);
  return command::Reply::later();
}

}  // namespace

Result<command::Reply> trim_clip_command(command::Call& call) { return edit_once_shared(call, trim_fragmented_mp4); }

// Its own decoders and encoder live for this call only.
Result<command::Reply> mix_clip_audio_command(command::Call& call) {
  return edit_once_shared(call, mix_kept_audio_tracks);
}

}  // namespace vedur::capture::clips
