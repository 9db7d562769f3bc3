/* brevane_dyn_objc_msgSendSuper_stret: objc_msgSendSuper_stret for any method signature, with native
 * exceptions handed to the exception marshalling. */

#include "dyn-msgsend-x86_64.h"

DYN_MSGSEND_WRAPPER brevane_dyn_objc_msgSendSuper_stret, objc_msgSendSuper_stret, DYN_VARIANT_SUPER_STRET

        .section .note.GNU-stack, "", @progbits
