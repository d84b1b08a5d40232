// What kbx-check reads of a module file, read as the loader reads it: the
// ELF header, the program headers, and through PT_DYNAMIC the dynamic
// entries, dynamic symbols with their versions, the versions it needs and
// defines, and the symbols that its dynamic relocations name. Section
// headers serve only to find the static symbol table (.symtab), where a
// copy of the C++ runtime linked into the file shows. Read with elfutils'
// libelf (gelf), for files of any class and byte order; every walk is
// bounded by the data it walks.
//
// Shared by kbx-check and kbx-host, which checks a file before dlopen.
#ifndef KBX_MODULE_READING_MODULE_FILE_H_
#define KBX_MODULE_READING_MODULE_FILE_H_

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kbx_reading {

struct DynamicSymbol {
  std::string name;
  unsigned char type = 0;        // STT_*
  unsigned char binding = 0;     // STB_*
  unsigned char visibility = 0;  // STV_*
  bool defined = false;          // not SHN_UNDEF
  bool absolute = false;         // SHN_ABS (a version's own symbol)
  bool hidden_version = false;   // a version other than the default one
  std::uint64_t size = 0;        // st_size
  std::string version;           // of an undefined symbol: the version it needs
  std::string library;           // of an undefined symbol: the library of that version
};

struct NeededVersion {
  std::string library;  // the soname that the version is needed from
  std::string version;
  unsigned index = 0;  // vna_other: the index that .gnu.version gives its symbols
};

struct ModuleFile {
  bool is_elf = false;
  int elf_class = 0;                             // ELFCLASS32 / ELFCLASS64
  int data = 0;                                  // ELFDATA2LSB / ELFDATA2MSB
  int machine = 0;                               // EM_*
  int type = 0;                                  // ET_*
  bool position_independent_executable = false;  // DF_1_PIE
  bool has_dynamic = false;                      // PT_DYNAMIC present
  std::string interpreter;                       // PT_INTERP, as written
  std::string soname;
  std::vector<std::string> needed;
  std::vector<std::string> runpath;  // DT_RUNPATH, then DT_RPATH, as written
  bool text_relocations = false;
  bool has_stack_header = false;       // PT_GNU_STACK present
  bool executable_stack = false;       // PT_GNU_STACK with PF_X
  std::vector<DynamicSymbol> symbols;  // the dynamic symbols, index 0 included
  std::vector<NeededVersion> needed_versions;
  std::set<std::string> defined_versions;
  std::set<std::size_t> relocated;  // dynamic symbol indices that dynamic relocations name
  // Names of the C++ runtime's own (libsupc++, libstdc++, libgcc_eh) that
  // the file defines itself, from its dynamic or static symbol table.
  std::set<std::string> runtime_definitions;
};

// Reads the file at `path` into `file`, read into memory with pread (no
// mapping, so no signal when the file shrinks meanwhile). A file that is not ELF comes back
// with is_elf false. Returns false with a one-line message in `error` when
// the path is no regular file (a directory, FIFO, device or socket: refused
// without opening it for long, so that none blocks), the file cannot be
// opened or read, it changed while it was read ("it changed while it was
// read": its size, modification time or inode moved, or a read came up
// short), it is cut short (program or section headers, loadable segments or
// dynamic data beyond its end), or its dynamic data are broken (among them:
// PT_DYNAMIC's file offset other than where its address lies, a symbol
// version index that no version definition or need gives, a
// DT_INIT_ARRAY or DT_FINI_ARRAY entry that leads into no executable
// segment).
bool ReadModuleFile(const std::string& path, ModuleFile* file, std::string* error);

// For tests: called with the open file between the file's size being taken
// and its bytes being read, as if another process wrote it meanwhile. Not
// thread-safe; null (the default) for none.
using ReadPause = void (*)(int fd);
void SetReadPauseForTesting(ReadPause pause);

// The same for a file's bytes in memory (the fuzz target's way in).
bool ReadModuleImage(const unsigned char* bytes, std::size_t size, ModuleFile* file,
                     std::string* error);

// Whether `a` and `b` are files of the same machine, class and byte order.
bool SameMachine(const ModuleFile& a, const ModuleFile& b);

// The machine of `file` by name: "32-bit big-endian PowerPC", "64-bit
// PowerPC", "x86-64".
std::string MachineName(const ModuleFile& file);

// Reads the ELF header and program headers of this program, to tell files
// of the development machine and its loader. Returns false when it cannot.
bool ReadOwnHeader(ModuleFile* file);

}  // namespace kbx_reading

#endif  // KBX_MODULE_READING_MODULE_FILE_H_
