/* brevane_dyn_objc_msgSendSuper_stret: objc_msgSendSuper_stret for any method signature, with native
 * exceptions handed to the exception marshalling. */

#include "dyn-msgsend-x86_64.h"

DYN_MSGSEND_WRAPPER brevane_dyn_objc_msgSendSuper_stret, objc_msgSendSuper_stret, brevane_dyn_plan_objc_msgSendSuper_stret

        .section .note.GNU-stack, "", @progbits
