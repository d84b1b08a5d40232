#include "tools/kbx_check/module_file.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kbx_check {

namespace {

// Closes the descriptor on whichever return ReadPath takes. A negative descriptor, from an open
// that failed, is left alone.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// Lets unique_ptr end the libelf descriptor. That descriptor refers to the image in place, so the
// Reader holding it has to be destroyed before the mapping or copy underneath.
struct ElfEnd {
  void operator()(Elf* elf) const { elf_end(elf); }
};

// The argument -1 asks for the most recent libelf error, so call this straight after the call that
// failed.
std::string ElfError() {
  const char* message = elf_errmsg(-1);
  return message != nullptr ? message : "unknown libelf error";
}

std::string String(Elf* elf, std::size_t section, std::size_t offset) {
  const char* text = elf_strptr(elf, section, offset);
  return text != nullptr ? text : "";
}

// Reads the dynamic section `scn` (strings in section `strings`).
void ReadDynamic(Elf* elf, Elf_Scn* scn, const GElf_Shdr& header, ModuleFile* file) {
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr || header.sh_entsize == 0) return;
  const std::size_t count = header.sh_size / header.sh_entsize;
  std::vector<std::string> rpath;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Dyn entry;
    if (gelf_getdyn(data, static_cast<int>(i), &entry) == nullptr) break;
    switch (entry.d_tag) {
      case DT_NEEDED:
        file->needed.push_back(String(elf, header.sh_link, entry.d_un.d_val));
        break;
      case DT_SONAME:
        file->soname = String(elf, header.sh_link, entry.d_un.d_val);
        break;
      case DT_RUNPATH:
        file->runpath.push_back("RUNPATH " + String(elf, header.sh_link, entry.d_un.d_val));
        break;
      case DT_RPATH:
        rpath.push_back("RPATH " + String(elf, header.sh_link, entry.d_un.d_val));
        break;
      case DT_TEXTREL:
        file->text_relocations = true;
        break;
      case DT_FLAGS_1:
        if ((entry.d_un.d_val & DF_1_PIE) != 0) file->position_independent_executable = true;
        break;
      case DT_FLAGS:
        if ((entry.d_un.d_val & DF_TEXTREL) != 0) file->text_relocations = true;
        break;
      default:
        break;
    }
  }
  file->runpath.insert(file->runpath.end(), rpath.begin(), rpath.end());
}

void ReadSymbols(Elf* elf, Elf_Scn* scn, const GElf_Shdr& header, ModuleFile* file) {
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr || header.sh_entsize == 0) return;
  const std::size_t count = header.sh_size / header.sh_entsize;
  file->symbols.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Sym symbol;
    if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) break;
    DynamicSymbol& out = file->symbols[i];
    out.name = String(elf, header.sh_link, symbol.st_name);
    out.type = static_cast<unsigned char>(GELF_ST_TYPE(symbol.st_info));
    out.binding = static_cast<unsigned char>(GELF_ST_BIND(symbol.st_info));
    out.visibility = static_cast<unsigned char>(GELF_ST_VISIBILITY(symbol.st_other));
    out.defined = symbol.st_shndx != SHN_UNDEF;
    out.absolute = symbol.st_shndx == SHN_ABS;
  }
}

void ReadVersionIndices(Elf_Scn* scn, ModuleFile* file) {
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr) return;
  for (std::size_t i = 0; i < file->symbols.size(); ++i) {
    GElf_Versym index;
    if (gelf_getversym(data, static_cast<int>(i), &index) == nullptr) break;
    file->symbols[i].hidden_version = (index & 0x8000) != 0;
  }
}

void ReadNeededVersions(Elf* elf, Elf_Scn* scn, const GElf_Shdr& header, ModuleFile* file) {
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr) return;
  int offset = 0;
  for (std::size_t n = 0; n < header.sh_info; ++n) {
    GElf_Verneed need;
    if (gelf_getverneed(data, offset, &need) == nullptr) break;
    const std::string library = String(elf, header.sh_link, need.vn_file);
    int aux_offset = offset + static_cast<int>(need.vn_aux);
    for (unsigned a = 0; a < need.vn_cnt; ++a) {
      GElf_Vernaux aux;
      if (gelf_getvernaux(data, aux_offset, &aux) == nullptr) break;
      file->needed_versions.push_back({library, String(elf, header.sh_link, aux.vna_name)});
      if (aux.vna_next == 0) break;
      aux_offset += static_cast<int>(aux.vna_next);
    }
    if (need.vn_next == 0) break;
    offset += static_cast<int>(need.vn_next);
  }
}

void ReadDefinedVersions(Elf* elf, Elf_Scn* scn, const GElf_Shdr& header, ModuleFile* file) {
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr) return;
  int offset = 0;
  for (std::size_t n = 0; n < header.sh_info; ++n) {
    GElf_Verdef def;
    if (gelf_getverdef(data, offset, &def) == nullptr) break;
    GElf_Verdaux aux;
    if (def.vd_cnt > 0 &&
        gelf_getverdaux(data, offset + static_cast<int>(def.vd_aux), &aux) != nullptr) {
      file->defined_versions.insert(String(elf, header.sh_link, aux.vda_name));
    }
    if (def.vd_next == 0) break;
    offset += static_cast<int>(def.vd_next);
  }
}

void ReadRelocations(Elf_Scn* scn, const GElf_Shdr& header, ModuleFile* file) {
  Elf_Data* data = elf_getdata(scn, nullptr);
  if (data == nullptr || header.sh_entsize == 0) return;
  const std::size_t count = header.sh_size / header.sh_entsize;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t symbol = 0;
    if (header.sh_type == SHT_RELA) {
      GElf_Rela rela;
      if (gelf_getrela(data, static_cast<int>(i), &rela) == nullptr) break;
      symbol = GELF_R_SYM(rela.r_info);
    } else {
      GElf_Rel rel;
      if (gelf_getrel(data, static_cast<int>(i), &rel) == nullptr) break;
      symbol = GELF_R_SYM(rel.r_info);
    }
    if (symbol != 0) file->relocated.insert(symbol);
  }
}

bool Read(Elf* elf, ModuleFile* file, std::string* error) {
  if (elf_kind(elf) != ELF_K_ELF) return true;
  GElf_Ehdr header;
  if (gelf_getehdr(elf, &header) == nullptr) {
    *error = "broken ELF header: " + ElfError();
    return false;
  }
  file->is_elf = true;
  file->elf_class = gelf_getclass(elf);
  file->data = header.e_ident[EI_DATA];
  file->machine = header.e_machine;
  file->type = header.e_type;

  std::size_t segments = 0;
  if (elf_getphdrnum(elf, &segments) != 0) {
    *error = "broken program headers: " + ElfError();
    return false;
  }
  for (std::size_t i = 0; i < segments; ++i) {
    GElf_Phdr segment;
    if (gelf_getphdr(elf, static_cast<int>(i), &segment) == nullptr) continue;
    if (segment.p_type == PT_GNU_STACK) {
      file->has_stack_header = true;
      file->executable_stack = (segment.p_flags & PF_X) != 0;
    }
  }

  // The dynamic symbols first: versions and relocations refer to them.
  std::size_t dynsym = 0;
  Elf_Scn* versym = nullptr;
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr section;
    if (gelf_getshdr(scn, &section) == nullptr) {
      *error = "broken section header: " + ElfError();
      return false;
    }
    switch (section.sh_type) {
      case SHT_DYNSYM:
        dynsym = elf_ndxscn(scn);
        ReadSymbols(elf, scn, section, file);
        break;
      case SHT_DYNAMIC:
        ReadDynamic(elf, scn, section, file);
        break;
      case SHT_GNU_versym:
        versym = scn;
        break;
      case SHT_GNU_verneed:
        ReadNeededVersions(elf, scn, section, file);
        break;
      case SHT_GNU_verdef:
        ReadDefinedVersions(elf, scn, section, file);
        break;
      default:
        break;
    }
  }
  if (versym != nullptr) ReadVersionIndices(versym, file);
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr section;
    if (gelf_getshdr(scn, &section) == nullptr) continue;
    if ((section.sh_type == SHT_REL || section.sh_type == SHT_RELA) && dynsym != 0 &&
        section.sh_link == dynsym) {
      ReadRelocations(scn, section, file);
    }
  }
  return true;
}

bool ReadPath(const char* path, ModuleFile* file, std::string* error) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    *error = "libelf is out of date: " + ElfError();
    return false;
  }
  FdCloser fd{open(path, O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  std::unique_ptr<Elf, ElfEnd> elf(elf_begin(fd.fd, ELF_C_READ, nullptr));
  if (elf == nullptr) {
    *error = ElfError();
    return false;
  }
  return Read(elf.get(), file, error);
}

}  // namespace

bool ReadModuleFile(const std::string& path, ModuleFile* file, std::string* error) {
  *file = ModuleFile();
  return ReadPath(path.c_str(), file, error);
}

bool ReadOwnHeader(ModuleFile* file) {
  std::string error;
  *file = ModuleFile();
  // On Linux this path leads to the running executable. ReadPath also succeeds on files that are
  // not ELF, hence the second test. The whole read is done, so broken dynamic data would give
  // false as well, and the message is dropped.
  return ReadPath("/proc/self/exe", file, &error) && file->is_elf;
}

}  // namespace kbx_check
