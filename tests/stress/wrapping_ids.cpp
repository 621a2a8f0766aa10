// Load and wrap-around: many thousands of checks at once across every core,
// inside a private PID namespace whose pid_max is lowered so that ids wrap
// around many times. Every check must end with an OK line whose numbers are
// equal, nothing on standard output and status 0; none lost, none hung.
//
// usage: wrapping_ids PROGRAM EMULATED   (EMULATED: true or false)
// Exit status: 0 all passed, 1 a check failed or hung, 77 skipped (the reason
// on standard output).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Loads the program given on the command line from many threads and turns the results into an exit
// status. main rules out setups where the test cannot run, then forks a child into a new PID
// namespace and passes on its status once the machine's own pid_max proves unchanged. The child
// lowers pid_max for itself and starts the threads, which draw check numbers from one shared
// counter until it runs out or the deadline passes. Success also requires that ids were seen to
// wrap.
extern char **environ;

static const int skipped = 77;
static const long lowered_pid_max = 1000;     // ids run from 300 up after the first wrap
static const long checks_per_core = 2000;
static const long max_checks = 40000;
static const int time_limit_s = 180;
static const int check_time_limit_ms = 20000;

// The monotonic clock keeps the deadline and the measured rate right even if the wall clock is set
// during the run.
static double seconds_now()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static bool read_long(const char *path, long &value)
{
	FILE *file = fopen(path, "r");
	if (file == nullptr)
		return false;
	bool read = fscanf(file, "%ld", &value) == 1;
	fclose(file);
	return read;
}

// The number sits in the stdio buffer until fclose flushes it, so a value the kernel rejects shows
// up as a failing fclose, not a failing fprintf.
static bool write_long(const char *path, long value)
{
	FILE *file = fopen(path, "w");
	if (file == nullptr)
		return false;
	bool written = fprintf(file, "%ld\n", value) > 0;
	return fclose(file) == 0 && written;
}

// Shared by reference among all workers. The atomics need no lock; reports_left is touched only
// under report_lock.
struct Totals {
	std::atomic<long> next{0}, passed{0}, failed{0};
	std::atomic<bool> out_of_time{false};
	std::mutex report_lock;
	int reports_left = 10;
};

static void report(Totals &totals, const std::string &what)
{
	std::lock_guard<std::mutex> lock(totals.report_lock);
	if (totals.reports_left-- > 0)
		printf("FAILED check: %s\n", what.c_str());
}

// One check: the program started by its path, its two output streams read
// to the end, its status collected. Returns "" when it passed.
static std::string one_check(const char *program, pid_t &launcher)
{
	// Close-on-exec matters because other threads spawn at the same time: a write end inherited by
	// their programs would hold back end-of-file here. The copies dup2 makes on 1 and 2 stay open
	// across exec.
	int out[2], err[2];
	if (pipe2(out, O_CLOEXEC) == -1 || pipe2(err, O_CLOEXEC) == -1)
		return std::string("pipe2: ") + strerror(errno);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, out[1], 1);
	posix_spawn_file_actions_adddup2(&actions, err[1], 2);
	// A group of its own, so that a hung check is killed with its child.
	posix_spawnattr_t attributes;
	posix_spawnattr_init(&attributes);
	posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
	// Group 0 means the group id equals the launcher's own pid, which is what kill(-launcher)
	// relies on.
	posix_spawnattr_setpgroup(&attributes, 0);
	char *argv[] = { const_cast<char *>(program), nullptr };
	int error = posix_spawn(&launcher, program, &actions, &attributes, argv, environ);
	posix_spawnattr_destroy(&attributes);
	posix_spawn_file_actions_destroy(&actions);
	// While the parent held a write end, the reads below would never see end-of-file.
	close(out[1]);
	close(err[1]);
	if (error != 0) {
		close(out[0]);
		close(err[0]);
		return std::string("posix_spawn: ") + strerror(error);
	}

	std::string text[2];
	pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	int open_streams = 2;
	bool hung = false;
	std::string poll_error;
	while (open_streams > 0) {
		// The limit covers each wait rather than the whole check: output that arrives starts it
		// again.
		int ready = poll(fds, 2, check_time_limit_ms);
		if (ready == -1 && errno == EINTR)
			continue;
		if (ready <= 0) {
			if (ready == -1)
				poll_error = std::string("poll: ") + strerror(errno);
			hung = true;
			// The launcher has not been waited for yet, so its id cannot have passed to another
			// process, however fast ids wrap.
			kill(-launcher, SIGKILL);
			break;
		}
		for (int i = 0; i < 2; i++) {
			if (fds[i].fd < 0 || fds[i].revents == 0)
				continue;
			char buffer[256];
			ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
			if (got > 0) {
				text[i].append(buffer, (size_t)got);
			} else {
				close(fds[i].fd);
				// poll skips negative descriptors and clears their revents, so a finished stream
				// drops out while the other is still read.
				fds[i].fd = -1;
				open_streams--;
			}
		}
	}
	for (pollfd &fd : fds)
		if (fd.fd >= 0)
			close(fd.fd);
	int status;
	pid_t waited;
	// Reaping comes before the error returns below, so a hung check also gives its id back to the
	// small range.
	while ((waited = waitpid(launcher, &status, 0)) == -1 && errno == EINTR)
		;
	if (waited != launcher)
		return std::string("waitpid: ") + strerror(errno);
	if (!poll_error.empty())
		return poll_error;
	if (hung)
		return "no end within " + std::to_string(check_time_limit_ms) + " ms";
	int fork_id, exec_id, length = 0;
	// Comparing length with the size rejects text after the verdict: "OK: Fork PID 301 == Exec PID
	// 301" and its newline make 33 characters, so a longer message fails. The upper bound shows
	// that the lowered pid_max was in force.
	bool ok_line = sscanf(text[1].c_str(), "OK: Fork PID %d == Exec PID %d\n%n",
	                   &fork_id, &exec_id, &length) == 2 &&
	    (size_t)length == text[1].size() && fork_id == exec_id &&
	    fork_id > 0 && fork_id < lowered_pid_max;
	if (!ok_line || !text[0].empty() || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return "status " + std::to_string(status) + ", stdout '" + text[0] +
		    "', stderr '" + text[1] + "'";
	return "";
}

static void worker(const char *program, long count, double deadline, Totals &totals,
    std::vector<pid_t> *launchers)
{
	// The atomic increment hands each index to one thread. The deadline is tested only between
	// checks, so one already started still runs to its end.
	for (long index; (index = totals.next++) < count;) {
		if (seconds_now() > deadline) {
			totals.out_of_time = true;
			return;
		}
		pid_t launcher = -1;
		std::string failure = one_check(program, launcher);
		if (failure.empty()) {
			totals.passed++;
		} else {
			totals.failed++;
			report(totals, failure);
		}
		if (launchers != nullptr)
			launchers->push_back(launcher);
	}
}

// Runs as the first process of the new PID namespace.
static int run_in_namespace(const char *program)
{
	// Private propagation keeps the new /proc mount from spreading to the machine's mount
	// namespace. The fresh mount shows this PID namespace instead of the outer one.
	if (unshare(CLONE_NEWNS) == -1 ||
	    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1 ||
	    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == -1) {
		printf("cannot mount a private /proc: %s\n", strerror(errno));
		return 1;
	}
	long pid_max = 0;
	if (!write_long("/proc/sys/kernel/pid_max", lowered_pid_max) ||
	    !read_long("/proc/sys/kernel/pid_max", pid_max) || pid_max != lowered_pid_max) {
		printf("skipped: cannot lower pid_max in a PID namespace (%s)\n", strerror(errno));
		return skipped;
	}

	unsigned cores = std::thread::hardware_concurrency();
	if (cores == 0)
		cores = 2;
	// With 4 cores this gives 8000 checks on 8 threads; from 20 cores up the cap of 40000 applies.
	long count = std::min(max_checks, checks_per_core * (long)cores);
	unsigned threads = 2 * cores;
	Totals totals;
	std::vector<pid_t> first_thread_launchers;
	double start = seconds_now();
	std::vector<std::thread> workers;
	// Only the first thread gets a vector, so it needs no lock, and it is read after the joins.
	for (unsigned i = 0; i < threads; i++)
		workers.emplace_back(worker, program, count, start + time_limit_s, std::ref(totals),
		    i == 0 ? &first_thread_launchers : nullptr);
	for (std::thread &thread : workers)
		thread.join();
	double elapsed = seconds_now() - start;

	// The ids one thread got increase until they wrap back to the bottom.
	long wraps = 0;
	// Launcher ids 950, 990, 305 count as one wrap, at the drop from 990 to 305.
	for (size_t i = 1; i < first_thread_launchers.size(); i++)
		if (first_thread_launchers[i] < first_thread_launchers[i - 1])
			wraps++;

	printf("%ld checks in %.2f s (%.0f checks/s) on %u threads over %u cores: "
	    "%ld passed, %ld failed; ids wrapped around %ld times under pid_max %ld\n",
	    totals.passed + totals.failed, elapsed, (double)(totals.passed + totals.failed) / elapsed,
	    threads, cores, totals.passed.load(), totals.failed.load(), wraps, pid_max);
	if (totals.out_of_time) {
		printf("FAILED: not done within %d s: %ld of %ld checks ran\n", time_limit_s,
		    totals.passed + totals.failed, count);
		return 1;
	}
	if (totals.passed != count) {
		printf("FAILED: %ld of %ld checks passed\n", totals.passed.load(), count);
		return 1;
	}
	if (wraps < 2) {
		printf("FAILED: ids wrapped around only %ld times\n", wraps);
		return 1;
	}
	return 0;
}

int main(int argc, char *argv[])
{
	if (argc != 3) {
		fprintf(stderr, "usage: wrapping_ids PROGRAM EMULATED\n");
		return 2;
	}
	// The forked child leaves through _exit, which does not flush stdio. Line buffering gets its
	// messages out even when standard output is a pipe or a file.
	setvbuf(stdout, nullptr, _IOLBF, 0);
	if (strcmp(argv[2], "true") == 0) {
		printf("skipped: an emulated check costs 14 to 20 native ones; the load test "
		    "runs on the x86 variants, where the kernel alone is under load\n");
		return skipped;
	}
	if (geteuid() != 0) {
		printf("skipped: needs root to make a PID namespace and lower its pid_max\n");
		return skipped;
	}
	// Before 6.14 pid_max is one global setting: lowering it "in" the
	// namespace would lower it for the whole machine.
	utsname system;
	int major = 0, minor = 0;
	if (uname(&system) == 0)
		sscanf(system.release, "%d.%d", &major, &minor);
	if (major < 6 || (major == 6 && minor < 14)) {
		printf("skipped: per-namespace pid_max needs Linux 6.14 or later; this is %s\n",
		    system.release);
		return skipped;
	}
	long host_pid_max_before = 0, host_pid_max_after = 0;
	if (!read_long("/proc/sys/kernel/pid_max", host_pid_max_before)) {
		printf("cannot read /proc/sys/kernel/pid_max: %s\n", strerror(errno));
		return 1;
	}

	// unshare moves only later children into the new namespace. This process stays outside, so it
	// can still compare the machine's pid_max afterwards.
	if (unshare(CLONE_NEWPID) == -1) {
		printf("skipped: cannot make a PID namespace: %s\n", strerror(errno));
		return skipped;
	}
	pid_t first = fork();
	if (first == -1) {
		printf("fork: %s\n", strerror(errno));
		return 1;
	}
	if (first == 0)
		_exit(run_in_namespace(argv[1]));
	int status;
	pid_t waited;
	while ((waited = waitpid(first, &status, 0)) == -1 && errno == EINTR)
		;
	if (waited != first) {
		printf("FAILED: waitpid: %s\n", strerror(errno));
		return 1;
	}

	read_long("/proc/sys/kernel/pid_max", host_pid_max_after);
	if (host_pid_max_after != host_pid_max_before) {
		write_long("/proc/sys/kernel/pid_max", host_pid_max_before);
		printf("FAILED: the machine's pid_max changed from %ld to %ld; restored\n",
		    host_pid_max_before, host_pid_max_after);
		return 1;
	}
	// Passes on 0, 1 or 77 from the child; death by a signal counts as a failure.
	return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
