// Names JIT-compiled methods for perf: with BREVANE_PERF_MAP set, every
// method the JIT finishes (and every wrapper) is written to
// /tmp/perf-<pid>.map, the file perf reads for code it cannot symbolize.
#ifndef BREVANE_PERF_MAP_H
#define BREVANE_PERF_MAP_H

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/debug-helpers.h>
#include <mono/metadata/profiler.h>

namespace perfmap {

inline FILE *&map_file()
{
  static FILE *file = nullptr;
  return file;
}

inline void jit_done(MonoProfiler *, MonoMethod *method, MonoJitInfo *info)
{
  char *name = mono_method_full_name(method, 1);
  fprintf(map_file(), "%lx %x %s\n", reinterpret_cast<unsigned long>(mono_jit_info_get_code_start(info)),
          static_cast<unsigned>(mono_jit_info_get_code_size(info)), name);
  fflush(map_file());
  mono_free(name);
}

// Before the runtime starts; does nothing unless BREVANE_PERF_MAP is set.
inline void install_if_asked()
{
  if (getenv("BREVANE_PERF_MAP") == nullptr)
    return;
  char path[64];
  snprintf(path, sizeof path, "/tmp/perf-%d.map", static_cast<int>(getpid()));
  map_file() = fopen(path, "w");
  if (map_file() == nullptr)
    return;
  MonoProfilerHandle handle = mono_profiler_create(nullptr);
  mono_profiler_set_jit_done_callback(handle, jit_done);
}

} // namespace perfmap

#endif
