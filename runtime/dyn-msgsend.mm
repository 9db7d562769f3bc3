// The exception boundary of the dynamic message-send wrappers: the send
// runs inside a catch of NSException, which goes to the exception
// marshalling unless marshalling of Objective-C exceptions is disabled.
#import <Foundation/Foundation.h>
#include <objc/message.h>

#include <stddef.h>

#include "dyn-msgsend-x86_64.h"
#include "exceptions.h"
#include "trampolines.h"
#include "type-encoding.h"

struct DynCallContext {
  uint64_t gpr[6];
  uint64_t rax;
  uint64_t padding;
  uint8_t xmm[8][16];
  void *stack_args;
  uint64_t stack_size;
  void *target;
  uint64_t result_rax;
  uint64_t result_rdx;
  uint64_t padding2;
  uint8_t result_xmm0[16];
  uint8_t result_xmm1[16];
};
static_assert(offsetof(DynCallContext, rax) == DYN_RAX, "rax");
static_assert(offsetof(DynCallContext, xmm) == DYN_XMM, "xmm");
static_assert(offsetof(DynCallContext, stack_args) == DYN_STACK_ARGS, "stack_args");
static_assert(offsetof(DynCallContext, stack_size) == DYN_STACK_SIZE, "stack_size");
static_assert(offsetof(DynCallContext, target) == DYN_TARGET, "target");
static_assert(offsetof(DynCallContext, result_rax) == DYN_RESULT_RAX, "result_rax");
static_assert(offsetof(DynCallContext, result_rdx) == DYN_RESULT_RDX, "result_rdx");
static_assert(offsetof(DynCallContext, result_xmm0) == DYN_RESULT_XMM0, "result_xmm0");
static_assert(offsetof(DynCallContext, result_xmm1) == DYN_RESULT_XMM1, "result_xmm1");
static_assert(sizeof(DynCallContext) == DYN_CONTEXT_SIZE, "size");

extern "C" void brevane_dyn_call(DynCallContext *context);

extern "C" __attribute__((visibility("hidden"))) void brevane_dyn_msgsend_invoke(DynCallContext *context, int variant)
{
  id receiver;
  SEL sel;
  switch (variant) {
  case DYN_VARIANT_SUPER:
    receiver = reinterpret_cast<struct objc_super *>(context->gpr[0])->self;
    sel = reinterpret_cast<SEL>(context->gpr[1]);
    break;
  case DYN_VARIANT_STRET:
    receiver = reinterpret_cast<id>(context->gpr[1]);
    sel = reinterpret_cast<SEL>(context->gpr[2]);
    break;
  case DYN_VARIANT_SUPER_STRET:
    receiver = reinterpret_cast<struct objc_super *>(context->gpr[1])->self;
    sel = reinterpret_cast<SEL>(context->gpr[2]);
    break;
  default:
    receiver = reinterpret_cast<id>(context->gpr[0]);
    sel = reinterpret_cast<SEL>(context->gpr[1]);
    break;
  }
  context->stack_size = round_up<uint64_t>(static_cast<uint64_t>(brevane_get_frame_length(receiver, sel)), 16);

  if (brevane_marshal_objectivec_exception_mode == MarshalObjectiveCExceptionModeDisable) {
    brevane_dyn_call(context);
    return;
  }
  @try {
    brevane_dyn_call(context);
  } @catch (NSException *exception) {
    // Returns only in the converting mode, with a managed exception pending;
    // the result registers are then meaningless.
    brevane_process_nsexception(exception);
  }
}
