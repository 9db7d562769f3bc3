/* The kind bits each trampoline entry point passes to the engine, written
 * once for the entry points' assembly and the engine's enum. The engine
 * tests Static (bit 0) and the exact value Ctor; on x86-64 the entry point
 * layer tests Stret. */
/* clang-format off */
#ifndef BREVANE_TRAMPOLINE_KINDS_H
#define BREVANE_TRAMPOLINE_KINDS_H

#define TRAMPOLINE_KIND_NORMAL 0x00
#define TRAMPOLINE_KIND_STATIC 0x01
#define TRAMPOLINE_KIND_CTOR 0x02
#define TRAMPOLINE_KIND_FPRET_SINGLE 0x04
#define TRAMPOLINE_KIND_FPRET_DOUBLE 0x08
#define TRAMPOLINE_KIND_STRET 0x10
#define TRAMPOLINE_KIND_LONGRET 0x20

#endif
