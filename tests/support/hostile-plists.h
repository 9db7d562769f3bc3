// Property lists that harm a recursive parser: nested 100,000 deep in each
// of the three formats, or a binary list whose references form a cycle.
#ifndef BREVANE_HOSTILE_PLISTS_H
#define BREVANE_HOSTILE_PLISTS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace hostileplist {

inline std::string nested_xml(size_t depth)
{
  std::string open, close;
  for (size_t i = 0; i < depth; i++)
    open += i % 2 == 0 ? "<dict><key>k</key>" : "<array>";
  for (size_t i = depth; i-- > 0;)
    close += i % 2 == 0 ? "</dict>" : "</array>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + open + "<string>x</string>" + close +
         "</plist>\n";
}

inline std::string nested_text(size_t depth)
{
  std::string open, close;
  for (size_t i = 0; i < depth; i++)
    open += i % 2 == 0 ? "{k = " : "(";
  for (size_t i = depth; i-- > 0;)
    close += i % 2 == 0 ? ";}" : ")";
  return open + "\"x)}\" /* ( { */" + close;
}

// A binary list of `depth` one-element arrays, each holding the next; with
// `cycle` the last holds the first instead of a string.
inline std::string nested_binary(size_t depth, bool cycle = false)
{
  auto be = [](uint64_t value, size_t length) {
    std::string out(length, '\0');
    for (size_t i = 0; i < length; i++)
      out[length - 1 - i] = static_cast<char>(value >> (8 * i));
    return out;
  };
  std::string bytes = "bplist00";
  std::vector<uint64_t> offsets;
  for (size_t k = 0; k < depth; k++) {
    offsets.push_back(bytes.size());
    bytes += '\xa1' + be(k + 1 < depth || !cycle ? k + 1 : 0, 4);
  }
  if (!cycle) {
    offsets.push_back(bytes.size());
    bytes += "\x51x";
  }
  uint64_t table = bytes.size();
  for (uint64_t offset : offsets)
    bytes += be(offset, 4);
  bytes += std::string(6, '\0') + '\x04' + '\x04' + be(offsets.size(), 8) + be(0, 8) + be(table, 8);
  return bytes;
}

} // namespace hostileplist

#endif
