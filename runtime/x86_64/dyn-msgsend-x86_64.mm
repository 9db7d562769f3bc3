// The exception boundary of the dynamic message-send wrappers: the send
// runs inside a catch of NSException, which goes to the exception
// marshalling unless marshalling of Objective-C exceptions is disabled.
#import <Foundation/Foundation.h>
#include <objc/message.h>

#include "dyn-msgsend-x86_64.h"
#include "platform/register-record-x86_64.h"
#include "exceptions.h"
#include "trampolines.h"
#include "type-encoding.h"

extern "C" void brevane_dyn_call(CallState *context);

extern "C" __attribute__((visibility("hidden"))) void brevane_dyn_msgsend_invoke(CallState *context, int variant)
{
  id receiver;
  SEL sel;
  switch (variant) {
  case DYN_VARIANT_SUPER:
    receiver = reinterpret_cast<struct objc_super *>(context->gpr[CallStateRdi])->self;
    sel = reinterpret_cast<SEL>(context->gpr[CallStateRsi]);
    break;
  case DYN_VARIANT_STRET:
    receiver = reinterpret_cast<id>(context->gpr[CallStateRsi]);
    sel = reinterpret_cast<SEL>(context->gpr[CallStateRdx]);
    break;
  case DYN_VARIANT_SUPER_STRET:
    receiver = reinterpret_cast<struct objc_super *>(context->gpr[CallStateRsi])->self;
    sel = reinterpret_cast<SEL>(context->gpr[CallStateRdx]);
    break;
  default:
    receiver = reinterpret_cast<id>(context->gpr[CallStateRdi]);
    sel = reinterpret_cast<SEL>(context->gpr[CallStateRsi]);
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
