// Mono's hooks that the launch sequence installs, and the signal filter.
#ifndef BREVANE_TESSARINE_MAIN_H
#define BREVANE_TESSARINE_MAIN_H

#include <mono/metadata/assembly.h>

MonoAssembly *assembly_preload_hook(MonoAssemblyName *aname, char **assemblies_path, void *user_data);
unsigned char *brevane_load_aot_data(MonoAssembly *assembly, int size, void *user_data, void **out_handle);
void brevane_free_aot_data(MonoAssembly *assembly, int size, void *user_data, void *handle);
void patch_sigaction(void);

#endif
