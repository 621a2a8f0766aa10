/*
 * Runs a program under conditions described by a Launch and reports its output and ending in an
 * Outcome. run() opens the pipes, forks, and reads until the streams close or time runs out, while
 * the child goes through become(), which sets up descriptors, signals, limits and namespaces
 * before execve. Where a further fork is needed, the process left behind waits and repeats the
 * ending of the one it forked, so run() need only wait for its direct child. The remaining helpers
 * describe endings, probe for namespace support and handle files.
 */
#include "process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

const char own_pid_marker[] = "%PID%";

static const int run_time_limit_ms = 30000;

[[noreturn]] static void die_in_child(const char *what)
{
	// Shows up in the test's captured standard error, next to the expectation.
	dprintf(2, "test harness: %s: %s\n", what, strerror(errno));
	// Unlike exit, _exit skips the parent's exit handlers and doesn't flush stdio buffers copied
	// by fork.
	_exit(127);
}

// Must run in the process that will call execve, after the last fork, since execve keeps the PID.
// In process 42, "/proc/%PID%/exe" becomes "/proc/42/exe".
static std::string with_own_pid(std::string text)
{
	std::string pid = std::to_string(getpid());
	for (size_t at; (at = text.find(own_pid_marker)) != std::string::npos;)
		text.replace(at, sizeof own_pid_marker - 1, pid);
	return text;
}

// Passes on how the namespace's first process ended, as if it were ours.
[[noreturn]] static void relay_ending(pid_t first)
{
	int status;
	while (waitpid(first, &status, 0) == -1)
		if (errno != EINTR)
			die_in_child("waitpid in the namespace's parent");
	if (WIFSIGNALED(status)) {
		// Dying of the same signal lets the waiter see a signal ending rather than an exit status.
		// If the signal doesn't end this process, the status is 126.
		signal(WTERMSIG(status), SIG_DFL);
		kill(getpid(), WTERMSIG(status));
	}
	_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

// Makes this process the leader of a session whose controlling terminal is
// the pseudo-terminal named, and returns its descriptor. In the background it
// stays in the foreground as a shell would, and its child, in a process group
// of its own, goes on to run the program as a background job.
static int take_terminal(const char *name, bool in_background)
{
	// setsid fails for a process group leader, which is why become() makes no group of its own
	// when standard error is a terminal.
	if (setsid() == -1)
		die_in_child("setsid");
	int terminal = open(name, O_RDWR);
	termios settings;
	if (terminal == -1 || tcgetattr(terminal, &settings) == -1)
		die_in_child("open the pseudo-terminal");
	// With output processing on, the terminal would turn "\n" into "\r\n" and the captured text
	// would differ from what was written.
	settings.c_oflag &= ~(tcflag_t)OPOST;
	if (tcsetattr(terminal, TCSANOW, &settings) == -1)
		die_in_child("tcsetattr");
	if (!in_background)
		return terminal;
	pid_t job = fork();
	if (job == -1)
		die_in_child("fork a background job");
	if (job != 0) {
		// Parent and child both set the group, so it is in place whichever runs first.
		setpgid(job, job);
		relay_ending(job);
	}
	setpgid(0, 0);
	return terminal;
}

[[noreturn]] static void become(const Launch &launch, const char *terminal_name, int out,
    int err, int side)
{
	// A group led by this process lets run() kill it together with its descendants on a timeout.
	if (launch.err_to != ErrorSink::terminal)
		setpgid(0, 0);
	if (dup2(out, 1) == -1)
		die_in_child("dup2");
	int sink = err, unread[2];
	switch (launch.err_to) {
	case ErrorSink::captured:
		break;
	case ErrorSink::closed:
		sink = -1;
		break;
	case ErrorSink::dev_full:
		sink = open("/dev/full", O_WRONLY | O_CLOEXEC);
		break;
	case ErrorSink::pipe_without_reader:
		// With the read end closed, writes to standard error raise SIGPIPE, or fail with EPIPE if
		// that is ignored.
		if (pipe2(unread, O_CLOEXEC) == -1 || close(unread[0]) == -1)
			die_in_child("pipe2");
		sink = unread[1];
		break;
	case ErrorSink::file:
		sink = open(launch.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
		break;
	case ErrorSink::terminal:
		sink = take_terminal(terminal_name, launch.in_background);
		break;
	}
	if (launch.err_to != ErrorSink::closed && (sink == -1 || dup2(sink, 2) == -1))
		die_in_child("standard error");
	if (launch.err_to == ErrorSink::closed && close(2) == -1)
		die_in_child("close");
	// Comes after descriptors 1 and 2 are set, because 3 may be the number of a pipe end they were
	// copied from.
	if (launch.side_channel && dup2(side, 3) == -1)
		die_in_child("dup2");
	if (close_range(launch.side_channel ? 4 : 3, ~0U, 0) == -1)
		die_in_child("close_range");

	// The signal mask and ignored signals survive execve, so whatever the harness inherited is
	// cleared first. The calls for SIGKILL and SIGSTOP fail harmlessly.
	sigset_t none;
	sigemptyset(&none);
	sigprocmask(SIG_SETMASK, &none, nullptr);
	for (int sig = 1; sig < NSIG; sig++)
		signal(sig, SIG_DFL);
	for (int sig : launch.ignored_signals)
		signal(sig, SIG_IGN);
	// A negative limit means none is set; zero is a real limit.
	if (launch.file_size_limit >= 0) {
		rlimit limit = {(rlim_t)launch.file_size_limit, (rlim_t)launch.file_size_limit};
		if (setrlimit(RLIMIT_FSIZE, &limit) == -1)
			die_in_child("setrlimit");
	}

	if (launch.without_binfmt_handlers) {
		std::string problem = forget_binfmt_handlers();
		if (!problem.empty()) {
			dprintf(2, "test harness: %s\n", problem.c_str());
			_exit(127);
		}
	}
	// chroot leaves the working directory outside the new root, hence the chdir. The launch's cwd
	// is then resolved inside that root.
	if (!launch.root.empty() && (chroot(launch.root.c_str()) == -1 || chdir("/") == -1))
		die_in_child("chroot");
	if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) == -1)
		die_in_child("chdir");

	if (launch.new_pid_namespace) {
		// unshare moves only later children into the namespace. The fork makes the program its PID
		// 1, while this process stays outside to pass on the ending.
		if (unshare(CLONE_NEWPID) == -1)
			die_in_child("unshare(CLONE_NEWPID)");
		pid_t first = fork();
		if (first == -1)
			die_in_child("fork into the PID namespace");
		if (first != 0)
			relay_ending(first);
	}
	// Without a fork here, the program keeps its PID and its own first child becomes PID 1.
	if (launch.children_in_new_pid_namespace && unshare(CLONE_NEWPID) == -1)
		die_in_child("unshare(CLONE_NEWPID) for the children");

	std::vector<std::string> args;
	for (const std::string &arg : launch.argv)
		args.push_back(with_own_pid(arg));
	// The pointers are taken once args is complete, since growing the vector could move its
	// strings.
	std::vector<char *> argv, envp;
	for (std::string &arg : args)
		argv.push_back(arg.data());
	argv.push_back(nullptr);
	std::vector<std::string> env = launch.env;
	for (std::string &entry : env)
		envp.push_back(entry.data());
	envp.push_back(nullptr);

	execve(launch.path.c_str(), argv.data(), envp.data());
	die_in_child(("execve " + launch.path).c_str());
}

// The monotonic clock keeps the deadline unaffected by changes to the system time. 2 s and
// 345678901 ns give 2345.
static long long now_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

Outcome run(const Launch &launch)
{
	int out[2], err[2], side[2] = {-1, -1};
	if (pipe2(out, O_CLOEXEC) == -1 || pipe2(err, O_CLOEXEC) == -1 ||
	    (launch.side_channel && pipe2(side, O_CLOEXEC) == -1)) {
		perror("pipe2");
		abort();
	}

	int terminal = -1;
	const char *terminal_name = nullptr;
	if (launch.err_to == ErrorSink::terminal) {
		terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		if (terminal == -1 || grantpt(terminal) == -1 || unlockpt(terminal) == -1 ||
		    (terminal_name = ptsname(terminal)) == nullptr) {
			perror("posix_openpt");
			abort();
		}
	}

	Outcome outcome;
	outcome.pid = fork();
	if (outcome.pid == -1) {
		perror("fork");
		abort();
	}
	if (outcome.pid == 0)
		become(launch, terminal_name, out[1], err[1], side[1]);

	// While the parent held a write end, reading that pipe would never reach end of file.
	close(out[1]);
	close(err[1]);
	if (launch.side_channel)
		close(side[1]);

	struct Stream { int fd; std::string *text; };
	std::vector<Stream> open_streams{{out[0], &outcome.out}, {err[0], &outcome.err}};
	// The terminal's reads end in EIO once no process holds it open.
	if (terminal != -1)
		open_streams.push_back({terminal, &outcome.err});
	if (launch.side_channel)
		open_streams.push_back({side[0], &outcome.side});

	long long deadline = now_ms() + run_time_limit_ms;
	while (!open_streams.empty()) {
		std::vector<pollfd> fds;
		// Rebuilt each round so that fds[i] always belongs to open_streams[i].
		for (const Stream &stream : open_streams)
			fds.push_back({stream.fd, POLLIN, 0});
		long long left = deadline - now_ms();
		if (left <= 0) {
			outcome.timed_out = true;
			// The negative PID addresses the whole group; the second call covers a child that has
			// not yet formed one.
			kill(-outcome.pid, SIGKILL);
			kill(outcome.pid, SIGKILL);
			break;
		}
		if (poll(fds.data(), fds.size(), (int)left) == -1 && errno != EINTR) {
			perror("poll");
			abort();
		}
		// Going backwards, erasing an entry shifts only those already handled. After an
		// interrupted poll, revents is still 0 and nothing is read.
		for (size_t i = fds.size(); i-- > 0;) {
			if (fds[i].revents == 0)
				continue;
			char buffer[4096];
			ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
			if (got > 0) {
				open_streams[i].text->append(buffer, (size_t)got);
			} else if (got == 0 || errno != EINTR) {
				close(fds[i].fd);
				open_streams.erase(open_streams.begin() + (long)i);
			}
		}
	}
	for (const Stream &stream : open_streams)
		close(stream.fd);

	while (waitpid(outcome.pid, &outcome.status, 0) == -1) {
		if (errno != EINTR) {
			perror("waitpid");
			abort();
		}
	}
	return outcome;
}

// The timeout is checked first, as the status alone would show only the SIGKILL sent by run().
std::string ending(const Outcome &outcome)
{
	if (outcome.timed_out)
		return "timed out";
	if (WIFEXITED(outcome.status))
		return "exit " + std::to_string(WEXITSTATUS(outcome.status));
	if (WIFSIGNALED(outcome.status))
		return "signal " + std::to_string(WTERMSIG(outcome.status));
	return "status " + std::to_string(outcome.status);
}

bool can_make_pid_namespace(std::string &why_not)
{
	pid_t probe = fork();
	if (probe == -1) {
		perror("fork");
		abort();
	}
	// Probing in a child keeps the harness's later children out of a new namespace. The exit
	// status carries errno, so EPERM arrives as 1 for strerror.
	if (probe == 0)
		_exit(unshare(CLONE_NEWPID) == 0 ? 0 : errno);
	int status;
	while (waitpid(probe, &status, 0) == -1) {
		if (errno != EINTR) {
			perror("waitpid");
			abort();
		}
	}
	if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return true;
	why_not = std::string("cannot create a PID namespace (") +
	    strerror(WEXITSTATUS(status)) + "): run the tests as root";
	return false;
}

std::string find_in_path(const std::string &command)
{
	const char *path = getenv("PATH");
	std::string directories = path != nullptr ? path : "/usr/bin:/bin";
	// For "/a:/b", start 0 and end 2 give "/a", start 3 and end 5 give "/b", and start 6 exceeds
	// the size of 5. If nothing matches, the result is empty.
	for (size_t start = 0, end; start <= directories.size(); start = end + 1) {
		end = directories.find(':', start);
		if (end == std::string::npos)
			end = directories.size();
		std::string candidate = directories.substr(start, end - start) + "/" + command;
		if (access(candidate.c_str(), X_OK) == 0)
			return candidate;
	}
	return "";
}

std::string read_file(const std::string &path)
{
	std::ifstream file(path, std::ios::binary);
	// A file that cannot be opened yields an empty string, just as an empty file does.
	return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string directory_of(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string make_temp_directory()
{
	// A writable array, because mkdtemp replaces the X's in place.
	char name[] = "/tmp/exec-pid-check-test.XXXXXX";
	if (mkdtemp(name) == nullptr) {
		perror("mkdtemp");
		abort();
	}
	return name;
}

void remove_tree(const std::string &directory)
{
	// FTW_DEPTH visits contents before their directory, which remove needs to be empty. FTW_PHYS
	// removes symbolic links without following them. A failed removal stops the walk.
	nftw(directory.c_str(), [](const char *path, const struct stat *, int, FTW *) {
		return remove(path);
	}, 16, FTW_DEPTH | FTW_PHYS);
}
