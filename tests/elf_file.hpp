// What the kernel and the dynamic loader read from an executable's headers.
#ifndef TESTS_ELF_FILE_HPP
#define TESTS_ELF_FILE_HPP

#include <string>
#include <vector>

struct ElfFacts {
	int elf_class = 0;        // ELFCLASS32 or ELFCLASS64
	int byte_order = 0;       // ELFDATA2LSB or ELFDATA2MSB
	int machine = 0;          // EM_386, EM_X86_64, ...
	bool has_interpreter = false;
	std::string interpreter;  // the dynamic loader's path, or ""
	std::vector<std::string> needed;
	std::string error;        // set when the file could not be read as ELF
};

ElfFacts read_elf_facts(const std::string &path);

#endif
