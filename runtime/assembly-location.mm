// Assembly location: every lookup of a bundle file follows one search
// order, so apps, extensions and apps with assemblies in frameworks are
// served alike.
#import <Foundation/Foundation.h>

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/mono-config.h>
#include <mono/utils/mono-publib.h>

#include "mono-private.h"

#include "assembly-location.h"
#include "delegates.h"

static char *bundle_path;
static AssemblyLocations *assembly_locations;

// A bundle that cannot run: one line on standard error that says what is
// wrong and where, then the fatal end. Mono's crash handler, installed once
// the JIT runs, would add a native crash report for what is no crash, so
// the abort takes the system's default action.
void bundle_fatal(const char *format, ...)
{
  va_list args;
  char *text = nullptr;
  va_start(args, format);
  int n = vasprintf(&text, format, args);
  va_end(args);
  signal(SIGABRT, SIG_DFL);
  brevane_assertion_message("%s", n < 0 ? "" : text);
}

void bundle_file_fatal(const char *kind, const char *name, const char *problem, const char *path)
{
  bundle_fatal("The %s '%s' in the app is %s: %s. This is usually fixed by cleaning and rebuilding your project; if "
               "that doesn't work, please file a bug report: " BREVANE_BUG_REPORT_URL,
               kind, name, problem, path);
}

static bool ends_with(const char *text, const char *suffix)
{
  size_t length = strlen(text), suffix_length = strlen(suffix);
  return length >= suffix_length && strcmp(text + length - suffix_length, suffix) == 0;
}

// The main bundle is the directory that holds the executable, symbolic
// links resolved, as Foundation reports it on this platform for a directory
// whose name ends in ".app"; for any other directory Foundation names a
// Resources/ directory inside it that no app has. An app's bundle ends in
// ".app", an extension's in ".appex". The directory is taken from the
// executable itself: asking NSBundle first costs the launch several
// milliseconds of Foundation's class scan for the same answer.
static char *main_bundle_directory(void)
{
  char *executable = realpath("/proc/self/exe", nullptr);
  if (executable == nullptr)
    return nullptr;
  char *slash = strrchr(executable, '/');
  if (slash != nullptr)
    *(slash == executable ? slash + 1 : slash) = 0;
  return executable;
}

BREVANE_API const char *brevane_get_bundle_path(void)
{
  if (bundle_path != nullptr)
    return bundle_path;
  char *directory = main_bundle_directory();
  if (directory == nullptr)
    brevane_assertion_message("Could not find the main bundle in the app ([NSBundle mainBundle] returned nil)");
  if (!ends_with(directory, ".app") && !ends_with(directory, ".appex"))
    bundle_fatal("The app's executable is not inside an app bundle: the directory %s does not end in .app.", directory);
  char *resolved = mono_path_resolve_symlinks(directory);
  bundle_path = strdup(resolved);
  mono_free(resolved);
  free(directory);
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

static uint16_t read16(const unsigned char *p)
{
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

static uint32_t read32(const unsigned char *p)
{
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// What is wrong with an assembly file, or null when its headers are sound:
// a file that ends before the data its section table describes is
// truncated; one without the executable, CLI and metadata headers is no
// assembly. Mono itself maps a truncated file without complaint and fails
// later, or opens nothing and says only that nothing was found.
const char *assembly_file_problem(const char *path)
{
  FILE *file = fopen(path, "rb");
  if (file == nullptr)
    return "unreadable";
  struct stat st;
  if (fstat(fileno(file), &st) != 0) {
    fclose(file);
    return "unreadable";
  }
  size_t size = static_cast<size_t>(st.st_size);
  // The headers and the section table lie in the first 4 KB of every
  // assembly a compiler writes.
  unsigned char head[4096];
  size_t got = fread(head, 1, sizeof(head), file);
  const char *problem = nullptr;
  auto fits = [&](size_t offset, size_t length) { return offset <= got && length <= got - offset; };

  uint32_t pe = fits(0x3c, 4) ? read32(head + 0x3c) : 0;
  if (got < 2 || head[0] != 'M' || head[1] != 'Z') {
    problem = "not a valid assembly (no executable header)";
  } else if (!fits(0x3c, 4) || (!fits(pe, 24) && static_cast<uint64_t>(pe) + 24 > size)) {
    problem = "truncated";
  } else if (!fits(pe, 24) || memcmp(head + pe, "PE\0\0", 4) != 0) {
    problem = "not a valid assembly (no executable header)";
  } else {
    uint16_t sections = read16(head + pe + 6);
    uint16_t optional_size = read16(head + pe + 20);
    size_t optional = pe + 24;
    size_t table = optional + optional_size;
    uint16_t magic = fits(optional, 2) ? read16(head + optional) : 0;
    size_t directories = optional + (magic == 0x20b ? 112 : 96);
    // Data directory 14 is the CLI header.
    uint32_t cli_rva = fits(directories + 14 * 8, 8) ? read32(head + directories + 14 * 8) : 0;
    if (!fits(table, static_cast<size_t>(sections) * 40) || (magic != 0x10b && magic != 0x20b)) {
      problem = size < table + static_cast<size_t>(sections) * 40 ? "truncated" : "not a valid assembly";
    } else if (cli_rva == 0) {
      problem = "not a valid assembly (no CLI header)";
    } else {
      size_t cli_offset = 0;
      for (uint16_t i = 0; i < sections && problem == nullptr; i++) {
        const unsigned char *section = head + table + static_cast<size_t>(i) * 40;
        uint32_t virtual_address = read32(section + 12), raw_size = read32(section + 16),
                 raw_pointer = read32(section + 20);
        if (static_cast<uint64_t>(raw_pointer) + raw_size > size)
          problem = "truncated";
        else if (cli_rva >= virtual_address && cli_rva - virtual_address < raw_size)
          cli_offset = raw_pointer + (cli_rva - virtual_address);
      }
      // The CLI header names the metadata, whose root begins with "BSJB".
      unsigned char cli[16], root[4];
      if (problem == nullptr) {
        if (cli_offset == 0 || fseek(file, static_cast<long>(cli_offset), SEEK_SET) != 0 ||
            fread(cli, 1, sizeof(cli), file) != sizeof(cli)) {
          problem = "not a valid assembly (bad CLI header)";
        } else {
          uint32_t metadata_rva = read32(cli + 8);
          size_t metadata_offset = 0;
          for (uint16_t i = 0; i < sections; i++) {
            const unsigned char *section = head + table + static_cast<size_t>(i) * 40;
            uint32_t virtual_address = read32(section + 12), raw_size = read32(section + 16);
            if (metadata_rva >= virtual_address && metadata_rva - virtual_address < raw_size)
              metadata_offset = read32(section + 20) + (metadata_rva - virtual_address);
          }
          if (metadata_offset == 0 || fseek(file, static_cast<long>(metadata_offset), SEEK_SET) != 0 ||
              fread(root, 1, sizeof(root), file) != sizeof(root) || memcmp(root, "BSJB", 4) != 0)
            problem = "not a valid assembly (no metadata)";
        }
      }
    }
  }
  fclose(file);
  return problem;
}

// What is wrong with the AOT image at `path`, or "" when the loader can map
// it: the system's loader maps every loadable segment from the file and
// faults on the first page past its end, which Mono's crash handler then
// meets again and again. Every segment, and the section table that ends
// the file, must lie inside it.
std::string aot_image_problem(const char *path)
{
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::string("unreadable (") + strerror(errno) + ")";
  struct stat st;
  Elf64_Ehdr header;
  std::string problem;
  ssize_t got = fstat(fd, &st) == 0 ? pread(fd, &header, sizeof(header), 0) : -1;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  auto inside = [&](uint64_t offset, uint64_t length) { return offset <= size && length <= size - offset; };
  if (got < 0) {
    problem = std::string("unreadable (") + strerror(errno) + ")";
  } else if (got == 0) {
    problem = "empty";
  } else if (static_cast<size_t>(got) < sizeof(header)) {
    problem = memcmp(&header, ELFMAG, static_cast<size_t>(got) < SELFMAG ? static_cast<size_t>(got) : SELFMAG) == 0
                  ? "truncated"
                  : "not a valid AOT image (no ELF header)";
  } else if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
             header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr)) {
    problem = "not a valid AOT image (no ELF header)";
  } else if (!inside(header.e_phoff, static_cast<uint64_t>(header.e_phnum) * sizeof(Elf64_Phdr)) ||
             !inside(header.e_shoff, static_cast<uint64_t>(header.e_shnum) * header.e_shentsize)) {
    problem = "truncated";
  } else {
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    size_t bytes = segments.size() * sizeof(Elf64_Phdr);
    if (pread(fd, segments.data(), bytes, static_cast<off_t>(header.e_phoff)) != static_cast<ssize_t>(bytes))
      problem = "truncated";
    for (const Elf64_Phdr &segment : segments)
      if (problem.empty() && segment.p_type == PT_LOAD && !inside(segment.p_offset, segment.p_filesz))
        problem = "truncated";
  }
  close(fd);
  return problem;
}

// Mono loads the image it finds beside an assembly, the file's path and
// ".so", and falls back to the JIT without a word when it cannot; data
// without its image is what a damaged bundle has.
void check_aot_image(const char *name, const char *culture, const char *path)
{
  std::string image = std::string(path) + ".so";
  std::string image_name = std::string(name) + ".so";
  struct stat st;
  if (lstat(image.c_str(), &st) != 0) {
    char key[256];
    char data[1024];
    brevane_get_assembly_name_without_extension(name, key, sizeof(key));
    std::string data_name = std::string(key) + ".aotdata";
    if (brevane_locate_assembly_resource(name, culture, data_name.c_str(), data, sizeof(data)))
      bundle_file_fatal("AOT image", image_name.c_str(), "missing, but its AOT data is there", image.c_str());
    return;
  }
  std::string problem = aot_image_problem(image.c_str());
  if (!problem.empty())
    bundle_file_fatal("AOT image", image_name.c_str(), problem.c_str(), image.c_str());
}

BREVANE_API MonoAssembly *brevane_open_assembly(const char *name)
{
  char path[1024];
  if (!brevane_locate_assembly_resource(name, nullptr, name, path, sizeof(path)))
    bundle_fatal("Could not find the assembly '%s' in the app. This is usually fixed by cleaning and "
                 "rebuilding your project; if that doesn't work, please file a bug report: " BREVANE_BUG_REPORT_URL,
                 name);
  if (const char *problem = assembly_file_problem(path))
    bundle_file_fatal("assembly", name, problem, path);
  check_aot_image(name, nullptr, path);
  MonoImageOpenStatus status = MONO_IMAGE_OK;
  MonoAssembly *assembly = mono_assembly_open(path, &status);
  if (assembly == nullptr)
    bundle_fatal(
        "Could not find the required assembly '%s' in the app (%s: %s). This is usually fixed by "
        "cleaning and rebuilding your project; if that doesn't work, please file a bug report: " BREVANE_BUG_REPORT_URL,
        name, path, mono_image_strerror(status));
  return assembly;
}

void check_core_library(void)
{
  static const char *const name = "mscorlib.dll";
  char path[1024];
  if (!brevane_locate_assembly_resource(name, nullptr, name, path, sizeof(path)))
    bundle_fatal("Could not find the assembly '%s' in the app (%s). This is usually fixed by cleaning and "
                 "rebuilding your project; if that doesn't work, please file a bug report: " BREVANE_BUG_REPORT_URL,
                 name, brevane_get_bundle_path());
  if (const char *problem = assembly_file_problem(path))
    bundle_file_fatal("assembly", name, problem, path);
  check_aot_image(name, nullptr, path);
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
