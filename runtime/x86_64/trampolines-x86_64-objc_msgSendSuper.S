/* brevane_dyn_objc_msgSendSuper: objc_msgSendSuper for any method signature, with native
 * exceptions handed to the exception marshalling. */

#include "dyn-msgsend-x86_64.h"

DYN_MSGSEND_WRAPPER brevane_dyn_objc_msgSendSuper, objc_msgSendSuper, brevane_dyn_plan_objc_msgSendSuper

        .section .note.GNU-stack, "", @progbits
