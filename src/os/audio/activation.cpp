// Asynchronous activation of process-loopback clients. The completion is delivered on a
// platform thread of its own through the caller's (agile) completion handler; the platform
// holds a reference to the handler and to the operation until it has called back.

#include <cstring>
#include <string_view>

#include "core/thread.h"
#include "os/audio/objects.h"
#include "os/sim/fault_plan.h"

namespace vedur::os::audio {

namespace {

using com::kOk;
using com::kPointer;

class OperationImpl final : public detail::Object<ActivationOperation> {
 public:
  OperationImpl() : Object(Engine::global().operations) {}
  ~OperationImpl() override {
    if (activated_) activated_->release();
  }

  HResult get_activate_result(HResult* activate_result, com::Unknown** activated) override {
    if (!activate_result || !activated) return kPointer;
    *activate_result = com::kFail;
    *activated = nullptr;
    bool empty = false;
    if (auto hr = detail::fault_code("GetActivateResult", &empty); hr && !empty) return *hr;
    std::lock_guard lock(mutex_);
    if (!completed_) {
      Engine::global().count_misuse();
      return com::kIllegalMethodCall;
    }
    *activate_result = result_;
    if (activated_) {
      activated_->add_ref();
      *activated = activated_;
    }
    return kOk;
  }

  void complete(HResult result, com::Unknown* activated) {
    std::lock_guard lock(mutex_);
    result_ = result;
    activated_ = activated;
    completed_ = true;
  }

 private:
  std::mutex mutex_;
  bool completed_ = false;
  HResult result_ = com::kFail;
  com::Unknown* activated_ = nullptr;
};

void deliver(OperationImpl* op, ActivationCompletionHandler* handler, ActivationParams params) {
  // Delivery itself: a Hang holds it back until the plan is cleared, a Delay makes it late,
  // and Fail or Empty drop it: the handler is never called.
  auto delivery = sim::planned("ActivateAudioInterfaceAsync.callback");
  if (!delivery) {
    bool empty = false;
    auto planned = detail::fault_code("ActivateAudioInterfaceAsync.result", &empty);
    if (planned && !empty) {
      op->complete(*planned, nullptr);
    } else if (planned && empty) {
      op->complete(kOk, nullptr);
    } else {
      AudioClient* client = detail::create_client(
          {.process_loopback = true,
           .pid = params.target_process_id,
           .include_tree = params.loopback_mode == kLoopbackIncludeTree});
      op->complete(kOk, static_cast<com::Unknown*>(client));
    }
    handler->activate_completed(op);
  }
  handler->release();
  op->release();
  --Engine::global().activations_pending;
}

}  // namespace

HResult activate_audio_interface_async(const char16_t* path, const Guid& iid,
                                       const com::PropVariant* params,
                                       ActivationCompletionHandler* handler,
                                       ActivationOperation** operation) {
  if (!operation) return kPointer;
  *operation = nullptr;
  bool empty = false;
  if (auto hr = detail::fault_code("ActivateAudioInterfaceAsync", &empty)) return *hr;
  if (!path || !handler) return kPointer;
  if (!com::apartment_entered()) {
    Engine::global().count_misuse();
    return com::kNotInitialized;
  }
  if (std::u16string_view(path) != std::u16string_view(kProcessLoopbackPath)) return kNotFound;
  if (!(iid == AudioClient::kIid)) return com::kNoInterface;
  if (!params || params->vt != com::kVtBlob || params->blob.size != sizeof(ActivationParams) ||
      !params->blob.data) {
    return com::kInvalidArg;
  }
  ActivationParams p;
  std::memcpy(&p, params->blob.data, sizeof p);
  if (p.activation_type != kActivationTypeProcessLoopback) return com::kInvalidArg;
  if (p.loopback_mode != kLoopbackIncludeTree && p.loopback_mode != kLoopbackExcludeTree) {
    return com::kInvalidArg;
  }
  // The platform calls back from its own thread: the handler must say it is agile.
  {
    com::Ptr<com::AgileObject> agile;
    if (com::bad(handler->query_interface(com::AgileObject::kIid, agile.put_void())) || !agile) {
      Engine::global().count_misuse();
      return com::kIllegalMethodCall;
    }
  }

  auto* op = new OperationImpl();  // the caller's reference
  op->add_ref();                   // the platform's
  handler->add_ref();
  ++Engine::global().activations_pending;
  auto worker = core::Thread::spawn("audiosrv-activ", [op, handler, p] { deliver(op, handler, p); });
  if (!worker) {
    --Engine::global().activations_pending;
    handler->release();
    op->release();
    op->release();
    return com::kOutOfMemory;
  }
  worker->detach();
  *operation = op;
  return kOk;
}

}  // namespace vedur::os::audio
