// Registering maps and looking up protocol wrappers, on hand-made maps.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "delegates.h"
#include "registration-map.h"
#include "runtime.h"

namespace {

constexpr uint32_t kMiss = 0xFFFFFFFF;

// A map holding only a protocol-wrapper table.
RegistrationMap protocol_map(const std::vector<ProtocolWrapperEntry> &rows)
{
  RegistrationMap map = {};
  map.protocol_wrapper_map = rows.data();
  map.protocol_wrapper_count = static_cast<int32_t>(rows.size());
  return map;
}

const uint32_t kProbes[] = {0, 1, 3, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFD, 0xFFFFFFFF};

TEST(ProtocolWrapperLookup, WithoutARegisteredMapEverythingMisses)
{
  brevane_add_registration_map(nullptr);
  for (uint32_t probe : kProbes)
    EXPECT_EQ(brevane_find_protocol_wrapper_type(probe), kMiss) << probe;
}

TEST(ProtocolWrapperLookup, EmptyOrMissingTableMisses)
{
  const std::vector<ProtocolWrapperEntry> rows = {{1, 3}, {5, 7}};
  RegistrationMap no_table = protocol_map(rows);
  no_table.protocol_wrapper_map = nullptr;
  RegistrationMap no_rows = protocol_map(rows);
  no_rows.protocol_wrapper_count = 0;
  for (RegistrationMap *map : {&no_table, &no_rows}) {
    brevane_add_registration_map(map);
    for (uint32_t probe : kProbes)
      EXPECT_EQ(brevane_find_protocol_wrapper_type(probe), kMiss) << probe;
  }
}

TEST(ProtocolWrapperLookup, FindsEveryRowAndMissesBetweenThemInUnsignedOrder)
{
  // Sorted as unsigned numbers: the rows with the top bit set come last, so
  // a signed comparison would look for them in the wrong half.
  const std::vector<ProtocolWrapperEntry> rows = {
      {1, 101}, {3, 103}, {0x41, 105}, {0x7FFFFFFF, 107}, {0x80000001, 109}, {0xFFFFFFFD, 111},
  };
  RegistrationMap map = protocol_map(rows);
  brevane_add_registration_map(&map);

  struct Case {
    uint32_t protocol;
    uint32_t wrapper;
  };
  const Case cases[] = {
      {1, 101},          // first
      {0xFFFFFFFD, 111}, // last
      {3, 103},
      {0x41, 105},
      {0x7FFFFFFF, 107},
      {0x80000001, 109}, // top bit set
      {0, kMiss},        // below the first
      {5, kMiss},        // between two rows
      {0x80000000, kMiss},
      {0xFFFFFFFF, kMiss}, // above the last
  };
  for (const Case &c : cases)
    EXPECT_EQ(brevane_find_protocol_wrapper_type(c.protocol), c.wrapper) << std::hex << c.protocol;
}

TEST(ProtocolWrapperLookup, TheLaterOfTwoRegisteredMapsIsInForce)
{
  const std::vector<ProtocolWrapperEntry> first_rows = {{1, 3}, {5, 7}};
  const std::vector<ProtocolWrapperEntry> second_rows = {{1, 9}};
  RegistrationMap first = protocol_map(first_rows), second = protocol_map(second_rows);
  brevane_add_registration_map(&first);
  brevane_add_registration_map(&second);
  EXPECT_EQ(options.registration_map, &second);
  EXPECT_EQ(brevane_find_protocol_wrapper_type(1), 9u);
  EXPECT_EQ(brevane_find_protocol_wrapper_type(5), kMiss);
}

TEST(ClassMapLayout, RowsAreReadAtATwelveByteStride)
{
  // Three rows laid out as the generated data lays them out, byte by byte.
  const uintptr_t handles[] = {0x1111111111111110, 0x2222222222222220, 0x3333333333333330};
  const TokenId types[] = {1, 3, 5};
  alignas(8) unsigned char bytes[3 * 12];
  for (int i = 0; i < 3; i++) {
    memcpy(bytes + 12 * i, &handles[i], 8);
    memcpy(bytes + 12 * i + 8, &types[i], 4);
  }
  const auto *rows = reinterpret_cast<const ClassMapEntry *>(bytes);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(reinterpret_cast<const unsigned char *>(&rows[i]), bytes + 12 * i);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(rows[i].handle), handles[i]) << i;
    EXPECT_EQ(rows[i].type, types[i]) << i;
  }
}

} // namespace
