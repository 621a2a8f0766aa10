// The program under test and the lines it writes.
#ifndef TESTS_PROGRAM_HPP
#define TESTS_PROGRAM_HPP

#include <cstdio>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "elf_file.hpp"
#include "process.hpp"

inline const std::string program = EXEC_PID_CHECK;
inline const std::string program_directory = directory_of(program);
inline const std::string program_name = program.substr(program_directory.size() + 1);
inline const std::string by_relative_path = "./" + program_name;

inline std::string ok_line(long id)
{
	return "OK: Fork PID " + std::to_string(id) + " == Exec PID " + std::to_string(id) + "\n";
}

inline std::string fail_line(long fork_id, long exec_id)
{
	return "FAIL: Fork PID " + std::to_string(fork_id) + " != Exec PID " +
	    std::to_string(exec_id) + "\n";
}

// The id in an OK line of the shape the program writes, or -1.
inline long id_in_ok_line(const std::string &err)
{
	int fork_id, exec_id, length = 0;
	if (sscanf(err.c_str(), "OK: Fork PID %d == Exec PID %d\n%n", &fork_id, &exec_id,
	        &length) != 2 || (size_t)length != err.size() || fork_id != exec_id)
		return -1;
	return fork_id;
}

// Asserts a passing check: one OK line, nothing on standard output, status
// 0. Returns the id in the line.
inline long expect_ok_check(const Outcome &outcome)
{
	long id = id_in_ok_line(outcome.err);
	EXPECT_GT(id, 0) << outcome.err;
	EXPECT_EQ(outcome.err, ok_line(id));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 0");
	return id;
}

// The launcher is the first process of a fresh PID namespace, id 1. Natively
// its child is 2; qemu-user starts a thread of its own first, which takes 2.
inline constexpr long first_child_in_new_pid_namespace = emulated ? 3 : 2;

inline Launch ordinary_run()
{
	Launch launch;
	launch.path = program;
	launch.argv = {by_relative_path};
	launch.cwd = program_directory;
	return launch;
}

// Puts the program into directory as /exec-pid-check, as into a root file
// system of its own.
inline bool copy_program_into(const std::string &directory)
{
	std::string copy = directory + "/exec-pid-check";
	{
		std::ofstream file(copy, std::ios::binary);
		file << read_file(program);
		if (!file.flush())
			return false;
	}
	return chmod(copy.c_str(), 0755) == 0;
}

// One row of the table of systems the check was proven in, on standard
// output, where scripts/proven-table collects it from a run of the tests.
inline void record_proof(const std::string &system, const std::string &package,
    const Outcome &outcome, const std::string &note)
{
	std::string text = outcome.err.empty() ? outcome.out : outcome.err, line;
	for (size_t start = 0; start < text.size();) {
		size_t end = text.find('\n', start);
		std::string candidate = text.substr(start, end - start);
		if (line.empty() || candidate.find(" Fork PID ") != std::string::npos)
			line = candidate;
		if (candidate.find(" Fork PID ") != std::string::npos || end == std::string::npos)
			break;
		start = end + 1;
	}
	if (!line.empty() && line.back() == '\r')
		line.pop_back();
	std::string status = ending(outcome);
	if (status.rfind("exit ", 0) == 0)
		status = status.substr(5);
	printf("proven:\t%s\t%s\t%s\t%s\t%s\t%s\n", system.c_str(), package.c_str(), VARIANT_NAME,
	    line.c_str(), status.c_str(), note.c_str());
	fflush(stdout);
}

inline bool program_is_dynamic()
{
	return read_elf_facts(program).has_interpreter;
}

#endif
