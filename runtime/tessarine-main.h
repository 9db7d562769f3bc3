// Mono's hooks that the launch sequence installs, and the signal filter.
//
// Threads: the launch sequence runs on the main thread. The hooks run on
// whichever thread Mono loads an assembly or AOT data on and take no lock:
// what they read is set before the JIT starts. The signal filter's two
// function pointers are atomics, since any thread may register a handler.
#ifndef BREVANE_TESSARINE_MAIN_H
#define BREVANE_TESSARINE_MAIN_H

#include <stddef.h>

#include <mono/metadata/assembly.h>

#include "brevane.h"

// The file name the preload hook looks for first; returns whether the .exe
// form is to be tried when that is not found.
bool assembly_preload_file_name(const char *name, const char *culture, char *filename, size_t size);
BREVANE_API MonoAssembly *assembly_preload_hook(MonoAssemblyName *aname, char **assemblies_path, void *user_data);
BREVANE_API unsigned char *brevane_load_aot_data(MonoAssembly *assembly, int size, void *user_data, void **out_handle);
BREVANE_API void brevane_free_aot_data(MonoAssembly *assembly, int size, void *user_data, void *handle);
#include <signal.h>

// Installs the signal filter; the first step of start-up.
void patch_sigaction(void);
// The filter: one-shot registrations of SIGFPE, SIGUSR1 and SIGUSR2 lose
// their flags, then every call goes to the system's sigaction.
int my_sigaction(int signum, const struct sigaction *act, struct sigaction *oldact);
bool sigaction_filter_installed(void);

// Launch step times, for the launch benchmark. When BREVANE_LAUNCH_TRACE
// holds the CLOCK_MONOTONIC time, in nanoseconds, at which the process was
// started, every step writes "launch-step NAME MILLISECONDS" to standard
// error; otherwise a step costs one comparison. launch_trace_start reads the
// variable, on the main thread before any other thread exists.
void launch_trace_start(void);
void launch_step(const char *name);

#endif
