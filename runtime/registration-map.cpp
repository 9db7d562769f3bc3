// Protocol-wrapper lookup over the registered map.
#include <stdlib.h>

#include "delegates.h"
#include "registration-map.h"

static int compare_protocol_type(const void *key, const void *entry)
{
  uint32_t a = *static_cast<const uint32_t *>(key);
  uint32_t b = static_cast<const ProtocolWrapperEntry *>(entry)->protocol_type;
  // Compared rather than subtracted: 0 - 0xFFFFFFFF wraps to 1 in uint32_t and would order 0 after
  // the larger id.
  return a < b ? -1 : (a == b ? 0 : 1);
}

BREVANE_API uint32_t brevane_find_protocol_wrapper_type(uint32_t protocol_type)
{
  const RegistrationMap *map = options.registration_map;
  if (map == nullptr || map->protocol_wrapper_map == nullptr)
    return 0xFFFFFFFF;
  // The binary search needs the rows in ascending unsigned order of protocol_type; an unsorted map
  // would miss entries that exist. A count of 0 finds nothing and gives 0xFFFFFFFF.
  auto *found = static_cast<const ProtocolWrapperEntry *>(bsearch(&protocol_type, map->protocol_wrapper_map,
                                                                  static_cast<size_t>(map->protocol_wrapper_count),
                                                                  sizeof(ProtocolWrapperEntry), compare_protocol_type));
  return found == nullptr ? 0xFFFFFFFF : found->wrapper_type;
}
