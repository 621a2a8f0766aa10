// Starts a program as a real process with an exact argument vector,
// environment, descriptors and signal dispositions, and collects what it
// wrote and how it ended.
#ifndef TESTS_PROCESS_HPP
#define TESTS_PROCESS_HPP

#include <string>
#include <vector>

#include <sys/types.h>

#include "variant.hpp"

// Inside an argument, replaced by the started process's own id.
extern const char own_pid_marker[];

// Where the started process's standard error goes.
enum class ErrorSink {
	captured,            // a pipe the test reads into Outcome::err
	closed,              // no descriptor 2 at all
	dev_full,            // /dev/full: every write fails with ENOSPC
	pipe_without_reader, // a pipe whose read end is already closed
	file,                // Launch::err_file, created afresh
	terminal,            // a pseudo-terminal, the process's controlling one,
	                     // without output processing; read into Outcome::err
};

struct Launch {
	std::string path;
	std::vector<std::string> argv; // exact: may be empty
	std::vector<std::string> env = with_loader_prefix({"PATH=/usr/bin:/bin"});
	std::string root;              // empty: the test's own; else chroot here
	std::string cwd;               // empty: the test's own
	std::vector<int> ignored_signals;
	ErrorSink err_to = ErrorSink::captured;
	std::string err_file;
	long file_size_limit = -1;     // RLIMIT_FSIZE in bytes; -1: unchanged
	bool side_channel = false;     // a pipe on descriptor 3
	bool in_background = false;    // ErrorSink::terminal: a background job, its
	                               // parent the session leader in the foreground
	bool new_pid_namespace = false;  // the started process is its first, id 1
	// unshare(CLONE_NEWPID) alone, after new_pid_namespace if both: the started
	// process stays where it is and its first child is id 1 of a namespace in
	// which its parent has no id.
	bool children_in_new_pid_namespace = false;
	bool without_binfmt_handlers = false; // an empty binfmt_misc of its own
};

struct Outcome {
	pid_t pid = -1;   // as the parent sees it
	int status = 0;   // as waitpid gives it
	std::string out, err, side;
	bool timed_out = false;
};

Outcome run(const Launch &launch);

// "exit N" or "signal N", for readable assertions on a wait status.
std::string ending(const Outcome &outcome);

// Whether this process may create PID namespaces; the reason if not.
bool can_make_pid_namespace(std::string &why_not);

// The full path of a command found through this process's PATH, or "".
std::string find_in_path(const std::string &command);

std::string read_file(const std::string &path);

std::string directory_of(const std::string &path);
std::string make_temp_directory();
void remove_tree(const std::string &directory);

#endif
