#include "module_reading/module_file.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "module_reading/own_prefix.h"

namespace kbx_reading {

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

ReadPause g_read_pause = nullptr;

struct ElfEnd {
  void operator()(Elf* elf) const { elf_end(elf); }
};

std::string ElfError() {
  const char* message = elf_errmsg(-1);
  return message != nullptr ? message : "unknown libelf error";
}

// Whether `length` bytes from `offset` lie within `size` bytes, without
// overflow.
bool Fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Names that only a copy of the C++ runtime defines: the exception support
// of libsupc++ and the unwinder of libgcc_eh. A module built against the
// shared runtimes needs them and defines none.
bool IsRuntimeDefinition(const std::string& name) {
  static const char* const kNames[] = {
      "__cxa_throw",          "__cxa_begin_catch", "__cxa_allocate_exception",
      "__gxx_personality_v0", "_ZSt9terminatev",   "_Unwind_RaiseException",
      "_Unwind_Resume",       "_Unwind_Find_FDE",  "__cxa_rethrow"};
  for (const char* known : kNames) {
    if (name == known) return true;
  }
  return false;
}

// One reading of an image: the bytes, their byte order, the loadable
// segments, and the dynamic data found through them.
class Reader {
 public:
  Reader(const unsigned char* bytes, std::size_t size, ModuleFile* file, std::string* error)
      : bytes_(bytes), size_(size), file_(file), error_(error) {}

  bool Read();

 private:
  struct Segment {
    std::uint64_t vaddr;
    std::uint64_t offset;
    std::uint64_t filesz;
    std::uint64_t memsz;
    std::uint32_t flags;
  };

  bool Fail(const std::string& message) {
    *error_ = message;
    return false;
  }
  bool Truncated(const std::string& what, std::uint64_t end) {
    return Fail("truncated: " + what + " ends at byte " + std::to_string(end) +
                ", past the end of the file (" + std::to_string(size_) + " bytes)");
  }

  std::uint64_t Unsigned(std::uint64_t offset, unsigned width) const {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
      const unsigned char byte = bytes_[offset + (big_ ? i : width - 1 - i)];
      value = (value << 8) | byte;
    }
    return value;
  }
  std::uint16_t Half(std::uint64_t offset) const {
    return static_cast<std::uint16_t>(Unsigned(offset, 2));
  }
  std::uint32_t Word(std::uint64_t offset) const {
    return static_cast<std::uint32_t>(Unsigned(offset, 4));
  }

  bool CheckHeaders();
  bool CheckEntryFunctions();
  bool ReadSegments();
  bool ReadDynamicEntries(const GElf_Phdr& dynamic);
  // Finds the file offset of `length` bytes at address `vaddr`, and how
  // many bytes of the same segment follow from there (`available`).
  bool Map(std::uint64_t vaddr, std::uint64_t length, const char* what, std::uint64_t* offset,
           std::uint64_t* available = nullptr);
  bool String(std::uint64_t index, std::string* out);
  bool SymbolCount(std::size_t* count);
  bool ReadSymbols();
  bool ReadVersionIndices();
  bool ReadNeededVersions();
  bool ReadDefinedVersions();
  bool ReadRelocations(std::uint64_t vaddr, std::uint64_t size, bool rela);
  bool ReadFunctionArray(std::uint64_t vaddr, std::uint64_t size, const char* name);
  // Whether `vaddr` lies in an executable loadable segment.
  bool IsCode(std::uint64_t vaddr) const;
  // Whether the `length` bytes at `vaddr` lie in the memory of one loadable
  // segment with all of `flags`.
  bool Inside(std::uint64_t vaddr, std::uint64_t length, std::uint32_t flags) const;
  // Whether a relocation of `type` writes one whole word (so is aligned to
  // one) on this machine; false for the types not known here.
  bool WordRelocation(std::uint32_t type) const;
  void ReadStaticSymbols();
  Elf_Data* Chunk(std::uint64_t offset, std::uint64_t size, Elf_Type type);

  const unsigned char* bytes_;
  std::size_t size_;
  ModuleFile* file_;
  std::string* error_;
  bool big_ = false;
  std::unique_ptr<Elf, ElfEnd> elf_;
  std::vector<Segment> loads_;
  // The dynamic entries that lead to the rest.
  std::uint64_t strtab_ = 0, strsz_ = 0, symtab_ = 0, syment_ = 0, hash_ = 0, gnu_hash_ = 0;
  std::uint64_t versym_ = 0, verneed_ = 0, verneednum_ = 0, verdef_ = 0, verdefnum_ = 0;
  std::uint64_t rela_ = 0, relasz_ = 0, rel_ = 0, relsz_ = 0, jmprel_ = 0, pltrelsz_ = 0;
  std::uint64_t pltrel_ = 0;
  std::uint64_t init_array_ = 0, init_arraysz_ = 0, fini_array_ = 0, fini_arraysz_ = 0;
  // Which of an array's address (1) and size (2) the entries give: the
  // loader takes the size's entry for granted where the address is given.
  unsigned has_init_array_ = 0, has_fini_array_ = 0;
  std::uint64_t init_ = 0, fini_ = 0;  // DT_INIT, DT_FINI: functions the loader calls
  bool has_init_ = false, has_fini_ = false;
  // Packed relative relocations (DT_RELR), which keep their addends in the
  // words they relocate.
  bool has_relr_ = false;
  // Where relocations without a symbol put their addend (r_offset ->
  // r_addend): the values of an array of function addresses of a RELA file.
  std::map<std::uint64_t, std::uint64_t> addends_;
  std::set<std::uint64_t> symbol_slots_;  // r_offset of relocations that name a symbol
  std::set<unsigned> version_indices_;    // vd_ndx of the version definitions
  std::uint64_t strings_offset_ = 0;      // of DT_STRTAB in the file
  std::vector<std::uint64_t> needed_, runpath_, rpath_;
  std::uint64_t soname_ = 0;
  bool has_soname_ = false;
};

Elf_Data* Reader::Chunk(std::uint64_t offset, std::uint64_t size, Elf_Type type) {
  if (size == 0) return nullptr;
  return elf_getdata_rawchunk(elf_.get(), static_cast<int64_t>(offset),
                              static_cast<std::size_t>(size), type);
}

// The ELF header's tables must lie within the file before libelf is given
// it: a file cut short is named so, not a puzzle of broken structures.
bool Reader::CheckHeaders() {
  const bool wide = file_->elf_class == ELFCLASS64;
  const std::size_t header = wide ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (size_ < header) return Truncated("its ELF header", header);
  const std::uint64_t phoff = wide ? Unsigned(32, 8) : Word(28);
  const std::uint64_t shoff = wide ? Unsigned(40, 8) : Word(32);
  const std::uint64_t phentsize = Half(wide ? 54 : 42);
  const std::uint64_t phnum = Half(wide ? 56 : 44);
  const std::uint64_t shentsize = Half(wide ? 58 : 46);
  std::uint64_t shnum = Half(wide ? 60 : 48);
  if (phnum != PN_XNUM && phoff != 0 && !Fits(phoff, phnum * phentsize, size_)) {
    return Truncated("its program header table", phoff + phnum * phentsize);
  }
  if (shoff != 0) {
    // A count of 0 or PN_XNUM lies in the first section header.
    if (shnum == 0) shnum = 1;
    if (!Fits(shoff, shnum * shentsize, size_)) {
      return Truncated("its section header table", shoff + shnum * shentsize);
    }
  }
  return true;
}

bool Reader::Read() {
  if (size_ < EI_NIDENT || std::memcmp(bytes_, ELFMAG, SELFMAG) != 0) return true;
  file_->is_elf = true;
  file_->elf_class = bytes_[EI_CLASS];
  file_->data = bytes_[EI_DATA];
  if ((file_->elf_class != ELFCLASS32 && file_->elf_class != ELFCLASS64) ||
      (file_->data != ELFDATA2LSB && file_->data != ELFDATA2MSB)) {
    return Fail("broken ELF header: unknown class or byte order");
  }
  big_ = file_->data == ELFDATA2MSB;
  if (!CheckHeaders()) return false;
  if (elf_version(EV_CURRENT) == EV_NONE) return Fail("libelf is out of date: " + ElfError());
  // libelf only reads the image: its copy-on-write is never needed.
  elf_.reset(elf_memory(const_cast<char*>(reinterpret_cast<const char*>(bytes_)), size_));
  GElf_Ehdr header;
  if (elf_ == nullptr || gelf_getehdr(elf_.get(), &header) == nullptr) {
    return Fail("broken ELF header: " + ElfError());
  }
  file_->machine = header.e_machine;
  file_->type = header.e_type;
  if (!ReadSegments() || !CheckEntryFunctions()) return false;
  ReadStaticSymbols();
  return true;
}

// DT_INIT and DT_FINI lead to a function: where the section headers name
// the .init and .fini sections, one that leads into either leads to its
// start (a file may name a function of its own, -Wl,-init, elsewhere; a
// stripped file may have no section headers at all).
bool Reader::CheckEntryFunctions() {
  std::size_t names = 0;
  if ((!has_init_ && !has_fini_) || elf_getshdrstrndx(elf_.get(), &names) != 0) return true;
  for (Elf_Scn* scn = elf_nextscn(elf_.get(), nullptr); scn != nullptr;
       scn = elf_nextscn(elf_.get(), scn)) {
    GElf_Shdr section;
    if (gelf_getshdr(scn, &section) == nullptr) return true;
    const char* name = elf_strptr(elf_.get(), names, section.sh_name);
    if (name == nullptr || (std::strcmp(name, ".init") != 0 && std::strcmp(name, ".fini") != 0)) {
      continue;
    }
    const auto within = [&section](std::uint64_t vaddr) {
      return vaddr > section.sh_addr && vaddr - section.sh_addr < section.sh_size;
    };
    if ((has_init_ && within(init_)) || (has_fini_ && within(fini_))) {
      return Fail(std::string("broken dynamic data: its ") +
                  (has_init_ && within(init_) ? "DT_INIT" : "DT_FINI") + " leads into its " + name +
                  " section, not to its start");
    }
  }
  return true;
}

bool Reader::ReadSegments() {
  std::size_t count = 0;
  if (elf_getphdrnum(elf_.get(), &count) != 0) {
    return Fail("broken program headers: " + ElfError());
  }
  std::vector<GElf_Phdr> dynamic;
  std::vector<GElf_Phdr> relro;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Phdr segment;
    if (gelf_getphdr(elf_.get(), static_cast<int>(i), &segment) == nullptr) {
      return Fail("broken program header " + std::to_string(i) + ": " + ElfError());
    }
    // Every segment lies within the file: one that does not is of a file
    // cut short (the loader would map or read past its end).
    if (!Fits(segment.p_offset, segment.p_filesz, size_)) {
      return Truncated("its segment " + std::to_string(i), segment.p_offset + segment.p_filesz);
    }
    switch (segment.p_type) {
      case PT_LOAD:
        if (segment.p_memsz < segment.p_filesz) {
          return Fail("broken program headers: its segment " + std::to_string(i) +
                      " has less memory than bytes in the file (" +
                      std::to_string(segment.p_memsz) + " of " + std::to_string(segment.p_filesz) +
                      ")");
        }
        // In ascending order of address, as the loader maps them, and none
        // over another.
        if (!loads_.empty() && (segment.p_vaddr < loads_.back().vaddr ||
                                segment.p_vaddr - loads_.back().vaddr < loads_.back().memsz)) {
          return Fail("broken program headers: its segment " + std::to_string(i) +
                      " lies below or over the one before it");
        }
        // Code is all in the file: a read-only executable segment whose
        // memory is larger than its bytes would run zeros.
        if ((segment.p_flags & PF_X) != 0 && (segment.p_flags & PF_W) == 0 &&
            segment.p_memsz != segment.p_filesz) {
          return Fail("broken program headers: its executable segment " + std::to_string(i) +
                      " is not all in the file (" + std::to_string(segment.p_filesz) + " of " +
                      std::to_string(segment.p_memsz) + " bytes)");
        }
        loads_.push_back({segment.p_vaddr, segment.p_offset, segment.p_filesz, segment.p_memsz,
                          segment.p_flags});
        break;
      case PT_DYNAMIC:
        dynamic.push_back(segment);
        break;
      case PT_INTERP: {
        const char* text = reinterpret_cast<const char*>(bytes_ + segment.p_offset);
        file_->interpreter.assign(text, strnlen(text, static_cast<std::size_t>(segment.p_filesz)));
        break;
      }
      case PT_GNU_RELRO:
        relro.push_back(segment);
        break;
      case PT_GNU_STACK:
        file_->has_stack_header = true;
        file_->executable_stack = (segment.p_flags & PF_X) != 0;
        break;
      default:
        break;
    }
  }
  // The loader makes this range read-only once relocated: beyond its
  // writable segment it would take the protection of whatever lies there.
  for (const GElf_Phdr& range : relro) {
    if (!Inside(range.p_vaddr, range.p_memsz, PF_W)) {
      return Fail("broken program headers: its PT_GNU_RELRO lies outside its writable segment");
    }
  }
  if (dynamic.empty()) return true;
  if (dynamic.size() > 1) return Fail("broken program headers: more than one PT_DYNAMIC");
  file_->has_dynamic = true;
  return ReadDynamicEntries(dynamic.front());
}

bool Reader::Map(std::uint64_t vaddr, std::uint64_t length, const char* what, std::uint64_t* offset,
                 std::uint64_t* available) {
  for (const Segment& load : loads_) {
    if (vaddr < load.vaddr || vaddr - load.vaddr >= load.filesz) continue;
    const std::uint64_t into = vaddr - load.vaddr;
    if (length > load.filesz - into) break;
    *offset = load.offset + into;
    if (available != nullptr) *available = load.filesz - into;
    return true;
  }
  return Fail(std::string("broken dynamic data: its ") + what +
              " lies outside the file's loadable segments");
}

bool Reader::String(std::uint64_t index, std::string* out) {
  if (index >= strsz_) return Fail("broken dynamic data: a name lies beyond its string table");
  const char* start = reinterpret_cast<const char*>(bytes_ + strings_offset_ + index);
  const std::size_t room = static_cast<std::size_t>(strsz_ - index);
  const std::size_t length = strnlen(start, room);
  if (length == room) return Fail("broken dynamic data: a name runs past its string table");
  out->assign(start, length);
  return true;
}

bool Reader::ReadDynamicEntries(const GElf_Phdr& dynamic) {
  const std::size_t entry = gelf_fsize(elf_.get(), ELF_T_DYN, 1, EV_CURRENT);
  // The loader reads them at their address, through the loadable segments:
  // a PT_DYNAMIC whose file offset leads elsewhere shows other entries to a
  // reader of the file than those the loader takes.
  std::uint64_t at = 0;
  if (dynamic.p_filesz > 0 && !Map(dynamic.p_vaddr, dynamic.p_filesz, "dynamic entries", &at)) {
    return false;
  }
  if (dynamic.p_filesz > 0 && at != dynamic.p_offset) {
    return Fail("broken dynamic data: PT_DYNAMIC's file offset (" +
                std::to_string(dynamic.p_offset) + ") is not where its address lies (" +
                std::to_string(at) + ")");
  }
  Elf_Data* data = Chunk(at, dynamic.p_filesz - dynamic.p_filesz % entry, ELF_T_DYN);
  const std::size_t count = data == nullptr ? 0 : dynamic.p_filesz / entry;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Dyn dyn;
    if (gelf_getdyn(data, static_cast<int>(i), &dyn) == nullptr) break;
    const std::uint64_t value = dyn.d_un.d_val;
    if (dyn.d_tag == DT_NULL) break;
    switch (dyn.d_tag) {
      case DT_NEEDED:
        needed_.push_back(value);
        break;
      case DT_SONAME:
        soname_ = value;
        has_soname_ = true;
        break;
      case DT_RUNPATH:
        runpath_.push_back(value);
        break;
      case DT_RPATH:
        rpath_.push_back(value);
        break;
      case DT_TEXTREL:
        file_->text_relocations = true;
        break;
      case DT_FLAGS:
        if ((value & DF_TEXTREL) != 0) file_->text_relocations = true;
        break;
      case DT_FLAGS_1:
        if ((value & DF_1_PIE) != 0) file_->position_independent_executable = true;
        break;
      case DT_STRTAB:
        strtab_ = value;
        break;
      case DT_STRSZ:
        strsz_ = value;
        break;
      case DT_SYMTAB:
        symtab_ = value;
        break;
      case DT_SYMENT:
        syment_ = value;
        break;
      case DT_HASH:
        hash_ = value;
        break;
      case DT_GNU_HASH:
        gnu_hash_ = value;
        break;
      case DT_VERSYM:
        versym_ = value;
        break;
      case DT_VERNEED:
        verneed_ = value;
        break;
      case DT_VERNEEDNUM:
        verneednum_ = value;
        break;
      case DT_VERDEF:
        verdef_ = value;
        break;
      case DT_VERDEFNUM:
        verdefnum_ = value;
        break;
      case DT_RELA:
        rela_ = value;
        break;
      case DT_RELASZ:
        relasz_ = value;
        break;
      case DT_REL:
        rel_ = value;
        break;
      case DT_RELSZ:
        relsz_ = value;
        break;
      case DT_JMPREL:
        jmprel_ = value;
        break;
      case DT_PLTRELSZ:
        pltrelsz_ = value;
        break;
      case DT_PLTREL:
        pltrel_ = value;
        break;
      case DT_RELR:
        has_relr_ = true;
        break;
      case DT_INIT:
        init_ = value;
        has_init_ = true;
        break;
      case DT_FINI:
        fini_ = value;
        has_fini_ = true;
        break;
      case DT_INIT_ARRAY:
        init_array_ = value;
        has_init_array_ |= 1;
        break;
      case DT_INIT_ARRAYSZ:
        init_arraysz_ = value;
        has_init_array_ |= 2;
        break;
      case DT_FINI_ARRAY:
        fini_array_ = value;
        has_fini_array_ |= 1;
        break;
      case DT_FINI_ARRAYSZ:
        fini_arraysz_ = value;
        has_fini_array_ |= 2;
        break;
      default:
        break;
    }
  }
  if (strtab_ == 0 || strsz_ == 0) {
    if (!needed_.empty() || !runpath_.empty() || !rpath_.empty() || has_soname_ || symtab_ != 0) {
      return Fail("broken dynamic data: names without a string table (DT_STRTAB, DT_STRSZ)");
    }
    return true;
  }
  if (!Map(strtab_, strsz_, "string table", &strings_offset_)) return false;
  std::string text;
  for (std::uint64_t index : needed_) {
    if (!String(index, &text)) return false;
    file_->needed.push_back(text);
  }
  if (has_soname_ && !String(soname_, &file_->soname)) return false;
  for (std::uint64_t index : runpath_) {
    if (!String(index, &text)) return false;
    file_->runpath.push_back("RUNPATH " + text);
  }
  for (std::uint64_t index : rpath_) {
    if (!String(index, &text)) return false;
    file_->runpath.push_back("RPATH " + text);
  }
  // The dynamic symbols first: versions and relocations refer to them.
  if (!ReadSymbols() || !ReadNeededVersions() || !ReadDefinedVersions() || !ReadVersionIndices()) {
    return false;
  }
  if (rela_ != 0 && !ReadRelocations(rela_, relasz_, true)) return false;
  if (rel_ != 0 && !ReadRelocations(rel_, relsz_, false)) return false;
  // The linker gives DT_JMPREL only with the PLT's relocations; without
  // their size the loader relocates none of them, and a load with every
  // name bound at once (RTLD_NOW) leaves the PLT's slots at their link-time
  // values, so the first call through one of them jumps into nothing.
  if (jmprel_ != 0 && pltrelsz_ == 0) {
    return Fail("broken dynamic data: its DT_JMPREL comes without its size (DT_PLTRELSZ 0)");
  }
  if (jmprel_ != 0 && !ReadRelocations(jmprel_, pltrelsz_, pltrel_ == DT_RELA)) return false;
  if ((has_init_array_ != 0 && has_init_array_ != 3) ||
      (has_fini_array_ != 0 && has_fini_array_ != 3)) {
    return Fail(std::string("broken dynamic data: its ") +
                (has_init_array_ == 1 || has_init_array_ == 2 ? "DT_INIT_ARRAY" : "DT_FINI_ARRAY") +
                " comes without its address or size");
  }
  if ((has_init_ && !IsCode(init_)) || (has_fini_ && !IsCode(fini_))) {
    return Fail(std::string("broken dynamic data: its ") +
                (has_init_ && !IsCode(init_) ? "DT_INIT" : "DT_FINI") +
                " leads into no executable segment");
  }
  return ReadFunctionArray(init_array_, init_arraysz_, "DT_INIT_ARRAY") &&
         ReadFunctionArray(fini_array_, fini_arraysz_, "DT_FINI_ARRAY");
}

bool Reader::Inside(std::uint64_t vaddr, std::uint64_t length, std::uint32_t flags) const {
  return std::any_of(loads_.begin(), loads_.end(), [=](const Segment& load) {
    return (load.flags & flags) == flags && vaddr >= load.vaddr &&
           vaddr - load.vaddr <= load.memsz && length <= load.memsz - (vaddr - load.vaddr);
  });
}

bool Reader::IsCode(std::uint64_t vaddr) const {
  return std::any_of(loads_.begin(), loads_.end(), [vaddr](const Segment& load) {
    return (load.flags & PF_X) != 0 && vaddr >= load.vaddr && vaddr - load.vaddr < load.memsz;
  });
}

bool Reader::WordRelocation(std::uint32_t type) const {
  switch (file_->machine) {
    case EM_X86_64:
      return type == R_X86_64_64 || type == R_X86_64_GLOB_DAT || type == R_X86_64_JUMP_SLOT ||
             type == R_X86_64_RELATIVE;
    case EM_PPC:
      return type == R_PPC_ADDR32 || type == R_PPC_GLOB_DAT || type == R_PPC_JMP_SLOT ||
             type == R_PPC_RELATIVE;
    default:
      return false;
  }
}

// An array of function addresses that the loader calls at load
// (DT_INIT_ARRAY) or unload (DT_FINI_ARRAY): it lies within a loadable
// segment, and each entry, as the relocations leave it, leads into an
// executable one.
bool Reader::ReadFunctionArray(std::uint64_t vaddr, std::uint64_t size, const char* name) {
  if (vaddr == 0 && size == 0) return true;
  const unsigned word = file_->elf_class == ELFCLASS64 ? 8 : 4;
  const std::string what = std::string("broken dynamic data: its ") + name;
  if (size % word != 0) return Fail(what + " size is no whole number of entries");
  std::uint64_t offset = 0;
  if (!Map(vaddr, size, name, &offset)) return false;
  for (std::uint64_t at = 0; at < size; at += word) {
    // A slot that a relocation names a symbol for is the symbol's address.
    if (symbol_slots_.count(vaddr + at) != 0) continue;
    const auto addend = addends_.find(vaddr + at);
    // A shared object is loaded at an address of the loader's choice: in a
    // file whose relocations carry their addends (RELA, and no DT_RELR,
    // whose relocations keep them in place), an entry that no relocation
    // sets holds no function's address once loaded.
    if (addend == addends_.end() && rela_ != 0 && !has_relr_) {
      return Fail(what + " entry " + std::to_string(at / word) +
                  " has no relocation, so it leads to no function once loaded");
    }
    const std::uint64_t value =
        addend != addends_.end() ? addend->second : Unsigned(offset + at, word);
    if (!IsCode(value)) {
      return Fail(what + " entry " + std::to_string(at / word) +
                  " leads into no executable segment");
    }
  }
  return true;
}

// The number of dynamic symbols, as the loader knows it: from the hash
// table, DT_HASH's chain count or the end of DT_GNU_HASH's last chain.
bool Reader::SymbolCount(std::size_t* count) {
  std::uint64_t offset = 0;
  std::uint64_t available = 0;
  if (hash_ != 0) {
    if (!Map(hash_, 8, "hash table", &offset)) return false;
    *count = Word(offset + 4);
    return true;
  }
  if (gnu_hash_ == 0) {
    *count = 0;
    return true;
  }
  if (!Map(gnu_hash_, 16, "GNU hash table", &offset, &available)) return false;
  const std::uint64_t buckets = Word(offset);
  const std::uint64_t first = Word(offset + 4);
  const std::uint64_t bloom = Word(offset + 8);
  const std::uint64_t word = file_->elf_class == ELFCLASS64 ? 8 : 4;
  const std::uint64_t bucket_start = 16 + bloom * word;
  if (bloom > available || !Fits(bucket_start, buckets * 4, available)) {
    return Fail("broken dynamic data: its GNU hash table lies outside its segment");
  }
  std::uint64_t last = 0;
  for (std::uint64_t i = 0; i < buckets; ++i) {
    const std::uint64_t symbol = Word(offset + bucket_start + i * 4);
    if (symbol > last) last = symbol;
  }
  if (last == 0) {
    *count = static_cast<std::size_t>(first);
    return true;
  }
  if (last < first) return Fail("broken dynamic data: a GNU hash bucket lies before its symbols");
  // Each chain ends with an entry whose lowest bit is set; the last one
  // ends the symbols.
  const std::uint64_t chains = bucket_start + buckets * 4;
  for (std::uint64_t index = last;; ++index) {
    const std::uint64_t at = chains + (index - first) * 4;
    if (!Fits(at, 4, available)) {
      return Fail("broken dynamic data: a GNU hash chain runs past its segment");
    }
    if ((Word(offset + at) & 1) != 0) {
      *count = static_cast<std::size_t>(index + 1);
      return true;
    }
  }
}

bool Reader::ReadSymbols() {
  if (symtab_ == 0) return true;
  const std::size_t entry = gelf_fsize(elf_.get(), ELF_T_SYM, 1, EV_CURRENT);
  if (syment_ != 0 && syment_ != entry) return Fail("broken dynamic data: unknown DT_SYMENT");
  std::size_t count = 0;
  if (!SymbolCount(&count)) return false;
  if (count == 0) return true;
  std::uint64_t offset = 0;
  if (count > size_ / entry || !Map(symtab_, count * entry, "symbol table", &offset)) {
    return Fail("broken dynamic data: its symbol table lies outside the file's loadable segments");
  }
  Elf_Data* data = Chunk(offset, count * entry, ELF_T_SYM);
  if (data == nullptr) return Fail("broken dynamic data: " + ElfError());
  file_->symbols.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Sym symbol;
    if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) {
      return Fail("broken dynamic data: " + ElfError());
    }
    DynamicSymbol& out = file_->symbols[i];
    if (symbol.st_name != 0 && !String(symbol.st_name, &out.name)) return false;
    out.type = static_cast<unsigned char>(GELF_ST_TYPE(symbol.st_info));
    out.binding = static_cast<unsigned char>(GELF_ST_BIND(symbol.st_info));
    out.visibility = static_cast<unsigned char>(GELF_ST_VISIBILITY(symbol.st_other));
    out.defined = symbol.st_shndx != SHN_UNDEF;
    out.absolute = symbol.st_shndx == SHN_ABS;
    out.size = symbol.st_size;
    if (out.defined && IsRuntimeDefinition(out.name)) file_->runtime_definitions.insert(out.name);
  }
  return true;
}

bool Reader::ReadVersionIndices() {
  if (versym_ == 0 || file_->symbols.empty()) return true;
  const std::uint64_t size = file_->symbols.size() * 2;
  std::uint64_t offset = 0;
  if (!Map(versym_, size, "symbol version table", &offset)) return false;
  for (std::size_t i = 0; i < file_->symbols.size(); ++i) {
    const std::uint16_t index = Half(offset + i * 2);
    DynamicSymbol& symbol = file_->symbols[i];
    symbol.hidden_version = (index & 0x8000) != 0;
    // 0 and 1: local and global, no version. Any other index is one that
    // a version definition or need gives, or the loader reads past them.
    const unsigned version = index & 0x7fffu;
    const bool needed =
        std::any_of(file_->needed_versions.begin(), file_->needed_versions.end(),
                    [version](const NeededVersion& need) { return need.index == version; });
    if (version > 1 && !needed && version_indices_.count(version) == 0) {
      return Fail("broken dynamic data: symbol " + std::to_string(i) + " (" + symbol.name +
                  ") has version index " + std::to_string(version) +
                  ", which no version definition or need gives");
    }
    if (symbol.defined) continue;
    for (const NeededVersion& need : file_->needed_versions) {
      if (need.index == (index & 0x7fffu)) {
        symbol.version = need.version;
        symbol.library = need.library;
        break;
      }
    }
  }
  return true;
}

// Walks Elf_Verneed entries (16 bytes) and their Elf_Vernaux entries (16
// bytes) as the loader does, along vn_next to the entry whose vn_next is 0
// (the count of DT_VERNEEDNUM aside). Each step must pass its own entry and
// stay within the segment: a chain that points back, wraps around, or
// points into itself is refused rather than walked for ever.
bool Reader::ReadNeededVersions() {
  if (verneed_ == 0 || verneednum_ == 0) return true;
  constexpr std::uint64_t kEntry = 16;
  std::uint64_t base = 0;
  std::uint64_t available = 0;
  if (!Map(verneed_, kEntry, "version needs", &base, &available)) return false;
  std::uint64_t at = 0;
  std::uint64_t visits = 0;
  for (;;) {
    if (!Fits(at, kEntry, available)) {
      return Fail("broken dynamic data: its version needs run past their segment");
    }
    const std::uint16_t count = Half(base + at + 2);
    std::string library;
    if (!String(Word(base + at + 4), &library)) return false;
    std::uint64_t aux = at + Word(base + at + 8);
    for (std::uint16_t a = 0; a < count; ++a) {
      if (!Fits(aux, kEntry, available) || ++visits > available / kEntry) {
        return Fail("broken dynamic data: its version needs run past their segment");
      }
      NeededVersion need;
      need.library = library;
      need.index = Half(base + aux + 6) & 0x7fffu;
      if (!String(Word(base + aux + 8), &need.version)) return false;
      file_->needed_versions.push_back(need);
      const std::uint32_t next = Word(base + aux + 12);
      if (next == 0) break;
      if (next < kEntry) return Fail("broken dynamic data: a version need points into itself");
      aux += next;
    }
    const std::uint32_t next = Word(base + at + 12);
    if (next == 0) break;
    if (next < kEntry) return Fail("broken dynamic data: a version need points into itself");
    at += next;
  }
  return true;
}

// Elf_Verdef entries (20 bytes) along vd_next, as the loader walks them,
// the first Elf_Verdaux (8 bytes) of each.
bool Reader::ReadDefinedVersions() {
  if (verdef_ == 0 || verdefnum_ == 0) return true;
  constexpr std::uint64_t kEntry = 20;
  std::uint64_t base = 0;
  std::uint64_t available = 0;
  if (!Map(verdef_, kEntry, "version definitions", &base, &available)) return false;
  std::uint64_t at = 0;
  for (;;) {
    if (!Fits(at, kEntry, available)) {
      return Fail("broken dynamic data: its version definitions run past their segment");
    }
    version_indices_.insert(Half(base + at + 4) & 0x7fffu);
    if (Half(base + at + 6) > 0) {
      const std::uint64_t aux = at + Word(base + at + 12);
      if (!Fits(aux, 8, available)) {
        return Fail("broken dynamic data: its version definitions run past their segment");
      }
      std::string name;
      if (!String(Word(base + aux), &name)) return false;
      file_->defined_versions.insert(name);
    }
    const std::uint32_t next = Word(base + at + 16);
    if (next == 0) break;
    if (next < kEntry) return Fail("broken dynamic data: a version definition points into itself");
    at += next;
  }
  return true;
}

bool Reader::ReadRelocations(std::uint64_t vaddr, std::uint64_t size, bool rela) {
  if (size == 0) return true;
  const Elf_Type type = rela ? ELF_T_RELA : ELF_T_REL;
  const std::size_t entry = gelf_fsize(elf_.get(), type, 1, EV_CURRENT);
  std::uint64_t offset = 0;
  if (!Map(vaddr, size, "relocation table", &offset)) return false;
  const std::size_t count = static_cast<std::size_t>(size / entry);
  Elf_Data* data = Chunk(offset, count * entry, type);
  for (std::size_t i = 0; data != nullptr && i < count; ++i) {
    std::size_t symbol = 0;
    std::uint64_t at = 0;
    std::uint32_t kind = 0;
    if (rela) {
      GElf_Rela relocation;
      if (gelf_getrela(data, static_cast<int>(i), &relocation) == nullptr) break;
      symbol = GELF_R_SYM(relocation.r_info);
      kind = static_cast<std::uint32_t>(GELF_R_TYPE(relocation.r_info));
      at = relocation.r_offset;
      if (symbol == 0) addends_[at] = static_cast<std::uint64_t>(relocation.r_addend);
    } else {
      GElf_Rel relocation;
      if (gelf_getrel(data, static_cast<int>(i), &relocation) == nullptr) break;
      symbol = GELF_R_SYM(relocation.r_info);
      kind = static_cast<std::uint32_t>(GELF_R_TYPE(relocation.r_info));
      at = relocation.r_offset;
    }
    // What the loader writes: within a segment's memory, a writable one
    // unless the file asks for text relocations, and a whole word where
    // the type writes one, at a word's place.
    const unsigned word = file_->elf_class == ELFCLASS64 ? 8 : 4;
    const bool whole = WordRelocation(kind);
    if (kind != 0 && !Inside(at, whole ? word : 1, file_->text_relocations ? 0 : PF_W)) {
      return Fail("broken dynamic data: a relocation writes at " + std::to_string(at) +
                  ", outside the file's writable segments");
    }
    if (whole && at % word != 0) {
      return Fail("broken dynamic data: a relocation writes a word at " + std::to_string(at) +
                  ", which is not a word's place");
    }
    if (symbol != 0) {
      file_->relocated.insert(symbol);
      symbol_slots_.insert(at);
    }
  }
  return true;
}

// The static symbol table, where a linked-in copy of the runtime leaves its
// names even when the version script hides them from the dynamic one. A
// stripped file has none; a broken one is left unread (the loader never
// reads it).
void Reader::ReadStaticSymbols() {
  for (Elf_Scn* scn = elf_nextscn(elf_.get(), nullptr); scn != nullptr;
       scn = elf_nextscn(elf_.get(), scn)) {
    GElf_Shdr section;
    if (gelf_getshdr(scn, &section) == nullptr) return;
    if (section.sh_type != SHT_SYMTAB || section.sh_entsize == 0) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    if (data == nullptr) return;
    const std::size_t count = static_cast<std::size_t>(data->d_size / section.sh_entsize);
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym symbol;
      if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) break;
      // Local too: the kit's version script makes the copy's names local.
      if (symbol.st_shndx == SHN_UNDEF || GELF_ST_TYPE(symbol.st_info) != STT_FUNC) continue;
      const char* name = elf_strptr(elf_.get(), section.sh_link, symbol.st_name);
      if (name != nullptr && IsRuntimeDefinition(name)) file_->runtime_definitions.insert(name);
    }
  }
}

// What a path is, when it is no regular file.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

bool ReadPath(const char* path, ModuleFile* file, std::string* error) {
  struct stat status;
  if (stat(path, &status) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    *error = std::string("it is ") + KindOf(status.st_mode) + ", not a module file";
    return false;
  }
  // O_NONBLOCK: should the path have become a FIFO since, opening it does
  // not wait for a writer.
  FdCloser fd{open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (fd.fd < 0 || fstat(fd.fd, &status) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    *error = std::string("it is ") + KindOf(status.st_mode) + ", not a module file";
    return false;
  }
  // Read into memory, not mapped: a file cut short while it is read ends
  // in a short read, never in SIGBUS on a page past its new end.
  const auto size = static_cast<std::size_t>(status.st_size);
  if (size == 0) return true;
  std::vector<unsigned char> bytes;
  try {
    bytes.resize(size);
  } catch (const std::bad_alloc&) {
    *error = "it is too large to be read (" + std::to_string(size) + " bytes)";
    return false;
  }
  if (g_read_pause != nullptr) g_read_pause(fd.fd);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd.fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A file that another process writes meanwhile is neither what was there
  // before nor what will be: its size, contents' time or identity moved.
  struct stat after;
  if (done != size || fstat(fd.fd, &after) != 0 || after.st_size != status.st_size ||
      after.st_mtim.tv_sec != status.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != status.st_mtim.tv_nsec || after.st_ino != status.st_ino) {
    *error = "it changed while it was read";
    return false;
  }
  return Reader(bytes.data(), bytes.size(), file, error).Read();
}

}  // namespace

void SetReadPauseForTesting(ReadPause pause) { g_read_pause = pause; }

bool ReadModuleFile(const std::string& path, ModuleFile* file, std::string* error) {
  *file = ModuleFile();
  return ReadPath(path.c_str(), file, error);
}

bool ReadModuleImage(const unsigned char* bytes, std::size_t size, ModuleFile* file,
                     std::string* error) {
  *file = ModuleFile();
  // A copy of its own: libelf is handed writable bytes.
  const std::vector<unsigned char> copy(bytes, bytes + size);
  return Reader(copy.data(), copy.size(), file, error).Read();
}

bool SameMachine(const ModuleFile& a, const ModuleFile& b) {
  return a.machine == b.machine && a.elf_class == b.elf_class && a.data == b.data;
}

std::string MachineName(const ModuleFile& file) {
  const bool wide = file.elf_class == ELFCLASS64;
  const bool big = file.data == ELFDATA2MSB;
  switch (file.machine) {
    case EM_PPC:
      return big ? "32-bit big-endian PowerPC" : "32-bit little-endian PowerPC";
    case EM_PPC64:
      return big ? "64-bit PowerPC" : "64-bit little-endian PowerPC";
    case EM_X86_64:
      return wide ? "x86-64" : "x32 (32-bit x86-64)";
    case EM_386:
      return "32-bit x86";
    case EM_ARM:
      return "32-bit ARM";
    case EM_AARCH64:
      return "64-bit ARM (AArch64)";
    case EM_RISCV:
      return wide ? "64-bit RISC-V" : "32-bit RISC-V";
    case EM_S390:
      return wide ? "IBM Z (s390x)" : "31-bit s390";
    case EM_MIPS:
      return wide ? "64-bit MIPS" : "32-bit MIPS";
    default:
      return std::string(wide ? "64-bit " : "32-bit ") + (big ? "big-endian " : "little-endian ") +
             "machine " + std::to_string(file.machine);
  }
}

bool ReadOwnHeader(ModuleFile* file) {
  std::string error;
  *file = ModuleFile();
  if (ReadPath("/proc/self/exe", file, &error) && file->is_elf) return true;
  const std::string program = OwnProgram();
  *file = ModuleFile();
  return !program.empty() && ReadPath(program.c_str(), file, &error) && file->is_elf;
}

}  // namespace kbx_reading
