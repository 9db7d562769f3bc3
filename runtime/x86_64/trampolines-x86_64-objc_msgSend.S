/* brevane_dyn_objc_msgSend: objc_msgSend for any method signature, with native
 * exceptions handed to the exception marshalling. */

#include "dyn-msgsend-x86_64.h"

DYN_MSGSEND_WRAPPER brevane_dyn_objc_msgSend, objc_msgSend, brevane_dyn_plan_objc_msgSend

        .section .note.GNU-stack, "", @progbits
