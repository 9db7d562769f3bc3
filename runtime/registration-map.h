// The generated map of native classes to managed types and methods, which
// the host carries to the managed runtime. Managed code reads it by offset:
// every layout below is fixed (tests/bridge/layout_test.mm compares them
// with the binding's).
//
// Ownership: the map is static data of generated code, never freed. Class
// handles are filled once at start-up on the main thread; afterwards the map
// is read-only and read without a lock from any thread.
#ifndef BREVANE_REGISTRATION_MAP_H
#define BREVANE_REGISTRATION_MAP_H

#include <stddef.h>
#include <stdint.h>

#include <objc/objc.h>

#include "brevane.h"

// index * 2 + 1, where index is a row of token_references: always odd.
typedef uint32_t TokenId;

struct TokenReference {
  const char *assembly_name;
  uint32_t module_token;
  uint32_t token; // table number in the top byte, row in the low 24 bits
};
static_assert(sizeof(TokenReference) == 16, "16-byte rows");
static_assert(offsetof(TokenReference, module_token) == 8, "module_token");
static_assert(offsetof(TokenReference, token) == 12, "token");

// Packed: the class map's stride is 12.
struct __attribute__((packed)) ClassMapEntry {
  Class handle; // 0 until filled at start-up; 0 after when the class is missing
  TokenId type;
};
static_assert(sizeof(ClassMapEntry) == 12, "12-byte stride");
static_assert(offsetof(ClassMapEntry, type) == 8, "type");

struct SkippedTypeEntry {
  TokenId skipped_type;
  uint32_t class_map_index; // a plain row index
};
static_assert(sizeof(SkippedTypeEntry) == 8, "8-byte rows");

struct ProtocolWrapperEntry {
  TokenId protocol_type;
  TokenId wrapper_type;
};
static_assert(sizeof(ProtocolWrapperEntry) == 8, "8-byte rows");

struct RegistrationMap {
  const char **assemblies;
  ClassMapEntry *class_map;
  const TokenReference *token_references;
  const SkippedTypeEntry *skipped_map;
  const ProtocolWrapperEntry *protocol_wrapper_map;
  void *reserved_pointer_1;
  void *reserved_pointer_2;
  int32_t assembly_count;
  int32_t class_map_count;
  int32_t nested_type_count;
  int32_t token_reference_count;
  int32_t skipped_map_count;
  int32_t protocol_wrapper_count;
  int32_t reserved_count;
  int32_t padding;
};
static_assert(sizeof(RegistrationMap) == 88, "88 bytes");
static_assert(offsetof(RegistrationMap, assemblies) == 0, "assemblies");
static_assert(offsetof(RegistrationMap, class_map) == 8, "class_map");
static_assert(offsetof(RegistrationMap, token_references) == 16, "token_references");
static_assert(offsetof(RegistrationMap, skipped_map) == 24, "skipped_map");
static_assert(offsetof(RegistrationMap, protocol_wrapper_map) == 32, "protocol_wrapper_map");
static_assert(offsetof(RegistrationMap, reserved_pointer_1) == 40, "reserved_pointer_1");
static_assert(offsetof(RegistrationMap, reserved_pointer_2) == 48, "reserved_pointer_2");
static_assert(offsetof(RegistrationMap, assembly_count) == 56, "assembly_count");
static_assert(offsetof(RegistrationMap, class_map_count) == 60, "class_map_count");
static_assert(offsetof(RegistrationMap, nested_type_count) == 64, "nested_type_count");
static_assert(offsetof(RegistrationMap, token_reference_count) == 68, "token_reference_count");
static_assert(offsetof(RegistrationMap, skipped_map_count) == 72, "skipped_map_count");
static_assert(offsetof(RegistrationMap, protocol_wrapper_count) == 76, "protocol_wrapper_count");
static_assert(offsetof(RegistrationMap, reserved_count) == 80, "reserved_count");

// The wrapper type paired with `protocol_type`, or 0xFFFFFFFF.
BREVANE_API uint32_t brevane_find_protocol_wrapper_type(uint32_t protocol_type);

#endif
