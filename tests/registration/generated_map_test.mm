// The registrar's map of the binding assembly, as compiled into the launcher:
// what every consumer of the map relies on, checked against the real
// Objective-C classes of this process.
#include <gtest/gtest.h>

#include <objc/runtime.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>

#include "delegates.h"
#include "registrar-generated.h"

namespace {

constexpr uint32_t kTypeDef = 0x02;
constexpr uint32_t kMethodDef = 0x06;

const RegistrationMap &map = __brevane_registration_map;

uint32_t table_of(uint32_t token)
{
  return token >> 24;
}

// The token-reference row a TokenId names; fails the test for an even or
// out-of-range id.
const TokenReference &reference(TokenId id)
{
  EXPECT_EQ(id % 2, 1u) << "TokenIds are odd: " << id;
  uint32_t row = id / 2;
  EXPECT_LT(row, static_cast<uint32_t>(map.token_reference_count)) << id;
  return map.token_references[row < static_cast<uint32_t>(map.token_reference_count) ? row : 0];
}

uint32_t typedef_row(TokenId id)
{
  const TokenReference &ref = reference(id);
  EXPECT_EQ(table_of(ref.token), kTypeDef) << std::hex << ref.token;
  return ref.token & 0xFFFFFF;
}

class GeneratedMap : public ::testing::Test {
protected:
  void SetUp() override { brevane_create_classes_Brevane_iOS(); }

  std::map<Class, int> rows_by_class() const
  {
    std::map<Class, int> rows;
    for (int i = 0; i < map.class_map_count; i++) {
      Class handle = map.class_map[i].handle; // packed rows: copy, never bind a reference
      if (handle != nullptr)
        rows.emplace(handle, i);
    }
    return rows;
  }
};

TEST(GeneratedMapStartUp, HandlesAreFilledAndTheMapRegistered)
{
  if (options.registration_map == &__brevane_registration_map)
    GTEST_SKIP() << "an earlier test in this process already created the classes";
  for (int i = 0; i < map.class_map_count; i++) {
    Class handle = map.class_map[i].handle; // packed rows: copy, never bind a reference
    EXPECT_EQ(handle, nullptr) << "row " << i << " before start-up";
  }
  brevane_create_classes_Brevane_iOS();
  EXPECT_EQ(options.registration_map, &__brevane_registration_map);
  Class first = map.class_map[0].handle;
  EXPECT_EQ(first, objc_getClass("NSObject")) << "row 0 is NSObject";
}

TEST_F(GeneratedMap, HeaderNamesOneAssemblyAndLeavesTheReservedFieldsEmpty)
{
  EXPECT_EQ(map.assemblies, __brevane_registration_assemblies);
  EXPECT_EQ(map.class_map, __brevane_class_map);
  EXPECT_EQ(map.token_references, __brevane_token_references);
  EXPECT_EQ(map.skipped_map, __brevane_skipped_map);
  EXPECT_EQ(map.protocol_wrapper_map, __brevane_protocol_wrapper_map);
  ASSERT_EQ(map.assembly_count, 1);
  EXPECT_STREQ(map.assemblies[0], "Brevane.iOS");
  EXPECT_EQ(map.reserved_pointer_1, nullptr);
  EXPECT_EQ(map.reserved_pointer_2, nullptr);
  EXPECT_EQ(map.reserved_count, 0);
  EXPECT_EQ(map.padding, 0);
  EXPECT_GT(map.class_map_count, 0);
  EXPECT_GT(map.nested_type_count, 0);
  EXPECT_LT(map.nested_type_count, map.class_map_count);
  EXPECT_GT(map.skipped_map_count, 0);
  EXPECT_GT(map.protocol_wrapper_count, 0);
  EXPECT_EQ(reinterpret_cast<const char *>(&map.class_map[1]) - reinterpret_cast<const char *>(&map.class_map[0]), 12);
}

TEST_F(GeneratedMap, TokenTableNamesEachTypeAndMethodOnceInTheOneAssembly)
{
  std::set<uint32_t> tokens;
  int typedefs = 0, methoddefs = 0;
  for (int i = 0; i < map.token_reference_count; i++) {
    const TokenReference &ref = map.token_references[i];
    EXPECT_EQ(ref.assembly_name, map.assemblies[0]) << "row " << i << ": the same pointer as the assembly entry";
    EXPECT_EQ(ref.module_token, 0x00000001u) << "row " << i;
    EXPECT_NE(ref.token & 0xFFFFFF, 0u) << "row " << i;
    EXPECT_TRUE(tokens.insert(ref.token).second) << "token 0x" << std::hex << ref.token << " occurs twice";
    if (table_of(ref.token) == kTypeDef)
      typedefs++;
    else if (table_of(ref.token) == kMethodDef)
      methoddefs++;
    else
      ADD_FAILURE() << "row " << i << " names table 0x" << std::hex << table_of(ref.token);
  }
  EXPECT_GT(methoddefs, 0);

  // Exactly one TypeDef row for each type the three maps name.
  std::set<uint32_t> named;
  for (int i = 0; i < map.class_map_count; i++)
    named.insert(reference(map.class_map[i].type).token);
  for (int i = 0; i < map.skipped_map_count; i++)
    named.insert(reference(map.skipped_map[i].skipped_type).token);
  for (int i = 0; i < map.protocol_wrapper_count; i++) {
    named.insert(reference(map.protocol_wrapper_map[i].protocol_type).token);
    named.insert(reference(map.protocol_wrapper_map[i].wrapper_type).token);
  }
  EXPECT_EQ(named.size(), static_cast<size_t>(typedefs));
  EXPECT_EQ(static_cast<size_t>(typedefs),
            static_cast<size_t>(map.class_map_count + map.skipped_map_count + 2 * map.protocol_wrapper_count));
}

TEST_F(GeneratedMap, ClassRowsAscendByTokenIdAndNameTypes)
{
  for (int i = 0; i < map.class_map_count; i++) {
    typedef_row(map.class_map[i].type);
    if (i > 0)
      EXPECT_LT(map.class_map[i - 1].type, map.class_map[i].type) << "row " << i;
  }
}

TEST_F(GeneratedMap, EverySuperclassRowComesBeforeItsSubclassRow)
{
  std::map<Class, int> rows = rows_by_class();
  int checked = 0;
  for (int i = 1; i < map.class_map_count; i++) {
    Class cls = map.class_map[i].handle;
    if (cls == nullptr)
      continue; // not available in this process
    for (Class super = class_getSuperclass(cls); super != nullptr; super = class_getSuperclass(super)) {
      auto found = rows.find(super);
      if (found == rows.end())
        continue;
      EXPECT_LT(found->second, i) << class_getName(super) << " is the superclass of " << class_getName(cls);
      checked++;
      break;
    }
  }
  EXPECT_GT(checked, 0);
  EXPECT_EQ(class_getSuperclass(map.class_map[0].handle), nullptr) << "row 0 is the root class";
}

TEST_F(GeneratedMap, NestedGroupComesLastWithTheHighestTypeDefRows)
{
  int top_count = map.class_map_count - map.nested_type_count;
  uint32_t top_max = 0;
  for (int i = 0; i < top_count; i++)
    top_max = std::max(top_max, typedef_row(map.class_map[i].type));
  for (int i = top_count; i < map.class_map_count; i++) {
    EXPECT_GT(typedef_row(map.class_map[i].type), top_max) << "row " << i;
    // Nested types are all classes that generated code defines, which are
    // static classes of this executable: always available.
    Class handle = map.class_map[i].handle;
    EXPECT_NE(handle, nullptr) << "row " << i;
  }
}

TEST_F(GeneratedMap, SkippedRowsAscendAndPointAtClassRows)
{
  std::set<TokenId> class_types;
  for (int i = 0; i < map.class_map_count; i++)
    class_types.insert(map.class_map[i].type);
  for (int i = 0; i < map.skipped_map_count; i++) {
    const SkippedTypeEntry &row = map.skipped_map[i];
    typedef_row(row.skipped_type);
    if (i > 0)
      EXPECT_LT(map.skipped_map[i - 1].skipped_type, row.skipped_type) << "row " << i;
    EXPECT_EQ(class_types.count(row.skipped_type), 0u) << "a skipped type has no class row";
    EXPECT_LT(row.class_map_index, static_cast<uint32_t>(map.class_map_count)) << "row " << i;
  }
}

TEST_F(GeneratedMap, ProtocolRowsAscendUnsignedAndAreFoundByTheHost)
{
  std::set<TokenId> class_types;
  for (int i = 0; i < map.class_map_count; i++)
    class_types.insert(map.class_map[i].type);
  for (int i = 0; i < map.protocol_wrapper_count; i++) {
    const ProtocolWrapperEntry &row = map.protocol_wrapper_map[i];
    typedef_row(row.protocol_type);
    typedef_row(row.wrapper_type);
    if (i > 0)
      EXPECT_LT(map.protocol_wrapper_map[i - 1].protocol_type, row.protocol_type) << "row " << i;
    EXPECT_EQ(class_types.count(row.protocol_type), 0u) << "row " << i;
    EXPECT_EQ(class_types.count(row.wrapper_type), 0u) << "row " << i;
    EXPECT_EQ(brevane_find_protocol_wrapper_type(row.protocol_type), row.wrapper_type) << "row " << i;
  }
  EXPECT_EQ(brevane_find_protocol_wrapper_type(map.class_map[0].type), 0xFFFFFFFFu) << "NSObject is no protocol";
}

} // namespace
