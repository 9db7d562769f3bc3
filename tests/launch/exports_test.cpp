// The launcher's exported interface: every function and launch global that
// generated code, the managed side ([DllImport("__Internal")]) and embedders
// reach by name is in its dynamic symbol table under its plain, unmangled
// name, defined, global and with default visibility.
#include <gtest/gtest.h>

#include <elf.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

const char *const kExportedFunctions[] = {
    "assembly_preload_hook",
    "brevane_add_registration_map",
    "brevane_arch_trampoline",
    "brevane_assertion_message",
    "brevane_calloc",
    "brevane_cgpoint_to_nsvalue",
    "brevane_check_for_gced_object",
    "brevane_check_objc_type",
    "brevane_class_get_full_name",
    "brevane_clear_gchandle",
    "brevane_connect_http",
    "brevane_convert_managed_to_nsarray_with_func",
    "brevane_convert_managed_to_nsnumber",
    "brevane_convert_managed_to_nsvalue",
    "brevane_convert_nsarray_to_managed_with_func",
    "brevane_convert_nsstring_to_smart_enum",
    "brevane_convert_smart_enum_to_nsstring",
    "brevane_create_bindas_exception",
    "brevane_create_block_proxy",
    "brevane_create_delegate_proxy",
    "brevane_create_exception",
    "brevane_create_managed_ref",
    "brevane_create_ns_exception",
    "brevane_create_product_exception_for_error",
    "brevane_ctor_trampoline",
    "brevane_dispose",
    "brevane_file_exists",
    "brevane_find_assembly_directory",
    "brevane_find_protocol_wrapper_type",
    "brevane_fpret_double_trampoline",
    "brevane_fpret_single_trampoline",
    "brevane_framework_peer_lock",
    "brevane_framework_peer_unlock",
    "brevane_free",
    "brevane_free_aot_data",
    "brevane_free_gchandle",
    "brevane_ftnptr_exception_handler",
    "brevane_generate_conversion_to_managed",
    "brevane_generate_conversion_to_native",
    "brevane_get_assembly_name_without_extension",
    "brevane_get_block_descriptor",
    "brevane_get_block_for_delegate",
    "brevane_get_block_wrapper_creator",
    "brevane_get_bundle_path",
    "brevane_get_class",
    "brevane_get_delegate_for_block_parameter",
    "brevane_get_frame_length",
    "brevane_get_gchandle",
    "brevane_get_gchandle_trampoline",
    "brevane_get_gchandle_with_flags",
    "brevane_get_generic_method_from_token",
    "brevane_get_handle",
    "brevane_get_handle_for_inativeobject",
    "brevane_get_inative_object_dynamic",
    "brevane_get_inative_object_static",
    "brevane_get_managed_method_for_token",
    "brevane_get_managed_object_for_ptr",
    "brevane_get_managed_object_for_ptr_fast",
    "brevane_get_managed_to_nsnumber_func",
    "brevane_get_managed_to_nsvalue_func",
    "brevane_get_method_and_object_for_selector",
    "brevane_get_method_for_selector",
    "brevane_get_method_from_token",
    "brevane_get_nsnumber_class",
    "brevane_get_nsnumber_converter",
    "brevane_get_nsnumber_to_managed_func",
    "brevane_get_nsobject",
    "brevane_get_nsobject_flags",
    "brevane_get_nsobject_handle",
    "brevane_get_nsobject_with_type",
    "brevane_get_nsobject_with_type_for_ptr",
    "brevane_get_nsobject_with_type_for_ptr_created",
    "brevane_get_nsstring_to_smart_enum_func",
    "brevane_get_nsvalue_class",
    "brevane_get_nsvalue_converter",
    "brevane_get_nsvalue_to_managed_func",
    "brevane_get_nullable_type",
    "brevane_get_parameter_type",
    "brevane_get_reflection_method_method",
    "brevane_get_selector",
    "brevane_get_smart_enum_to_nsstring_func",
    "brevane_has_managed_ref",
    "brevane_has_managed_ref_safe",
    "brevane_has_nsobject",
    "brevane_init_nsthread",
    "brevane_initialize",
    "brevane_initialize_embedded",
    "brevane_install_unhandled_exception_hook",
    "brevane_int_to_nsnumber",
    "brevane_invoke_objc_method_implementation",
    "brevane_invoke_trampoline",
    "brevane_is_class_array",
    "brevane_is_class_inativeobject",
    "brevane_is_class_nsnumber",
    "brevane_is_class_nsobject",
    "brevane_is_class_nsstring",
    "brevane_is_class_nsvalue",
    "brevane_is_class_nullable",
    "brevane_is_managed_exception_marshaling_disabled",
    "brevane_is_parameter_out",
    "brevane_is_parameter_transient",
    "brevane_lazy_callbacks",
    "brevane_load_aot_data",
    "brevane_localized_string_format",
    "brevane_localized_string_format_1",
    "brevane_localized_string_format_2",
    "brevane_localized_string_format_9",
    "brevane_locate_assembly_resource",
    "brevane_locate_assembly_resource_for_name",
    "brevane_log",
    "brevane_longret_trampoline",
    "brevane_lookup_managed_type_name",
    "brevane_main",
    "brevane_marshal_return_value",
    "brevane_notify_dealloc",
    "brevane_nsnumber_to_int",
    "brevane_nsstring_to_smart_enum",
    "brevane_nsvalue_to_cgpoint",
    "brevane_objc_type_size",
    "brevane_on_marshal_managed_exception",
    "brevane_on_marshal_objectivec_exception",
    "brevane_open_assembly",
    "brevane_print_all_exceptions",
    "brevane_printf",
    "brevane_process_managed_exception",
    "brevane_process_managed_exception_gchandle",
    "brevane_process_nsexception",
    "brevane_process_nsexception_using_mode",
    "brevane_reflection_type_get_full_name",
    "brevane_register_assembly",
    "brevane_register_entry_assembly",
    "brevane_register_nsobject",
    "brevane_release_managed_ref",
    "brevane_release_trampoline",
    "brevane_retain_trampoline",
    "brevane_rethrow_managed_exception",
    "brevane_set_assembly_directories",
    "brevane_set_bundle_path",
    "brevane_set_gc_pump_enabled",
    "brevane_set_gchandle",
    "brevane_set_gchandle_trampoline",
    "brevane_set_nsobject_flags",
    "brevane_set_nsobject_handle",
    "brevane_setup_impl",
    "brevane_skip_encoding_flags",
    "brevane_smart_enum_to_nsstring",
    "brevane_start_wwan",
    "brevane_static_fpret_double_trampoline",
    "brevane_static_fpret_single_trampoline",
    "brevane_static_longret_trampoline",
    "brevane_static_stret_trampoline",
    "brevane_static_trampoline",
    "brevane_strdup_printf",
    "brevane_stret_trampoline",
    "brevane_switch_gchandle",
    "brevane_thread_finish",
    "brevane_thread_start",
    "brevane_throw_ns_exception",
    "brevane_throw_product_exception",
    "brevane_timezone_get_data",
    "brevane_timezone_get_names",
    "brevane_trampoline",
    "brevane_try_get_or_construct_nsobject",
    "brevane_type_get_full_name",
    "brevane_unhandled_exception_handler",
    "brevane_unregister_nsobject",
    "brevane_unwrap_ns_exception",
    "brevane_verify_parameter",
    "brevane_vprintf",
    "initialize_cocoa_threads",
    "install_nsautoreleasepool_hooks",
    "tessarine_configure_debugging",
    "tessarine_connect_usb",
    "tessarine_connect_wifi",
    "tessarine_dump_objc_api",
    "tessarine_process_connection",
    "tessarine_set_connection_mode",
    "tessarine_set_wendlescope_port",
    "tessarine_start_debugging",
    "tessarine_start_profiling",
};

// These are variables, which the symbol table records as STT_OBJECT. A name placed in the function
// list by mistake would fail there even though it is exported. Making one of them thread-local
// would also fail the test, since its type would become STT_TLS.
const char *const kExportedGlobals[] = {
    "brevane_arch_name",
    "brevane_block_descriptor",
    "brevane_debug_mode",
    "brevane_executable_name",
    "brevane_extension_main",
    "brevane_gc_pump",
    "brevane_init_mono_debug",
    "brevane_is_gc_coop",
    "brevane_launch_mode",
    "brevane_log_level",
    "brevane_marshal_managed_exception_mode",
    "brevane_marshal_objectivec_exception_mode",
    "brevane_setup",
    "brevane_supports_dynamic_registration",
};

struct DynamicSymbol {
  // An owned copy, because the file buffer the name is read from is gone once exported_symbols
  // returns.
  std::string name;
  // The ELF symbol type, such as STT_FUNC or STT_OBJECT, without the binding that shares its byte
  // in the file.
  unsigned char type;
};

// The defined, global or weak, default-visibility entries of an ELF64
// file's dynamic symbol table: what dlsym can find in the running launcher.
std::vector<DynamicSymbol> exported_symbols(const std::string &path)
{
  // A file that cannot be opened raises no error here: the read below yields no bytes, and the
  // size check then returns an empty list.
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first argument keep this from being parsed as the declaration
  // of a function.
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<DynamicSymbol> symbols;
  // The size is tested first, so the four magic bytes are compared only when a whole header is
  // present.
  if (file.size() < sizeof(Elf64_Ehdr) || memcmp(file.data(), ELFMAG, SELFMAG) != 0)
    return symbols;
  const auto *header = reinterpret_cast<const Elf64_Ehdr *>(file.data());
  // The offset counts bytes from the start of the file, so it is added to the char pointer before
  // the cast. Added afterwards, it would be scaled by the size of a section header.
  const auto *sections = reinterpret_cast<const Elf64_Shdr *>(file.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; i++) {
    // The dynamic table is the one the loader uses. The full symbol table (SHT_SYMTAB) may be
    // stripped, and it also lists names that dlsym cannot find.
    if (sections[i].sh_type != SHT_DYNSYM)
      continue;
    // For a symbol table section, sh_link is the index of the section that holds its names.
    const char *strings = file.data() + sections[sections[i].sh_link].sh_offset;
    const auto *table = reinterpret_cast<const Elf64_Sym *>(file.data() + sections[i].sh_offset);
    // The section size is in bytes and an Elf64_Sym takes 24, so a section of 240 bytes holds 10
    // entries. Entry 0 is the reserved null symbol; it is undefined, so the filter below drops it.
    size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t s = 0; s < count; s++) {
      const Elf64_Sym &sym = table[s];
      // One byte packs the binding in its high four bits and the type in its low four: 0x12 is
      // binding 1 (STB_GLOBAL) with type 2 (STT_FUNC).
      unsigned char binding = ELF64_ST_BIND(sym.st_info);
      // Undefined entries are imports, which would otherwise make a function the launcher merely
      // calls look exported. Protected symbols are dropped along with hidden and internal ones,
      // since only default visibility is accepted.
      if (sym.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK) ||
          ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT)
        continue;
      // st_name is a byte offset into the string table, where the name ends with a NUL. The name
      // is kept as stored, so a function that lost its C linkage appears mangled and does not
      // match its plain name.
      symbols.push_back({strings + sym.st_name, static_cast<unsigned char>(ELF64_ST_TYPE(sym.st_info))});
    }
  }
  return symbols;
}

// The libraries the file names in its dynamic section (DT_NEEDED).
std::set<std::string> needed_libraries(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> needed;
  if (file.size() < sizeof(Elf64_Ehdr) || memcmp(file.data(), ELFMAG, SELFMAG) != 0)
    return needed;
  const auto *header = reinterpret_cast<const Elf64_Ehdr *>(file.data());
  const auto *sections = reinterpret_cast<const Elf64_Shdr *>(file.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; i++) {
    if (sections[i].sh_type != SHT_DYNAMIC)
      continue;
    const char *strings = file.data() + sections[sections[i].sh_link].sh_offset;
    const auto *entries = reinterpret_cast<const Elf64_Dyn *>(file.data() + sections[i].sh_offset);
    for (size_t e = 0; e < sections[i].sh_size / sizeof(Elf64_Dyn) && entries[e].d_tag != DT_NULL; e++)
      if (entries[e].d_tag == DT_NEEDED)
        needed.insert(strings + entries[e].d_un.d_val);
  }
  return needed;
}

// The set merges repeated names, such as one name present in several symbol versions, so count()
// gives exactly 0 or 1 in the tests.
std::set<std::string> names_of_type(const std::vector<DynamicSymbol> &symbols, unsigned char type)
{
  std::set<std::string> names;
  for (const DynamicSymbol &symbol : symbols)
    if (symbol.type == type)
      names.insert(symbol.name);
  return names;
}

TEST(Exports, EveryExportedFunctionIsInTheLaunchersDynamicSymbolsUnderItsPlainName)
{
  std::vector<DynamicSymbol> symbols = exported_symbols(LAUNCHER_PATH);
  // Stops here when the path is wrong or the file is not ELF, so that one message names the
  // launcher instead of a failure for each listed function.
  ASSERT_FALSE(symbols.empty()) << LAUNCHER_PATH;
  std::set<std::string> functions = names_of_type(symbols, STT_FUNC);
  // EXPECT carries on after a miss, so a single run lists all the functions that are absent.
  for (const char *name : kExportedFunctions)
    EXPECT_EQ(functions.count(name), 1u) << name << " is not exported as a function";
}

TEST(Exports, LaunchGlobalsAreExportedAsData)
{
  // STT_OBJECT covers initialized and zero-initialized variables alike, so giving a global a
  // different starting value does not affect this test.
  std::set<std::string> objects = names_of_type(exported_symbols(LAUNCHER_PATH), STT_OBJECT);
  for (const char *name : kExportedGlobals)
    EXPECT_EQ(objects.count(name), 1u) << name << " is not exported as data";
}

// Functions the host keeps to itself stay out of the table.
TEST(Exports, InternalHelpersAreNotExported)
{
  std::set<std::string> functions = names_of_type(exported_symbols(LAUNCHER_PATH), STT_FUNC);
  // A helper stays out of the set when it is static or has hidden visibility. One that must become
  // public belongs in kExportedFunctions and has to leave this list, since the two tests
  // contradict each other on a shared name.
  for (const char *name : {"brevane_create_gchandle", "brevane_set_is_debug", "brevane_get_is_debug",
                           "brevane_locate_assembly_resource_for_root", "brevane_x86_64_common_trampoline",
                           "tessarine_load_debugger", "tessarine_load_profiler"})
    EXPECT_EQ(functions.count(name), 0u) << name << " is internal";
}

// Only the HTTP tunnel's URL session uses libcurl; the launcher loads it
// with the session on first use instead of at every launch.
TEST(Exports, TheLauncherDoesNotNeedLibcurl)
{
  std::set<std::string> needed = needed_libraries(LAUNCHER_PATH);
  ASSERT_FALSE(needed.empty()) << LAUNCHER_PATH;
  for (const std::string &library : needed)
    EXPECT_EQ(library.rfind("libcurl", 0), std::string::npos) << library;
}

} // namespace
