// Assembly location: every lookup of a bundle file follows one search
// order, so apps, extensions and apps with assemblies in frameworks are
// served alike.
#import <Foundation/Foundation.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/mono-config.h>
#include <mono/utils/mono-publib.h>

#include "mono-private.h"

#include "assembly-location.h"
#include "delegates.h"

static char *bundle_path;
static AssemblyLocations *assembly_locations;

BREVANE_API const char *brevane_get_bundle_path(void)
{
  if (bundle_path != nullptr)
    return bundle_path;
  @autoreleasepool {
    NSBundle *main_bundle = [NSBundle mainBundle];
    if (main_bundle == nil)
      brevane_assertion_message("Could not find the main bundle in the app ([NSBundle mainBundle] returned nil)");
    char *resolved = mono_path_resolve_symlinks([[main_bundle bundlePath] UTF8String]);
    bundle_path = strdup(resolved);
    mono_free(resolved);
  }
  return bundle_path;
}

BREVANE_API void brevane_set_bundle_path(const char *path)
{
  free(bundle_path);
  bundle_path = strdup(path);
}

BREVANE_API void brevane_set_assembly_directories(AssemblyLocations *locations)
{
  if (assembly_locations != nullptr)
    brevane_assertion_message("Assembly directories already set.");
  assembly_locations = locations;
  options.assembly_locations = locations;
}

static int compare_assembly_location(const void *key, const void *entry)
{
  return strcmp(static_cast<const char *>(key), static_cast<const AssemblyLocation *>(entry)->assembly);
}

BREVANE_API const char *brevane_find_assembly_directory(const char *name)
{
  if (assembly_locations == nullptr)
    return nullptr;
  auto *found = static_cast<AssemblyLocation *>(bsearch(name, assembly_locations->locations,
                                                        static_cast<size_t>(assembly_locations->count),
                                                        sizeof(AssemblyLocation), compare_assembly_location));
  return found == nullptr ? nullptr : found->location;
}

BREVANE_API void brevane_get_assembly_name_without_extension(const char *name, char *buffer, size_t size)
{
  if (size == 0)
    return;
  size_t len = strlen(name);
  strncpy(buffer, name, size);
  buffer[size - 1] = 0;
  if (size >= 5 && len > 4 && len < size) {
    char *ext = buffer + len - 4;
    if (strcmp(ext, ".exe") == 0 || strcmp(ext, ".dll") == 0)
      *ext = 0;
  }
}

BREVANE_API bool brevane_file_exists(const char *path)
{
  struct stat st;
  return stat(path, &st) == 0;
}

bool brevane_locate_assembly_resource_for_root(const char *root, const char *culture, const char *resource, char *path,
                                               size_t size)
{
  if (culture != nullptr && *culture != 0) {
    if (snprintf(path, size, "%s/%s/%s", root, culture, resource) < 0) {
      BREVANE_LOG_VERBOSE("Brevane.iOS: Failed to construct path for assembly resource (root directory: '%s', "
                          "culture: '%s', resource: '%s'): %s",
                          root, culture, resource, strerror(errno));
      return false;
    }
    if (brevane_file_exists(path))
      return true;
  }

  if (snprintf(path, size, "%s/%s.%s", root, resource, brevane_arch_name) < 0) {
    BREVANE_LOG_VERBOSE("Brevane.iOS: Failed to construct path for resource: %s (4): %s", resource, strerror(errno));
    return false;
  }
  if (brevane_file_exists(path))
    return true;

  if (snprintf(path, size, "%s/%s/%s.%s", root, ".tessarine-64", resource, brevane_arch_name) < 0) {
    BREVANE_LOG_VERBOSE("Brevane.iOS: Failed to construct path for resource: %s (5): %s", resource, strerror(errno));
    return false;
  }
  if (brevane_file_exists(path))
    return true;

  if (snprintf(path, size, "%s/%s/%s", root, ".tessarine-64", resource) < 0) {
    BREVANE_LOG_VERBOSE("Brevane.iOS: Failed to construct path for resource: %s (5): %s", resource, strerror(errno));
    return false;
  }
  if (brevane_file_exists(path))
    return true;

  if (snprintf(path, size, "%s/%s", root, resource) < 0) {
    BREVANE_LOG_VERBOSE("Brevane.iOS: Failed to construct path for resource: %s (6): %s", resource, strerror(errno));
    return false;
  }
  return brevane_file_exists(path);
}

BREVANE_API bool brevane_locate_assembly_resource(const char *assembly_name, const char *culture, const char *resource,
                                                  char *path, size_t size)
{
  char key[256];
  char root[1024];
  const char *bundle = brevane_get_bundle_path();

  brevane_get_assembly_name_without_extension(assembly_name, key, sizeof(key));
  const char *directory = brevane_find_assembly_directory(key);
  if (directory != nullptr) {
    snprintf(root, sizeof(root), "%s/%s", bundle, directory);
    return brevane_locate_assembly_resource_for_root(root, culture, resource, path, size);
  }

  if (brevane_locate_assembly_resource_for_root(bundle, culture, resource, path, size))
    return true;
  snprintf(root, sizeof(root), "%s/Frameworks/%s.framework/MonoBundle/simulator", bundle, key);
  if (brevane_locate_assembly_resource_for_root(root, culture, resource, path, size))
    return true;
  snprintf(root, sizeof(root), "%s/Frameworks/%s.framework/MonoBundle", bundle, key);
  if (brevane_locate_assembly_resource_for_root(root, culture, resource, path, size))
    return true;
  // An extension lives two levels inside the app that contains it; the
  // working directory is the extension's bundle.
  if (brevane_launch_mode == LaunchModeExtension &&
      brevane_locate_assembly_resource_for_root("../..", culture, resource, path, size))
    return true;
  return false;
}

BREVANE_API bool brevane_locate_assembly_resource_for_name(MonoAssemblyName *assembly_name, const char *resource,
                                                           char *path, size_t size)
{
  return brevane_locate_assembly_resource(mono_assembly_name_get_name(assembly_name),
                                          mono_assembly_name_get_culture(assembly_name), resource, path, size);
}

BREVANE_API MonoAssembly *brevane_open_assembly(const char *name)
{
  char path[1024];
  if (!brevane_locate_assembly_resource(name, nullptr, name, path, sizeof(path)))
    brevane_assertion_message(
        "Could not find the assembly '%s' in the app. This is usually fixed by cleaning and "
        "rebuilding your project; if that doesn't work, please file a bug report: " BREVANE_BUG_REPORT_URL,
        name);
  MonoAssembly *assembly = mono_assembly_open(path, nullptr);
  if (assembly == nullptr)
    brevane_assertion_message(
        "Could not find the required assembly '%s' in the app. This is usually fixed by "
        "cleaning and rebuilding your project; if that doesn't work, please file a bug report: " BREVANE_BUG_REPORT_URL,
        name);
  return assembly;
}

bool register_assembly(MonoAssembly *assembly, GCHandle *exception)
{
  if (!brevane_supports_dynamic_registration) {
    BREVANE_LOG_VERBOSE("Brevane.iOS: Skipping assembly registration for %s since it's not needed (dynamic "
                        "registration is not supported)",
                        mono_assembly_name_get_name(mono_assembly_get_name(assembly)));
    return true;
  }
  brevane_register_assembly(mono_assembly_get_object(mono_domain_get(), assembly), exception);
  return *exception == 0;
}

BREVANE_API MonoAssembly *brevane_open_and_register(const char *name, GCHandle *exception)
{
  MonoAssembly *assembly = brevane_open_assembly(name);
  register_assembly(assembly, exception);
  return assembly;
}
