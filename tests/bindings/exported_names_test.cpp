// Every name of the wrapper table is exported from the launcher, so managed
// [DllImport ("__Internal")] declarations find it: read from the
// launcher's dynamic symbol table.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

// The defined global function symbols of an ELF64 file's .dynsym.
std::set<std::string> exported_functions(const char *path)
{
  std::set<std::string> names;
  int fd = open(path, O_RDONLY);
  // A file that cannot be opened or mapped gives an empty set, the same as one with no matching
  // symbol, so callers have to check for emptiness themselves.
  if (fd < 0)
    return names;
  struct stat st;
  fstat(fd, &st);
  void *map = mmap(nullptr, st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (map == MAP_FAILED)
    return names;
  auto base = static_cast<const char *>(map);
  auto header = reinterpret_cast<const Elf64_Ehdr *>(base);
  auto sections = reinterpret_cast<const Elf64_Shdr *>(base + header->e_shoff);
  for (int i = 0; i < header->e_shnum; i++) {
    if (sections[i].sh_type != SHT_DYNSYM)
      continue;
    auto symbols = reinterpret_cast<const Elf64_Sym *>(base + sections[i].sh_offset);
    // For a symbol table section, sh_link is the index of the string table section its names live
    // in; each st_name is a byte offset into that table.
    const char *strings = base + sections[sections[i].sh_link].sh_offset;
    // An Elf64_Sym takes 24 bytes, so a 240-byte section holds 10 symbols.
    size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t s = 0; s < count; s++) {
      // Undefined entries are functions the file imports from elsewhere, so they do not count as
      // exports; weak and data symbols are left out too.
      if (symbols[s].st_shndx != SHN_UNDEF && ELF64_ST_TYPE(symbols[s].st_info) == STT_FUNC &&
          ELF64_ST_BIND(symbols[s].st_info) == STB_GLOBAL)
        names.insert(strings + symbols[s].st_name);
    }
  }
  // The set holds its own copies of the names, so nothing points into the mapping any more.
  munmap(map, st.st_size);
  return names;
}

std::vector<std::string> table_names()
{
  std::vector<std::string> names;
  // A file that fails to open yields no lines and no error here; the caller's check on the number
  // of names catches it.
  std::ifstream in(BINDINGS_NAMES);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      names.push_back(line);
  return names;
}

} // namespace

TEST(TypedWrapperExports, EveryNameOfTheTableIsExportedFromTheLauncher)
{
  std::set<std::string> exported = exported_functions(LAUNCHER);
  // Stops here when nothing was read, as otherwise every name of the table would be listed as
  // missing.
  ASSERT_FALSE(exported.empty()) << LAUNCHER;
  std::vector<std::string> names = table_names();
  // As the table expands: 275 signatures, 702 names.
  EXPECT_EQ(names.size(), 702u);
  std::vector<std::string> missing;
  for (const std::string &name : names)
    if (exported.count(name) == 0)
      missing.push_back(name);
  // The message is evaluated only when the expectation fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first: " << missing.front();
}

TEST(TypedWrapperExports, TheVisionFunctionsAndTheDynamicWrappersAreExported)
{
  std::set<std::string> exported = exported_functions(LAUNCHER);
  for (const char *name :
       {"brevane_CGPoint__VNNormalizedFaceBoundingBoxPointForLandmarkPoint_Vector2_CGRect_nuint_nuint_string",
        "brevane_CGPoint__VNImagePointForFaceLandmarkPoint_Vector2_CGRect_nuint_nuint_string",
        "brevane_dyn_objc_msgSend", "brevane_dyn_objc_msgSendSuper", "brevane_dyn_objc_msgSend_stret",
        "brevane_dyn_objc_msgSendSuper_stret"})
    EXPECT_EQ(exported.count(name), 1u) << name;
}
