// Finding the app's files in its bundle and opening assemblies by name.
//
// Threads: the bundle path and the directory table are set during launch,
// before Mono's hooks can ask, and read-only afterwards; no lock. Paths are
// written into the caller's buffer; returned strings belong to the host
// for the process's life.
#ifndef BREVANE_ASSEMBLY_LOCATION_H
#define BREVANE_ASSEMBLY_LOCATION_H

#include <mono/metadata/assembly.h>

#include <string>

#include "brevane.h"

struct AssemblyLocation {
  const char *assembly; // name without ".dll" / ".exe"
  const char *location; // directory relative to the bundle path
};

// Sorted by `assembly` in strcmp order; owned by its creator for the
// process's life.
struct AssemblyLocations {
  int32_t count;
  AssemblyLocation *locations;
};

BREVANE_API const char *brevane_get_bundle_path(void);
BREVANE_API void brevane_set_bundle_path(const char *path);
BREVANE_API void brevane_set_assembly_directories(AssemblyLocations *locations);
BREVANE_API const char *brevane_find_assembly_directory(const char *name);
BREVANE_API void brevane_get_assembly_name_without_extension(const char *name, char *buffer, size_t size);
BREVANE_API bool brevane_file_exists(const char *path);
BREVANE_API bool brevane_locate_assembly_resource(const char *assembly_name, const char *culture, const char *resource,
                                                  char *path, size_t size);
BREVANE_API bool brevane_locate_assembly_resource_for_name(MonoAssemblyName *assembly_name, const char *resource,
                                                           char *path, size_t size);
BREVANE_API MonoAssembly *brevane_open_assembly(const char *name);
BREVANE_API MonoAssembly *brevane_open_and_register(const char *name, GCHandle *exception);

bool brevane_locate_assembly_resource_for_root(const char *root, const char *culture, const char *resource, char *path,
                                               size_t size);
bool register_assembly(MonoAssembly *assembly, GCHandle *exception);
// What is wrong with an assembly file ("truncated", "not a valid assembly
// ..."), or null when its headers are sound.
const char *assembly_file_problem(const char *path);
// What is wrong with an AOT image ("empty", "truncated", ...), or "" when the
// system's loader can map it.
std::string aot_image_problem(const char *path);
// Ends the launch with one line when the AOT image beside the assembly at
// `path` is damaged, or missing while the assembly's AOT data is there.
void check_aot_image(const char *name, const char *culture, const char *path);
// The fatal end of a bundle that cannot run: one line on standard error,
// no crash report. `bundle_file_fatal` says "The KIND 'NAME' in the app is
// PROBLEM: PATH." and how to fix it.
[[noreturn]] void bundle_fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void bundle_file_fatal(const char *kind, const char *name, const char *problem, const char *path);
// Ends the launch with one line on standard error when the bundle's core
// library is missing or broken; Mono would name a system directory instead.
void check_core_library(void);

#endif
