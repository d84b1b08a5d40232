// What kbx-check reads of a module file: its ELF header, dynamic section,
// dynamic symbols with their versions, the versions it needs, and the
// symbols that its dynamic relocations name. Read with elfutils' libelf
// (gelf), for files of any class and byte order.
#ifndef KBX_TOOLS_KBX_CHECK_MODULE_FILE_H_
#define KBX_TOOLS_KBX_CHECK_MODULE_FILE_H_

#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace kbx_check {

struct DynamicSymbol {
  std::string name;
  unsigned char type = 0;        // STT_*
  unsigned char binding = 0;     // STB_*
  unsigned char visibility = 0;  // STV_*
  bool defined = false;          // not SHN_UNDEF
  bool absolute = false;         // SHN_ABS (a version's own symbol)
  bool hidden_version = false;   // a version other than the default one
};

struct NeededVersion {
  std::string library;  // the soname that the version is needed from
  std::string version;
};

struct ModuleFile {
  bool is_elf = false;
  int elf_class = 0;                             // ELFCLASS32 / ELFCLASS64
  int data = 0;                                  // ELFDATA2LSB / ELFDATA2MSB
  int machine = 0;                               // EM_*
  int type = 0;                                  // ET_*
  bool position_independent_executable = false;  // DF_1_PIE
  std::string soname;
  std::vector<std::string> needed;
  std::vector<std::string> runpath;  // DT_RUNPATH, then DT_RPATH, as written
  bool text_relocations = false;
  bool has_stack_header = false;       // PT_GNU_STACK present
  bool executable_stack = false;       // PT_GNU_STACK with PF_X
  std::vector<DynamicSymbol> symbols;  // .dynsym, index 0 included
  std::vector<NeededVersion> needed_versions;
  std::set<std::string> defined_versions;
  std::set<std::size_t> relocated;  // .dynsym indices that dynamic relocations name
};

// Reads `path` into `file`. A file that is not ELF comes back with
// is_elf false. Returns false with a message in `error` when the file cannot
// be opened or read, or its ELF structures are broken.
bool ReadModuleFile(const std::string& path, ModuleFile* file, std::string* error);

// Reads the ELF header of this program, to tell files of the development
// machine. Returns false when it cannot.
bool ReadOwnHeader(ModuleFile* file);

}  // namespace kbx_check

#endif  // KBX_TOOLS_KBX_CHECK_MODULE_FILE_H_
