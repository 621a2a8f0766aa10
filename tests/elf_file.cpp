/*
 * Loads a whole executable into memory and takes from its ELF headers the machine, the
 * interpreter's path and the names of the needed libraries. The identification bytes pick the
 * 32-bit or 64-bit structures and tell whether fields need their bytes swapped; one template then
 * walks the program headers for either class. Problems are reported through the error text in the
 * result, so a caller must check that first: facts gathered before an error stay filled in.
 */
#include "elf_file.hpp"

#include <cstring>
#include <fstream>
#include <iterator>

#include <elf.h>

namespace {
// Reads fields of either byte order: s390x programs are big-endian.
struct Image {
	// A reference, not a copy: the string must outlive the Image.
	const std::string &bytes;
	bool swapped;

	const char *at(size_t offset, size_t size) const
	{
		// Subtracting avoids the overflow that offset + size could have: 8 bytes at 100 in a
		// 104-byte file fail, as 8 > 4.
		return offset <= bytes.size() && size <= bytes.size() - offset
		    ? bytes.data() + offset : nullptr;
	}
	template <typename T> T field(T value) const
	{
		if (swapped) {
			unsigned char raw[sizeof value];
			memcpy(raw, &value, sizeof value);
			// On a little-endian host a big-endian machine number 0x0016 loads as 0x1600; the swap
			// restores it.
			for (size_t i = 0; i < sizeof value / 2; i++)
				std::swap(raw[i], raw[sizeof value - 1 - i]);
			memcpy(&value, raw, sizeof value);
		}
		return value;
	}
};
}

// The header is copied unchecked, so the caller must have made sure that the file holds at least
// an Ehdr.
template <typename Ehdr, typename Phdr, typename Dyn>
static void read_headers(const Image &image, ElfFacts &facts)
{
	Ehdr header;
	memcpy(&header, image.bytes.data(), sizeof header);
	facts.machine = image.field(header.e_machine);

	std::vector<Phdr> segments;
	for (size_t i = 0; i < image.field(header.e_phnum); i++) {
		const char *raw = image.at(image.field(header.e_phoff) +
		    i * image.field(header.e_phentsize), sizeof(Phdr));
		if (raw == nullptr) {
			facts.error = "program headers run past the end of the file";
			return;
		}
		Phdr segment;
		memcpy(&segment, raw, sizeof segment);
		segments.push_back(segment);
	}
	// Maps a load address to its file position: with a segment at 0x400000 stored from 0x1000,
	// 0x400200 gives 0x1200. An address in no segment gives the file's size, which the name check
	// below rejects.
	auto file_offset = [&](size_t address) -> size_t {
		for (const Phdr &segment : segments) {
			size_t start = image.field(segment.p_vaddr);
			if (image.field(segment.p_type) == PT_LOAD && address >= start &&
			    address < start + image.field(segment.p_filesz))
				return address - start + image.field(segment.p_offset);
		}
		return image.bytes.size();
	};

	// Names are offsets into the string table, whose entry may come after theirs, so they are
	// resolved only once the walk is done.
	std::vector<size_t> needed_names;
	size_t strings = image.bytes.size();
	for (const Phdr &segment : segments) {
		size_t offset = image.field(segment.p_offset), size = image.field(segment.p_filesz);
		if (image.field(segment.p_type) == PT_INTERP) {
			const char *raw = image.at(offset, size);
			if (raw == nullptr || size == 0) {
				facts.error = "the interpreter's name lies outside the file";
				return;
			}
			facts.has_interpreter = true;
			facts.interpreter = std::string(raw, strnlen(raw, size));
		}
		if (image.field(segment.p_type) != PT_DYNAMIC)
			continue;
		for (size_t at = offset; at + sizeof(Dyn) <= offset + size; at += sizeof(Dyn)) {
			const char *raw = image.at(at, sizeof(Dyn));
			if (raw == nullptr) {
				facts.error = "the dynamic section runs past the end of the file";
				return;
			}
			Dyn entry;
			memcpy(&entry, raw, sizeof entry);
			auto tag = image.field(entry.d_tag);
			if (tag == DT_NULL)
				break;
			if (tag == DT_NEEDED)
				needed_names.push_back(image.field(entry.d_un.d_val));
			if (tag == DT_STRTAB)
				strings = file_offset(image.field(entry.d_un.d_ptr));
		}
	}
	for (size_t name : needed_names) {
		if (strings + name >= image.bytes.size()) {
			facts.error = "a needed library's name lies outside the file";
			return;
		}
		const char *raw = image.bytes.data() + strings + name;
		facts.needed.push_back(std::string(raw, strnlen(raw, image.bytes.size() - strings - name)));
	}
}

ElfFacts read_elf_facts(const std::string &path)
{
	ElfFacts facts;
	std::ifstream file(path, std::ios::binary);
	std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
	// The 64-bit header is the larger one, so this length serves both classes.
	if (bytes.size() < sizeof(Elf64_Ehdr) || memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
		facts.error = "not an ELF file: " + path;
		return facts;
	}
	facts.elf_class = bytes[EI_CLASS];
	facts.byte_order = bytes[EI_DATA];
	const bool host_little_endian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
	Image image{bytes, (facts.byte_order == ELFDATA2LSB) != host_little_endian};
	if (facts.byte_order != ELFDATA2LSB && facts.byte_order != ELFDATA2MSB)
		facts.error = "unknown ELF byte order";
	else if (facts.elf_class == ELFCLASS32)
		read_headers<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(image, facts);
	else if (facts.elf_class == ELFCLASS64)
		read_headers<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(image, facts);
	else
		facts.error = "unknown ELF class";
	return facts;
}
