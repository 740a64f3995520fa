// A linked 32-bit ELF file as host tests read it: its sections, its named
// symbols (and which addresses start functions, and their sizes), and the
// words its loaded sections hold at given addresses.  Every read is checked against the
// file's size, so a truncated or foreign file fails the load instead of
// reading past the buffer.
#ifndef TOVIR_TESTS_HOST_ELF_FILE_H
#define TOVIR_TESTS_HOST_ELF_FILE_H

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_elf {

struct elf_file {
  std::vector<uint8_t> bytes;
  std::vector<Elf32_Shdr> sections;
  std::map<std::string, uint32_t> symbols;
  std::map<uint32_t, std::string> functions;
  std::map<std::string, uint32_t> sizes;  // of the functions, by name

  // Reads PATH; false when it cannot be read or is no well-formed ELF32 file.
  bool load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    Elf32_Ehdr header;
    if (!copy(0, &header, sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS32)
      return false;
    for (unsigned i = 0; i < header.e_shnum; ++i) {
      Elf32_Shdr section;
      if (!copy(header.e_shoff + size_t{i} * header.e_shentsize, &section, sizeof section)) return false;
      sections.push_back(section);
    }
    for (const Elf32_Shdr &table : sections) {
      if (table.sh_type != SHT_SYMTAB) continue;
      if (table.sh_link >= sections.size()) return false;
      const Elf32_Shdr &strings = sections[table.sh_link];
      for (size_t at = 0; at + sizeof(Elf32_Sym) <= table.sh_size; at += sizeof(Elf32_Sym)) {
        Elf32_Sym symbol;
        if (!copy(table.sh_offset + at, &symbol, sizeof symbol)) return false;
        const std::optional<std::string> name = string_at(strings, symbol.st_name);
        if (!name) return false;
        if (name->empty()) continue;
        symbols[*name] = symbol.st_value;
        if (ELF32_ST_TYPE(symbol.st_info) == STT_FUNC) {
          functions[symbol.st_value] = *name;
          sizes[*name] = symbol.st_size;
        }
      }
    }
    return true;
  }

  // The value of symbol NAME, or nothing.
  std::optional<uint32_t> symbol(const std::string &name) const {
    const auto found = symbols.find(name);
    if (found == symbols.end()) return std::nullopt;
    return found->second;
  }

  // The little-endian word at ADDRESS in a section with contents, or nothing.
  std::optional<uint32_t> word_at(uint32_t address) const {
    for (const Elf32_Shdr &s : sections) {
      if (s.sh_type != SHT_PROGBITS || address < s.sh_addr || address - s.sh_addr + 4 > s.sh_size) continue;
      uint32_t word;
      if (!copy(s.sh_offset + (address - s.sh_addr), &word, sizeof word)) return std::nullopt;
      return word;
    }
    return std::nullopt;
  }

 private:
  bool copy(size_t offset, void *out, size_t size) const {
    if (offset > bytes.size() || size > bytes.size() - offset) return false;
    std::memcpy(out, bytes.data() + offset, size);
    return true;
  }

  std::optional<std::string> string_at(const Elf32_Shdr &strings, uint32_t offset) const {
    if (offset >= strings.sh_size) return std::nullopt;
    const size_t start = size_t{strings.sh_offset} + offset;
    const size_t end = size_t{strings.sh_offset} + strings.sh_size;
    if (end > bytes.size()) return std::nullopt;
    const void *nul = std::memchr(bytes.data() + start, 0, end - start);
    if (nul == nullptr) return std::nullopt;
    return std::string(reinterpret_cast<const char *>(bytes.data() + start));
  }
};

}  // namespace test_elf

#endif
