/* Layout of the GNU Objective-C runtime (libobjc 4, GCC 12) that the
 * message-send fast path reads. These mirror what objc_msg_lookup itself
 * reads; tests/platform checks the fast path against objc_msg_lookup on
 * every class and selector a test process has, so a runtime with another
 * layout fails there, not in the field. */
#ifndef BREVANE_PLATFORM_MSGSEND_X86_64_H
#define BREVANE_PLATFORM_MSGSEND_X86_64_H

#define CLASS_DTABLE 0x40        /* struct objc_class: dtable (struct sarray *) */
#define SARRAY_BUCKETS 0x00      /* struct sarray: buckets (struct sbucket **) */
#define SARRAY_CAPACITY 0x28     /* struct sarray: capacity (size_t) */
#define SEL_ID_BOFFSET 0x00      /* selector id, low 32 bits: bucket index */
#define SEL_ID_EOFFSET 0x04      /* selector id, high 32 bits: element index */
#define BUCKET_SHIFT 5           /* 32 elements per bucket */
#define SUPER_RECEIVER 0x00      /* struct objc_super: self */
#define SUPER_CLASS 0x08         /* struct objc_super: super_class */

#endif
