// What the dynamic message-send wrappers ask before their send: how many
// bytes of the caller's stack arguments to copy, and whether to send
// outside their catch. The assembly (dyn-msgsend-x86_64.h) keeps every
// argument register where the caller put it and calls these functions
// with them unchanged: they preserve every register but r11.
//
// A message whose method's declared arguments all travel in registers
// reads no declared argument from the stack, so only the frame's headroom
// is copied for it: what a variadic method's caller passed beyond the
// registers lies there; for every other message (arguments on the stack, a signature this layer cannot
// lay out, a receiver whose runtime describes no such method) the frame
// length is copied, rounded up to 16 bytes. The answer depends only on the
// class's methods, so it is kept per class and selector against the count
// of method changes, as the frame length is.
#import <Foundation/Foundation.h>
#include <objc/message.h>
#include <objc/runtime.h>

#include "exceptions.h"
#include "platform/class-selector-memo.h"
#include "platform/method-generation.h"
#include "platform/register-record-x86_64.h"
#include "trampolines-x86_64-classify.h"
#include "trampolines.h"
#include "type-encoding.h"

namespace {

// The answer's low bit: send outside the catch (marshalling of Objective-C
// exceptions disabled). The rest: bytes of stack arguments to copy.
constexpr uint64_t kSendUncaught = 1;

// Whether every declared argument of `types` (the receiver and selector
// included) travels in a register, with `integer_used` integer registers
// taken before the first (the hidden result pointer of a _stret send).
bool arguments_fit_registers(const char *types, int integer_used)
{
  int sse_used = 0;
  for (const char *t = types + get_type_description_length(types); *t != 0; t += get_type_description_length(t)) {
    SysVClassification c;
    if (!sysv_classify(t, &c) || c.memory)
      return false;
    integer_used += c.integer_registers;
    sse_used += c.sse_registers;
    if (integer_used > CALLSTATE_INTEGER_REGISTERS || sse_used > CALLSTATE_SSE_REGISTERS)
      return false;
  }
  return true;
}

uint64_t frame_rule_bytes(id receiver, SEL sel)
{
  return round_up<uint64_t>(static_cast<uint64_t>(brevane_get_frame_length(receiver, sel)), 16);
}

} // namespace

// The plan of this thread's latest send, for its wrapper to read. The plan
// functions return nothing: they must leave rax (al) as the caller set it,
// and clang restores rax over a value returned under preserve_all.
extern "C" __attribute__((visibility("hidden"))) thread_local uint64_t brevane_dyn_send_plan
    __attribute__((tls_model("initial-exec")));
thread_local uint64_t brevane_dyn_send_plan __attribute__((tls_model("initial-exec")));

namespace {

template <bool Stret> struct CopyBytes;
template <bool Stret> using CopyCache = platform::ClassSelectorCache<CopyBytes<Stret>, uint64_t>;

uint64_t uncaught_flag()
{
  return brevane_marshal_objectivec_exception_mode == MarshalObjectiveCExceptionModeDisable ? kSendUncaught : 0;
}

// Makes the plan when this thread keeps none for the pair.
template <bool Stret> __attribute__((preserve_all, noinline)) void plan_send_slow(id receiver, SEL sel)
{
  uint64_t bytes = 0; // a message to nil reads no argument
  if (receiver != nil) {
    Class cls = object_getClass(receiver);
    uint64_t generation = platform_method_generation(); // before the answer is made
    if (!CopyCache<Stret>::find(cls, sel, generation, &bytes)) {
      const char *types = get_method_description(cls, sel);
      if (types == nullptr) {
        bytes = frame_rule_bytes(receiver, sel); // the receiver's own signature, asked every time
      } else {
        bytes = arguments_fit_registers(types, Stret ? 1 : 0) ? kFrameHeadroom : frame_rule_bytes(receiver, sel);
        CopyCache<Stret>::keep(cls, sel, generation, bytes);
      }
    }
  }
  brevane_dyn_send_plan = bytes | uncaught_flag();
}

// Saves only the few registers a hit in this thread's memo uses.
template <bool Stret> __attribute__((preserve_all)) inline void plan_send(id receiver, SEL sel)
{
  uint64_t bytes;
  if (receiver == nil ||
      !CopyCache<Stret>::find_in_memo(object_getClass(receiver), sel, platform_method_generation(), &bytes))
    return plan_send_slow<Stret>(receiver, sel);
  brevane_dyn_send_plan = bytes | uncaught_flag();
}

} // namespace

// One per wrapper, taking the registers as that wrapper's caller passed them.
extern "C" {
__attribute__((preserve_all, visibility("hidden"))) void brevane_dyn_plan_objc_msgSend(id receiver, SEL sel)
{
  plan_send<false>(receiver, sel);
}

__attribute__((preserve_all, visibility("hidden"))) void brevane_dyn_plan_objc_msgSendSuper(struct objc_super *super,
                                                                                            SEL sel)
{
  plan_send<false>(super->self, sel);
}

__attribute__((preserve_all, visibility("hidden"))) void brevane_dyn_plan_objc_msgSend_stret(void *result, id receiver,
                                                                                             SEL sel)
{
  plan_send<true>(receiver, sel);
}

__attribute__((preserve_all, visibility("hidden"))) void
brevane_dyn_plan_objc_msgSendSuper_stret(void *result, struct objc_super *super, SEL sel)
{
  plan_send<true>(super->self, sel);
}
}
