// Every binary layout the host shares with the binding, compared with what
// Mono computes for the binding's own declarations in the running process:
// a field moved or resized on either side fails here instead of corrupting
// memory at run time.
#include "bridge-fixture.h"

#include <stddef.h>
#include <string.h>

#include <string>

#include <mono/metadata/appdomain.h>
#include <mono/metadata/attrdefs.h>
#include <mono/metadata/class.h>
#include <mono/metadata/metadata.h>
#include <mono/metadata/object.h>

#include "blocks.h"
#include "delegates.h"
#include "gchandle.h"
#include "registration-map.h"
#include "trampolines-invoke.h"
#include "trampolines-return.h"

namespace bridgetest {
namespace {

// A binding type: namespace, name, and the name of the nested type within it
// when the shared declaration is nested.
struct ManagedType {
  const char *name_space;
  const char *name;
  const char *nested;
};

std::string describe(const ManagedType &type)
{
  std::string text = std::string(type.name_space) + "." + type.name;
  if (type.nested != nullptr)
    text += std::string("/") + type.nested;
  return text;
}

MonoClass *find_class(const ManagedType &type)
{
  MonoClass *klass = binding_class(type.name_space, type.name);
  if (klass == nullptr || type.nested == nullptr)
    return klass;
  void *iter = nullptr;
  while (MonoClass *nested = mono_class_get_nested_types(klass, &iter)) {
    if (strcmp(mono_class_get_name(nested), type.nested) == 0)
      return nested;
  }
  return nullptr;
}

// A field's offset from the start of the data the host sees: for a value
// type that is the unboxed value, for a class the object itself (the host
// holds object pointers).
size_t data_offset(MonoClass *klass, MonoClassField *field)
{
  size_t offset = mono_field_get_offset(field);
  return mono_class_is_valuetype(klass) ? offset - sizeof(MonoObject) : offset;
}

const ManagedType InitializationOptionsType = {"ObjCRuntime", "InitializationOptions", nullptr};
const ManagedType BlockLiteralType = {"ObjCRuntime", "BlockLiteral", nullptr};
const ManagedType BlockDescriptorType = {"ObjCRuntime", "BlockDescriptor", nullptr};
const ManagedType MethodDescriptionType = {"ObjCRuntime", "Runtime", "MethodDescription"};
const ManagedType NSObjectType = {"Foundation", "NSObject", nullptr};
const ManagedType RegistrationMapType = {"ObjCRuntime", "RegistrationMap", nullptr};
const ManagedType TrampolineKindType = {"ObjCRuntime", "TrampolineKind", nullptr};
const ManagedType NativeObjectFlagsType = {"Foundation", "NativeObjectFlags", nullptr};
const ManagedType MethodDescriptionFlagsType = {"ObjCRuntime", "MethodDescriptionFlags", nullptr};
const ManagedType RuntimeType = {"ObjCRuntime", "Runtime", nullptr};

struct FieldRow {
  ManagedType type;
  const char *field;
  size_t native_offset;
  size_t native_size;
};

#define FIELD(type, field, native_type, native_field)                                                                  \
  {                                                                                                                    \
    type, field, offsetof(native_type, native_field), sizeof(native_type::native_field)                                \
  }

const FieldRow field_rows[] = {
    FIELD(InitializationOptionsType, "Size", InitializationOptions, size),
    FIELD(InitializationOptionsType, "Flags", InitializationOptions, flags),
    FIELD(InitializationOptionsType, "Delegates", InitializationOptions, delegates),
    FIELD(InitializationOptionsType, "Trampolines", InitializationOptions, trampolines),
    FIELD(InitializationOptionsType, "RegistrationMap", InitializationOptions, registration_map),
    FIELD(InitializationOptionsType, "MarshalObjectiveCExceptionMode", InitializationOptions,
          marshal_objectivec_exception_mode),
    FIELD(InitializationOptionsType, "MarshalManagedExceptionMode", InitializationOptions,
          marshal_managed_exception_mode),
    FIELD(InitializationOptionsType, "AssemblyLocations", InitializationOptions, assembly_locations),
    FIELD(BlockLiteralType, "Isa", BlockLiteral, isa),
    FIELD(BlockLiteralType, "Flags", BlockLiteral, flags),
    FIELD(BlockLiteralType, "Reserved", BlockLiteral, reserved),
    FIELD(BlockLiteralType, "Invoke", BlockLiteral, invoke),
    FIELD(BlockLiteralType, "Descriptor", BlockLiteral, descriptor),
    FIELD(BlockLiteralType, "StackGCHandle", BlockLiteral, stack_gchandle),
    FIELD(BlockLiteralType, "HeapGCHandle", BlockLiteral, heap_gchandle),
    FIELD(BlockDescriptorType, "Reserved", BlockDescriptor, reserved),
    FIELD(BlockDescriptorType, "Size", BlockDescriptor, size),
    FIELD(BlockDescriptorType, "CopyHelper", BlockDescriptor, copy_helper),
    FIELD(BlockDescriptorType, "DisposeHelper", BlockDescriptor, dispose_helper),
    FIELD(BlockDescriptorType, "Signature", BlockDescriptor, signature),
    FIELD(BlockDescriptorType, "RefCount", BlockDescriptor, ref_count),
    FIELD(MethodDescriptionType, "Method", MethodDescription, method),
    FIELD(MethodDescriptionType, "Flags", MethodDescription, flags),
    FIELD(MethodDescriptionType, "BindAsCount", MethodDescription, bindas_count),
    // The peer: the host writes its native pointer and flag byte in place.
    {NSObjectType, "handle", NSObjectHandleOffset, sizeof(id)},
    {NSObjectType, "flags", NSObjectFlagsOffset, sizeof(uint8_t)},
};

#undef FIELD

struct SizeRow {
  ManagedType type;
  size_t native_size;
};

const SizeRow size_rows[] = {
    {InitializationOptionsType, sizeof(InitializationOptions)},
    {BlockLiteralType, sizeof(BlockLiteral)},
    {BlockDescriptorType, sizeof(BlockDescriptor)},
    // The managed record is the fixed head; the bind-as entries follow it.
    {MethodDescriptionType, offsetof(MethodDescription, bindas)},
};

// Layouts the binding states as constants (offsets and strides it reads a
// native table by, the positions of the host's tables, flag bits) rather
// than as declared fields.
struct ConstantRow {
  ManagedType type;
  const char *constant;
  uint64_t native_value;
};

#define SLOT(kind, field)                                                                                              \
  {                                                                                                                    \
    TrampolineKindType, kind, offsetof(Trampolines, field) / sizeof(void *)                                            \
  }

const ConstantRow constant_rows[] = {
    {RegistrationMapType, "AssembliesOffset", offsetof(RegistrationMap, assemblies)},
    {RegistrationMapType, "ClassMapOffset", offsetof(RegistrationMap, class_map)},
    {RegistrationMapType, "TokenReferencesOffset", offsetof(RegistrationMap, token_references)},
    {RegistrationMapType, "SkippedMapOffset", offsetof(RegistrationMap, skipped_map)},
    {RegistrationMapType, "ProtocolWrapperMapOffset", offsetof(RegistrationMap, protocol_wrapper_map)},
    {RegistrationMapType, "AssemblyCountOffset", offsetof(RegistrationMap, assembly_count)},
    {RegistrationMapType, "ClassMapCountOffset", offsetof(RegistrationMap, class_map_count)},
    {RegistrationMapType, "NestedTypeCountOffset", offsetof(RegistrationMap, nested_type_count)},
    {RegistrationMapType, "TokenReferenceCountOffset", offsetof(RegistrationMap, token_reference_count)},
    {RegistrationMapType, "SkippedMapCountOffset", offsetof(RegistrationMap, skipped_map_count)},
    {RegistrationMapType, "ProtocolWrapperCountOffset", offsetof(RegistrationMap, protocol_wrapper_count)},
    {RegistrationMapType, "ClassMapStride", sizeof(ClassMapEntry)},
    {RegistrationMapType, "ClassTypeOffset", offsetof(ClassMapEntry, type)},
    {RegistrationMapType, "TokenReferenceStride", sizeof(TokenReference)},
    {RegistrationMapType, "ModuleTokenOffset", offsetof(TokenReference, module_token)},
    {RegistrationMapType, "TokenOffset", offsetof(TokenReference, token)},
    {RegistrationMapType, "PairStride", sizeof(SkippedTypeEntry)},
    {RegistrationMapType, "PairStride", sizeof(ProtocolWrapperEntry)},
    {RegistrationMapType, "NoToken", BrevaneNoToken},
    {RuntimeType, "CallbackCount", sizeof(ManagedDelegates) / sizeof(void *)},
    SLOT("Normal", tramp),
    SLOT("Stret", stret_tramp),
    SLOT("FpretSingle", fpret_single_tramp),
    SLOT("FpretDouble", fpret_double_tramp),
    SLOT("Release", release_tramp),
    SLOT("Retain", retain_tramp),
    SLOT("Static", static_tramp),
    SLOT("Constructor", ctor_tramp),
    SLOT("StaticFpretSingle", static_fpret_single_tramp),
    SLOT("StaticFpretDouble", static_fpret_double_tramp),
    SLOT("StaticStret", static_stret_tramp),
    SLOT("LongRet", long_tramp),
    SLOT("StaticLongRet", static_long_tramp),
    SLOT("GetGCHandle", get_gchandle_tramp),
    SLOT("SetGCHandle", set_gchandle_tramp),
    {NativeObjectFlagsType, "Disposed", NativeObjectFlagsDisposed},
    {NativeObjectFlagsType, "NativeCreated", NativeObjectFlagsNativeCreated},
    {NativeObjectFlagsType, "QueuedForFinalization", NativeObjectFlagsQueuedForFinalization},
    {NativeObjectFlagsType, "HasManagedRef", NativeObjectFlagsHasManagedRef},
    {MethodDescriptionFlagsType, "RetainReturnValue", MethodDescriptionFlagsRetainReturnValue},
};

#undef SLOT

// The value of a literal field (a const or an enum member), widened.
bool literal_value(MonoClass *klass, MonoClassField *field, uint64_t *value)
{
  MonoVTable *vtable = mono_class_vtable(mono_domain_get(), klass);
  if (vtable == nullptr)
    return false;
  int alignment = 0;
  int size = mono_type_size(mono_field_get_type(field), &alignment);
  if (size <= 0 || size > int(sizeof *value))
    return false;
  uint64_t raw = 0;
  mono_field_static_get_value(vtable, field, &raw);
  *value = raw;
  return true;
}

using BindingLayout = BridgeTest;

TEST_F(BindingLayout, EverySharedFieldSitsWhereTheHostPutsIt)
{
  for (const FieldRow &row : field_rows) {
    SCOPED_TRACE(describe(row.type) + "." + row.field);
    MonoClass *klass = find_class(row.type);
    ASSERT_NE(klass, nullptr);
    MonoClassField *field = mono_class_get_field_from_name(klass, row.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(data_offset(klass, field), row.native_offset);
    int alignment = 0;
    EXPECT_EQ(size_t(mono_type_size(mono_field_get_type(field), &alignment)), row.native_size);
  }
}

TEST_F(BindingLayout, EverySharedRecordHasTheHostsSize)
{
  for (const SizeRow &row : size_rows) {
    SCOPED_TRACE(describe(row.type));
    MonoClass *klass = find_class(row.type);
    ASSERT_NE(klass, nullptr);
    ASSERT_TRUE(mono_class_is_valuetype(klass));
    EXPECT_EQ(size_t(mono_class_value_size(klass, nullptr)), row.native_size);
  }
}

// A record with a field the host does not know of would be larger, or the
// field would sit in another's place: each managed record declares exactly
// the fields of the table.
TEST_F(BindingLayout, EverySharedRecordDeclaresOnlyTheHostsFields)
{
  for (const SizeRow &row : size_rows) {
    SCOPED_TRACE(describe(row.type));
    MonoClass *klass = find_class(row.type);
    ASSERT_NE(klass, nullptr);
    void *iter = nullptr;
    while (MonoClassField *field = mono_class_get_fields(klass, &iter)) {
      if ((mono_field_get_flags(field) & MONO_FIELD_ATTR_STATIC) != 0)
        continue;
      bool known = false;
      for (const FieldRow &field_row : field_rows)
        known = known || (strcmp(describe(field_row.type).c_str(), describe(row.type).c_str()) == 0 &&
                          strcmp(field_row.field, mono_field_get_name(field)) == 0);
      EXPECT_TRUE(known) << mono_field_get_name(field);
    }
  }
}

TEST_F(BindingLayout, EveryOffsetStrideAndFlagTheBindingStatesIsTheHosts)
{
  for (const ConstantRow &row : constant_rows) {
    SCOPED_TRACE(describe(row.type) + "." + row.constant);
    MonoClass *klass = find_class(row.type);
    ASSERT_NE(klass, nullptr);
    MonoClassField *field = mono_class_get_field_from_name(klass, row.constant);
    ASSERT_NE(field, nullptr);
    ASSERT_NE(mono_field_get_flags(field) & MONO_FIELD_ATTR_LITERAL, 0u);
    uint64_t value = 0;
    ASSERT_TRUE(literal_value(klass, field, &value));
    EXPECT_EQ(value, row.native_value);
  }
}

// The two unused positions of the trampoline table have no kind.
TEST_F(BindingLayout, TheTrampolineKindsAreTheTablesUsedPositions)
{
  MonoClass *klass = find_class(TrampolineKindType);
  ASSERT_NE(klass, nullptr);
  size_t kinds = 0;
  void *iter = nullptr;
  while (MonoClassField *field = mono_class_get_fields(klass, &iter))
    kinds += (mono_field_get_flags(field) & MONO_FIELD_ATTR_LITERAL) != 0 ? 1 : 0;
  EXPECT_EQ(kinds, sizeof(Trampolines) / sizeof(void *) - 2);
  EXPECT_EQ(trampolines.unused_8, nullptr);
  EXPECT_EQ(trampolines.unused_12, nullptr);
}

// The return marshaller reads boxed results past the object header itself.
TEST_F(BindingLayout, BoxedValuesFollowTheObjectHeader)
{
  MonoDomain *domain = mono_domain_get();
  int32_t number = 0x5eed;
  double real = 2.5;
  MonoObject *boxed_int = mono_value_box(domain, mono_get_int32_class(), &number);
  MonoObject *boxed_double = mono_value_box(domain, mono_get_double_class(), &real);
  EXPECT_EQ(boxed_value_of(boxed_int), mono_object_unbox(boxed_int));
  EXPECT_EQ(boxed_value_of(boxed_double), mono_object_unbox(boxed_double));
  EXPECT_EQ(*static_cast<int32_t *>(boxed_value_of(boxed_int)), number);
  EXPECT_EQ(*static_cast<double *>(boxed_value_of(boxed_double)), real);
}

} // namespace
} // namespace bridgetest
