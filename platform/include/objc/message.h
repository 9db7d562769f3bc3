/* Apple's message-send entry points over the GNU runtime's message.h.
 * The GNU runtime dispatches through objc_msg_lookup; the platform layer
 * adds the Apple trampolines that host code and managed code call directly. */
#ifndef BREVANE_PLATFORM_OBJC_MESSAGE_H
#define BREVANE_PLATFORM_OBJC_MESSAGE_H

#include_next <objc/message.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Old-style prototypes: callers cast to the exact function type they send.
 * A nil receiver answers zero in rax, rdx, xmm0 and xmm1. */
id objc_msgSend(id self, SEL op, ...);
id objc_msgSendSuper(struct objc_super *super, SEL op, ...);
/* The struct-returning forms take the result address as hidden first
 * argument, as the x86-64 calling convention passes it. */
void objc_msgSend_stret(id self, SEL op, ...);
void objc_msgSendSuper_stret(struct objc_super *super, SEL op, ...);

#ifdef __cplusplus
}
#endif

#endif
