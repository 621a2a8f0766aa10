#include "elf_file.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

#include <elf.h>

template <typename Ehdr, typename Phdr, typename Dyn>
static void read_headers(const std::string &image, ElfFacts &facts)
{
	auto at = [&](size_t offset, size_t size) -> const char * {
		return offset + size <= image.size() ? image.data() + offset : nullptr;
	};
	Ehdr header;
	memcpy(&header, image.data(), sizeof header);
	facts.machine = header.e_machine;

	std::vector<Phdr> segments;
	for (size_t i = 0; i < header.e_phnum; i++) {
		const char *raw = at(header.e_phoff + i * header.e_phentsize, sizeof(Phdr));
		if (raw == nullptr) {
			facts.error = "program headers run past the end of the file";
			return;
		}
		Phdr segment;
		memcpy(&segment, raw, sizeof segment);
		segments.push_back(segment);
	}
	auto file_offset = [&](size_t address) -> size_t {
		for (const Phdr &segment : segments)
			if (segment.p_type == PT_LOAD && address >= segment.p_vaddr &&
			    address < segment.p_vaddr + segment.p_filesz)
				return address - segment.p_vaddr + segment.p_offset;
		return image.size();
	};

	std::vector<size_t> needed_names;
	size_t strings = image.size();
	for (const Phdr &segment : segments) {
		if (segment.p_type == PT_INTERP)
			facts.has_interpreter = true;
		if (segment.p_type != PT_DYNAMIC)
			continue;
		for (size_t offset = segment.p_offset;
		     offset + sizeof(Dyn) <= segment.p_offset + segment.p_filesz;
		     offset += sizeof(Dyn)) {
			const char *raw = at(offset, sizeof(Dyn));
			if (raw == nullptr) {
				facts.error = "the dynamic section runs past the end of the file";
				return;
			}
			Dyn entry;
			memcpy(&entry, raw, sizeof entry);
			if (entry.d_tag == DT_NULL)
				break;
			if (entry.d_tag == DT_NEEDED)
				needed_names.push_back(entry.d_un.d_val);
			if (entry.d_tag == DT_STRTAB)
				strings = file_offset(entry.d_un.d_ptr);
		}
	}
	for (size_t name : needed_names) {
		if (strings + name >= image.size()) {
			facts.error = "a needed library's name lies outside the file";
			return;
		}
		facts.needed.push_back(image.data() + strings + name);
	}
}

ElfFacts read_elf_facts(const std::string &path)
{
	ElfFacts facts;
	std::ifstream file(path, std::ios::binary);
	std::string image((std::istreambuf_iterator<char>(file)),
	    std::istreambuf_iterator<char>());
	if (image.size() < sizeof(Elf64_Ehdr) || memcmp(image.data(), ELFMAG, SELFMAG) != 0) {
		facts.error = "not an ELF file: " + path;
		return facts;
	}
	facts.elf_class = image[EI_CLASS];
	if (facts.elf_class == ELFCLASS32)
		read_headers<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(image, facts);
	else if (facts.elf_class == ELFCLASS64)
		read_headers<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(image, facts);
	else
		facts.error = "unknown ELF class";
	return facts;
}
