// Drives the built exec-pid-check as its users do: a real process with an
// exact argument vector, environment, descriptors and signal dispositions.
// Each case compares standard error byte for byte, expects nothing on
// standard output and checks the exit status.
#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
#include <cstdio>
#include <string>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "elf_file.hpp"
#include "process.hpp"
#include "program.hpp"

TEST(OrdinaryRun, WritesOneOkLineWithTheChildsIdAndExitsZero)
{
	Outcome outcome = run(ordinary_run());
	long id = expect_ok_check(outcome);
	EXPECT_NE(id, outcome.pid) << "the verdict must come from the child";
}

TEST(OrdinaryRun, InAFreshPidNamespaceTheChildIsTheFirstFreeId)
{
	std::string why_not;
	if (!can_make_pid_namespace(why_not))
		GTEST_SKIP() << why_not;
	Launch launch = ordinary_run();
	launch.new_pid_namespace = true;
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.err, ok_line(first_child_in_new_pid_namespace));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 0");
}

// qemu-user makes threads of its own, which the kernel refuses in a process
// whose children go to another PID namespace: it aborts before any verdict.
static const std::string qemu_cannot_make_its_thread =
    "qemu: qemu_thread_create: Invalid argument\n";

// A child that is id 1 of its own namespace gives OK 1 == 1; under
// emulation, qemu-user's abort ends the run as qemu_ending says.
static void expect_ok_as_first_of_a_namespace(const Outcome &outcome, const char *qemu_ending)
{
	if (emulated) {
		EXPECT_EQ(outcome.err, qemu_cannot_make_its_thread);
		EXPECT_EQ(outcome.out, "");
		EXPECT_EQ(ending(outcome), qemu_ending);
		GTEST_SKIP() << "no verdict: " << qemu_cannot_make_its_thread;
	}
	EXPECT_EQ(outcome.err, ok_line(1));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 0");
}

// The child is the first process of a PID namespace the launcher is not in,
// as under unshare --pid without --fork: it is id 1, and its parent has no id
// there, so the child cannot compare its id with the launcher's.
TEST(OrdinaryRun, OnlyTheChildInAFreshPidNamespace)
{
	std::string why_not;
	if (!can_make_pid_namespace(why_not))
		GTEST_SKIP() << why_not;
	Launch launch = ordinary_run();
	launch.children_in_new_pid_namespace = true;
	expect_ok_as_first_of_a_namespace(run(launch), "signal 6");
}

// The launcher is id 1 of one namespace and its child id 1 of another nested
// in it: equal numbers, yet two processes.
TEST(OrdinaryRun, LauncherAndChildEachFirstOfTheirOwnPidNamespace)
{
	std::string why_not;
	if (!can_make_pid_namespace(why_not))
		GTEST_SKIP() << why_not;
	Launch launch = ordinary_run();
	launch.new_pid_namespace = true;
	launch.children_in_new_pid_namespace = true;
	// As the first process of its namespace qemu-user cannot end itself with
	// SIGABRT: the kernel drops signals sent from inside to a namespace's init
	// that it does not handle. glibc's abort then ends it with an instruction
	// that faults.
	expect_ok_as_first_of_a_namespace(run(launch), "signal 11");
}

TEST(OrdinaryRun, ExtraArgumentsChangeNothing)
{
	for (const std::vector<std::string> &extra : std::vector<std::vector<std::string>>{
	         {"17", "17"}, {"x", "y", "z"}, {"", ""}}) {
		Launch launch = ordinary_run();
		launch.argv.insert(launch.argv.end(), extra.begin(), extra.end());
		expect_ok_check(run(launch));
	}
}

TEST(OrdinaryRun, StartedWithSigchldIgnored)
{
	Launch launch = ordinary_run();
	launch.ignored_signals = {SIGCHLD};
	expect_ok_check(run(launch));
}

struct Conversion {
	const char *name;
	const char *argument;
	long fork_id;
};

class VerifierConversion : public testing::TestWithParam<Conversion> {};

TEST_P(VerifierConversion, ForeignIdGivesFail)
{
	Launch launch;
	launch.path = program;
	launch.argv = {program, GetParam().argument};
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.err, fail_line(GetParam().fork_id, outcome.pid));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
}

INSTANTIATE_TEST_SUITE_P(Table, VerifierConversion, testing::Values(
	Conversion{"letters", "abc", 0},
	Conversion{"empty", "", 0},
	Conversion{"blanks_digits_letters", "  42xyz", 42},
	Conversion{"minus", "-5", -5},
	Conversion{"plus", "+17", 17},
	Conversion{"every_white_space", " \t\n\v\f\r8", 8},
	Conversion{"leading_zeros", "007", 7},
	Conversion{"hex_prefix", "0x10", 0},
	Conversion{"sign_then_blank", "- 5", 0},
	Conversion{"two_signs", "--5", 0},
	Conversion{"largest", "2147483647", INT_MAX},
	Conversion{"one_past_largest", "2147483648", INT_MAX},
	Conversion{"far_past_largest", "99999999999999999999999", INT_MAX},
	Conversion{"smallest", "-2147483648", INT_MIN},
	Conversion{"one_past_smallest", "-2147483649", INT_MIN},
	Conversion{"far_past_smallest", "-99999999999999999999999", INT_MIN}),
	[](const testing::TestParamInfo<Conversion> &info) { return info.param.name; });

struct OwnIdArgument {
	const char *name;
	const char *argument;
};

class VerifierOwnId : public testing::TestWithParam<OwnIdArgument> {};

TEST_P(VerifierOwnId, GivesOkWithTheSameNumberTwice)
{
	Launch launch;
	launch.path = program;
	launch.argv = {program, GetParam().argument};
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.err, ok_line(outcome.pid));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 0");
}

INSTANTIATE_TEST_SUITE_P(Table, VerifierOwnId, testing::Values(
	OwnIdArgument{"plain", "%PID%"},
	OwnIdArgument{"blank_and_plus", " +%PID%"},
	OwnIdArgument{"leading_zeros", "000%PID%"},
	OwnIdArgument{"trailing_text", "%PID%trailing text"}),
	[](const testing::TestParamInfo<OwnIdArgument> &info) { return info.param.name; });

TEST(Verifier, RealChangeOfIdGivesFailWithBothNumbers)
{
	Launch launch;
	launch.path = FIXTURE_EXEC_FROM_THREAD;
	launch.argv = {launch.path, program};
	launch.side_channel = true;
	Outcome outcome = run(launch);
	long thread_id = std::stol(outcome.side);
	ASSERT_NE(thread_id, outcome.pid) << "the fixture's thread is not a second thread";
	EXPECT_EQ(outcome.err, fail_line(thread_id, outcome.pid));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
}

struct UnopenableStart {
	const char *name;
	std::vector<std::string> argv;
	std::string err;
};

// From Linux 5.18 the kernel turns an empty argument vector into one empty
// argument; before, the program sees no argument 0 at all.
static std::string exec_error_for_empty_vector()
{
	utsname system;
	int major = 0, minor = 0;
	if (uname(&system) == 0)
		sscanf(system.release, "%d.%d", &major, &minor);
	return major > 5 || (major == 5 && minor >= 18)
	    ? report("execv", ENOENT) : report("execv", EFAULT);
}

TEST(Launcher, ArgumentZeroThatExecvCannotOpen)
{
	std::string elsewhere = make_temp_directory();
	std::string not_executable = elsewhere + "/not-executable";
	FILE *file = fopen(not_executable.c_str(), "w");
	ASSERT_NE(file, nullptr);
	fclose(file);
	chmod(not_executable.c_str(), 0644);

	for (const UnopenableStart &start : std::vector<UnopenableStart>{
	         {"bare name found through PATH", {program_name}, report("execv", ENOENT)},
	         {"path that does not exist", {"/nonexistent/" + program_name},
	             report("execv", ENOENT)},
	         {"file without execute permission", {not_executable}, report("execv", EACCES)},
	         {"empty argument vector", {}, exec_error_for_empty_vector()}}) {
		SCOPED_TRACE(start.name);
		Launch launch;
		launch.path = program;
		launch.argv = start.argv;
		launch.env = with_loader_prefix({"PATH=" + program_directory + ":/usr/bin:/bin"});
		launch.cwd = elsewhere;
		Outcome outcome = run(launch);
		EXPECT_EQ(outcome.err, start.err);
		EXPECT_EQ(outcome.out, "");
		EXPECT_EQ(ending(outcome), "exit 1");
	}
	remove_tree(elsewhere);
}

TEST(Launcher, KernelRefusingTheFork)
{
	Launch launch = ordinary_run();
	launch.path = FIXTURE_REFUSE_SYSCALL;
	launch.argv = {launch.path, "fork", std::to_string(EAGAIN), program, by_relative_path};
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.err, report("fork", EAGAIN));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
}

// qemu-user's own fork, answered as below, runs its clean-up for a child in
// the process that still holds every thread of the parent, and now and then
// breaks its state (SIGSEGV, a double free) as it ends.
static const char fork_deceives_qemu[] = "a fork that makes no process deceives qemu-user itself";

// The kernel, or a layer, answers the fork with 0 and makes no process: the
// launcher must not take itself for its child, exec itself and pass its own
// id off as a child's.
static Outcome run_with_fork_making_no_process(bool new_pid_namespace)
{
	Launch launch = ordinary_run();
	launch.path = FIXTURE_REFUSE_SYSCALL;
	launch.argv = {launch.path, "fork", "0", program, by_relative_path};
	launch.new_pid_namespace = new_pid_namespace;
	return run(launch);
}

TEST(Launcher, ForkThatMakesNoProcess)
{
	if (emulated)
		GTEST_SKIP() << fork_deceives_qemu;
	Outcome outcome = run_with_fork_making_no_process(false);
	EXPECT_EQ(outcome.err, report("fork", ECHILD));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
}

// As the first process of a PID namespace, as in a container or as a
// kernel's init, the launcher's parent has no id there: after a fork that
// made no process the launcher, taking itself for its child, finds no
// parent, as a child in a PID namespace of its own would.
TEST(Launcher, ForkThatMakesNoProcessAsTheFirstOfAPidNamespace)
{
	if (emulated)
		GTEST_SKIP() << fork_deceives_qemu;
	std::string why_not;
	if (!can_make_pid_namespace(why_not))
		GTEST_SKIP() << why_not;
	Outcome outcome = run_with_fork_making_no_process(true);
	EXPECT_EQ(outcome.err, report("fork", ECHILD));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
}

TEST(Launcher, AsprintfFailingInTheChild)
{
	if (!program_is_dynamic())
		GTEST_SKIP() << "a preloaded library cannot reach a statically linked program";
	Launch launch = ordinary_run();
	launch.env.push_back(std::string("LD_PRELOAD=") + FIXTURE_FAILING_ASPRINTF);
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.err, report("asprintf\n", ENOMEM));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
}

static std::vector<std::string> split_at_nul(const std::string &record)
{
	std::vector<std::string> fields;
	for (size_t start = 0, end; (end = record.find('\0', start)) != std::string::npos;
	     start = end + 1)
		fields.push_back(record.substr(start, end - start));
	return fields;
}

// qemu-user builds its guest's environment afresh when it starts: entries
// without '=' and all but the last of a name are dropped, and the order is
// reversed. The launcher passes on what it was given, so under emulation the
// re-executed image sees the environment in that form.
static std::vector<std::string> as_the_launcher_sees_it(const std::vector<std::string> &env)
{
	if (!emulated)
		return env;
	std::vector<std::string> seen;
	for (size_t i = env.size(); i-- > 0;) {
		size_t equals = env[i].find('=');
		if (equals == std::string::npos)
			continue;
		std::string name = env[i].substr(0, equals + 1);
		bool later_one_kept = false;
		for (const std::string &kept : seen)
			later_one_kept = later_one_kept || kept.compare(0, name.size(), name) == 0;
		if (!later_one_kept)
			seen.push_back(env[i]);
	}
	return seen;
}

TEST(Launcher, ReExecutedImageGetsOnlyItsIdAndTheSameEnvironment)
{
	const std::string recorder = FIXTURE_RECORD_EXEC;
	const std::vector<std::string> environment = with_loader_prefix({
		"PATH=/usr/bin:/bin", "EMPTY=", "SPACES=a  b ", "NEWLINE=x\ny",
		"NO_EQUALS_SIGN", "TWICE=1", "TWICE=2", "LD_BIND_NOW=1"});
	for (const std::vector<std::string> &extra : std::vector<std::vector<std::string>>{
	         {}, {"one", "two"}, {"1", "2", "3"}}) {
		Launch launch;
		launch.path = program;
		launch.argv = {recorder};
		launch.argv.insert(launch.argv.end(), extra.begin(), extra.end());
		launch.env = environment;
		launch.side_channel = true;
		Outcome outcome = run(launch);
		std::vector<std::string> record = split_at_nul(outcome.side);
		ASSERT_GE(record.size(), 4u) << "nothing recorded; stderr: " << outcome.err;
		EXPECT_EQ(record[0], "2");
		EXPECT_EQ(record[1], recorder);
		EXPECT_EQ(record[2], record[3]) << "the id argument is not the recorder's own id";
		EXPECT_NE(record[3], std::to_string(outcome.pid));
		EXPECT_EQ(std::vector<std::string>(record.begin() + 4, record.end()),
		    as_the_launcher_sees_it(environment));
		EXPECT_EQ(outcome.err, "");
		EXPECT_EQ(outcome.out, "");
		EXPECT_EQ(ending(outcome), "exit 0");
	}
}

struct ChildEnding {
	const char *name;
	const char *outcome;
	bool ignore_sigchld;
	const char *launcher_ending;
};

class LauncherStatus : public testing::TestWithParam<ChildEnding> {};

TEST_P(LauncherStatus, FollowsTheChild)
{
	Launch launch;
	launch.path = program;
	launch.argv = {FIXTURE_CHILD_OUTCOME};
	launch.env.push_back(std::string("CHILD_OUTCOME=") + GetParam().outcome);
	if (GetParam().ignore_sigchld)
		launch.ignored_signals = {SIGCHLD};
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), GetParam().launcher_ending);
}

INSTANTIATE_TEST_SUITE_P(Table, LauncherStatus, testing::Values(
	ChildEnding{"exit_0", "exit:0", false, "exit 0"},
	ChildEnding{"exit_1", "exit:1", false, "exit 1"},
	ChildEnding{"exit_2", "exit:2", false, "exit 1"},
	ChildEnding{"exit_255", "exit:255", false, "exit 1"},
	ChildEnding{"killed_by_TERM", "signal:TERM", false, "exit 1"},
	ChildEnding{"killed_by_KILL", "signal:KILL", false, "exit 1"},
	ChildEnding{"exit_0_sigchld_ignored", "exit:0", true, "exit 0"},
	ChildEnding{"exit_3_sigchld_ignored", "exit:3", true, "exit 1"},
	ChildEnding{"killed_sigchld_ignored", "signal:KILL", true, "exit 1"}),
	[](const testing::TestParamInfo<ChildEnding> &info) { return info.param.name; });

// The id that tests/fixtures/child_outcome.sh wrote to the side channel
// before it became the verifier, or -1.
static long id_of_verifying_child(const Outcome &outcome)
{
	long id = -1;
	if (sscanf(outcome.side.c_str(), "%ld", &id) != 1 || outcome.side != std::to_string(id) + "\n")
		return -1;
	return id;
}

TEST(LauncherStatus, FailVerdictOfTheChild)
{
	Launch launch;
	launch.path = program;
	launch.argv = {FIXTURE_CHILD_OUTCOME};
	launch.env.push_back("CHILD_OUTCOME=verify:0");
	launch.env.push_back("EXEC_PID_CHECK=" + program);
	launch.side_channel = true;
	Outcome outcome = run(launch);
	long exec_id = id_of_verifying_child(outcome);
	ASSERT_GT(exec_id, 0) << "side channel: '" << outcome.side << "'; stderr: " << outcome.err;
	EXPECT_EQ(outcome.err, fail_line(0, exec_id));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
}

// Reads from descriptor until it has a line, or until its end when whole_stream;
// gives up after 10 s without a byte.
static std::string read_side(int descriptor, bool whole_stream)
{
	std::string text;
	for (char byte; whole_stream || text.empty() || text.back() != '\n';) {
		pollfd ready = {descriptor, POLLIN, 0};
		if (poll(&ready, 1, 10000) != 1 || read(descriptor, &byte, 1) != 1)
			break;
		text += byte;
	}
	return text;
}

// A sandbox may order the launcher to end with its parent (a parent-death
// signal, as bwrap --die-with-parent gives): the check must keep that order.
// A middle process starts the launcher with SIGKILL as that signal and ends
// once the launcher's child runs; the child, the fixture, tells whether its
// parent, the launcher, ends too.
TEST(Launcher, KeepsTheParentDeathSignalItWasGiven)
{
	int side[2], go[2];
	ASSERT_EQ(pipe2(side, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
	std::vector<std::string> env = with_loader_prefix({"PATH=/usr/bin:/bin",
	    "CHILD_OUTCOME=watch-parent"});
	std::vector<char *> envp;
	for (std::string &entry : env)
		envp.push_back(entry.data());
	envp.push_back(nullptr);
	std::string fixture = FIXTURE_CHILD_OUTCOME;
	char *argv[] = {fixture.data(), nullptr};

	pid_t middle = fork();
	ASSERT_NE(middle, -1);
	if (middle == 0) {
		pid_t launcher = fork();
		if (launcher == 0) {
			if (prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && dup2(side[1], 3) == 3)
				execve(program.c_str(), argv, envp.data());
			_exit(127);
		}
		close(side[1]);
		char byte;
		_exit(launcher != -1 && read(go[0], &byte, 1) == 1 ? 0 : 127);
	}
	close(side[1]);
	close(go[0]);
	std::string started = read_side(side[0], false);
	EXPECT_EQ(write(go[1], "", 1), 1);
	close(go[1]);
	int middle_status = -1;
	EXPECT_EQ(waitpid(middle, &middle_status, 0), middle);
	std::string then = read_side(side[0], true);
	close(side[0]);
	EXPECT_EQ(started, "started\n");
	EXPECT_EQ(middle_status, 0);
	EXPECT_EQ(then, "parent ended\n");
}

TEST(Linkage, ArchitectureAndNeededLibraries)
{
	ElfFacts facts = read_elf_facts(program);
	ASSERT_EQ(facts.error, "");
	EXPECT_EQ(facts.elf_class, EXPECTED_ELF_CLASS);
	EXPECT_EQ(facts.byte_order, EXPECTED_ELF_DATA);
	EXPECT_EQ(facts.machine, EXPECTED_ELF_MACHINE);
	EXPECT_EQ(facts.interpreter, EXPECTED_DYNAMIC ? EXPECTED_LOADER : "");
	std::vector<std::string> only_the_c_library;
	if (EXPECTED_DYNAMIC)
		only_the_c_library = {EXPECTED_LIBC_SONAME};
	EXPECT_EQ(facts.needed, only_the_c_library);
}

// A root holding nothing but the executable: no loader, no C library.
TEST(EmptyRoot, OnlyTheStaticBuildRuns)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "chroot needs root";
	std::string root = make_temp_directory();
	ASSERT_TRUE(copy_program_into(root));

	Launch launch;
	launch.path = "/exec-pid-check";
	launch.argv = {"/exec-pid-check"};
	launch.env = {};
	launch.root = root;
	Outcome outcome = run(launch);
	if (program_is_dynamic() && emulated) {
		// The kernel starts the emulator, opened when its handler was
		// registered, under the handler's name; it finds no loader.
		EXPECT_EQ(outcome.err, std::string(QEMU_NAME "-binfmt-P: Could not open '") +
		    EXPECTED_LOADER + "': No such file or directory\n")
		    << "a dynamic build should need its loader";
		EXPECT_EQ(ending(outcome), "exit 255");
		EXPECT_EQ(outcome.out, "");
	} else if (program_is_dynamic()) {
		EXPECT_EQ(outcome.err,
		    "test harness: execve /exec-pid-check: No such file or directory\n")
		    << "a dynamic build should need its loader";
		EXPECT_EQ(ending(outcome), "exit 127");
		EXPECT_EQ(outcome.out, "");
	} else {
		expect_ok_check(outcome);
	}
	remove_tree(root);
}

// The kernel, or a layer that stands in for it, gives no thread id: equal
// non-ids on both sides of the exec must never read as a kept id.
struct RefusedGettid {
	const char *name;
	int error;
	const char *verifier_argument; // nullptr: the whole check
	int reported;                  // the error number in the report
};

class GettidRefused : public testing::TestWithParam<RefusedGettid> {};

TEST_P(GettidRefused, ReportsAndGivesNoVerdict)
{
	Launch launch = ordinary_run();
	launch.path = FIXTURE_REFUSE_SYSCALL;
	launch.argv = {launch.path, "gettid", std::to_string(GetParam().error), program,
	    by_relative_path};
	if (GetParam().verifier_argument != nullptr)
		launch.argv.push_back(GetParam().verifier_argument);
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.err, report("gettid", GetParam().reported));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
}

// A return of 0 with no error is reported as ERANGE: no thread has that id.
INSTANTIATE_TEST_SUITE_P(Table, GettidRefused, testing::Values(
	RefusedGettid{"check_not_implemented", ENOSYS, nullptr, ENOSYS},
	RefusedGettid{"check_not_permitted", EPERM, nullptr, EPERM},
	RefusedGettid{"check_answered_zero", 0, nullptr, ERANGE},
	RefusedGettid{"verifier_minus_one_not_implemented", ENOSYS, "-1", ENOSYS},
	RefusedGettid{"verifier_minus_one_not_permitted", EPERM, "-1", EPERM},
	RefusedGettid{"verifier_zero_answered_zero", 0, "0", ERANGE}),
	[](const testing::TestParamInfo<RefusedGettid> &info) { return info.param.name; });

// Where the OK line cannot be written in full, the check has not passed.
struct UnwritableVerdict {
	const char *name;
	ErrorSink err_to;
	std::vector<int> ignored_signals;
	long file_size_limit;
	const char *written; // what reaches the file, for ErrorSink::file
};

class VerdictWrite : public testing::TestWithParam<UnwritableVerdict> {};

TEST_P(VerdictWrite, FailingOrShortGivesStatusOne)
{
	std::string scratch = make_temp_directory();
	Launch launch = ordinary_run();
	launch.err_to = GetParam().err_to;
	launch.err_file = scratch + "/err";
	launch.ignored_signals = GetParam().ignored_signals;
	launch.file_size_limit = GetParam().file_size_limit;
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
	if (GetParam().err_to == ErrorSink::file) {
		EXPECT_EQ(read_file(launch.err_file), GetParam().written);
	}
	remove_tree(scratch);
}

INSTANTIATE_TEST_SUITE_P(Table, VerdictWrite, testing::Values(
	UnwritableVerdict{"closed", ErrorSink::closed, {}, -1, ""},
	UnwritableVerdict{"dev_full", ErrorSink::dev_full, {}, -1, ""},
	UnwritableVerdict{"pipe_without_reader_sigpipe_ignored", ErrorSink::pipe_without_reader,
	    {SIGPIPE}, -1, ""},
	UnwritableVerdict{"pipe_without_reader_sigpipe_default", ErrorSink::pipe_without_reader,
	    {}, -1, ""},
	UnwritableVerdict{"file_size_limit_cuts_the_line", ErrorSink::file, {SIGXFSZ}, 10,
	    "OK: Fork P"},
	UnwritableVerdict{"file_size_limit_zero", ErrorSink::file, {SIGXFSZ}, 0, ""}),
	[](const testing::TestParamInfo<UnwritableVerdict> &info) { return info.param.name; });

TEST(VerdictWrite, ToAFileGivesTheWholeLine)
{
	std::string scratch = make_temp_directory();
	Launch launch = ordinary_run();
	launch.err_to = ErrorSink::file;
	launch.err_file = scratch + "/err";
	Outcome outcome = run(launch);
	outcome.err = read_file(launch.err_file);
	expect_ok_check(outcome);
	remove_tree(scratch);
}

// The launcher reports while its orphaned child writes its verdict. The
// verdict is one write; musl's perror writes its report in pieces, so the
// verdict may fall between them.
static void expect_fail_verdict_beside_report(const Outcome &outcome, long fork_id,
    long exec_id, const std::string &wait_report)
{
	std::string verdict = fail_line(fork_id, exec_id);
	size_t at = outcome.err.find(verdict);
	ASSERT_NE(at, std::string::npos) << "no '" << verdict << "' in: " << outcome.err;
	std::string rest = outcome.err.substr(0, at) + outcome.err.substr(at + verdict.size());
	EXPECT_EQ(rest, wait_report) << outcome.err;
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
}

// A layer whose wait returns 0, or an error, without the child's status: the
// launcher must not pass on a status it never got, here after a FAIL.
TEST(Launcher, WaitThatDoesNotReturnTheChild)
{
	for (int error : {0, EINVAL}) {
		SCOPED_TRACE("wait answered with errno " + std::to_string(error));
		Launch launch;
		launch.path = FIXTURE_REFUSE_SYSCALL;
		launch.argv = {launch.path, "wait", std::to_string(error), program,
		    FIXTURE_CHILD_OUTCOME};
		launch.env.push_back("CHILD_OUTCOME=verify:0");
		launch.env.push_back("EXEC_PID_CHECK=" + program);
		launch.side_channel = true;
		Outcome outcome = run(launch);
		long exec_id = id_of_verifying_child(outcome);
		ASSERT_GT(exec_id, 0) << "side channel: '" << outcome.side << "'; stderr: "
		                      << outcome.err;
		expect_fail_verdict_beside_report(outcome, 0, exec_id,
		    report("waitpid", error == 0 ? ECHILD : error));
	}
}

// strace injects what a faulty layer answers: a system call is skipped and
// returns the number given, with no error.
class InjectedByStrace : public testing::Test {
protected:
	void SetUp() override
	{
		if (emulated)
			GTEST_SKIP() << "strace would trace qemu-user's host calls, not the program's";
		strace = find_in_path("strace");
		if (strace.empty())
			GTEST_SKIP() << "strace is not installed: apt-get install strace";
		Launch probe;
		probe.path = strace;
		probe.argv = {"strace", "-o", "/dev/null", "/bin/true"};
		Outcome outcome = run(probe);
		if (ending(outcome) != "exit 0")
			GTEST_SKIP() << "strace cannot trace here: " << outcome.err;
	}
	// strace writes its record of the calls to the side channel.
	Launch under_strace(const std::vector<std::string> &injections,
	    const std::vector<std::string> &command)
	{
		Launch launch = ordinary_run();
		launch.path = strace;
		launch.argv = {"strace", "-f", "-qq", "-o", "/dev/fd/3"};
		launch.side_channel = true;
		for (const std::string &injection : injections) {
			launch.argv.push_back("-e");
			launch.argv.push_back("inject=" + injection);
		}
		launch.argv.insert(launch.argv.end(), command.begin(), command.end());
		return launch;
	}
	std::string strace;
};

// strace counts each process's calls from its first. The launcher asks gettid
// and getpid once each before it forks; the child asks once before its exec
// and once more as the verifier. musl's fork asks the kernel for the child's
// thread id itself, first.
static const long forged_id = 77777;

static std::string forged(const std::string &call, const std::string &when)
{
	return call + ":retval=" + std::to_string(forged_id) + ":when=" + when;
}

// The verifier's gettid and getpid alike return a number that is not its id.
static const std::vector<std::string> forged_verifier_id = {
	forged("gettid", musl ? "3" : "2"), forged("getpid", "2")};

// The child's gettid and getpid alike return a number that is not its id; so
// do the launcher's, which come first in their own process.
static const std::vector<std::string> forged_fork_id = {
	forged("gettid", musl ? "1..2" : "1"), forged("getpid", "1")};

struct TracedExec {
	long id = -1;         // as strace saw the process that made it
	std::string argument; // the id it passed on
};

// The launcher's child's exec of the program with an id, in strace's record.
static TracedExec verifier_exec_in_trace(const std::string &trace)
{
	TracedExec found;
	std::string call = "execve(\"" + by_relative_path + "\", [\"" + by_relative_path + "\", \"";
	size_t at = trace.find(call);
	if (at == std::string::npos)
		return found;
	size_t line = trace.rfind('\n', at);
	line = line == std::string::npos ? 0 : line + 1;
	char *end;
	long id = strtol(trace.c_str() + line, &end, 10);
	size_t argument = at + call.size(), argument_end = trace.find("\"]", argument);
	if (end == trace.c_str() + line || trace.find_first_not_of(' ', end - trace.c_str()) != at ||
	    argument_end == std::string::npos)
		return found;
	found.id = id;
	found.argument = trace.substr(argument, argument_end - argument);
	return found;
}

// The wait returns the child's id but writes no status: whatever the status
// variable held must not become the launcher's status, here after a FAIL. In a
// fresh PID namespace the ids come in order, so a first run without the
// wait's injection names the child's id (in strace's record), which the
// second run's wait returns.
TEST_F(InjectedByStrace, WaitReturningTheChildWithoutItsStatus)
{
	std::string why_not;
	if (!can_make_pid_namespace(why_not))
		GTEST_SKIP() << why_not;
	Launch launch = under_strace(forged_verifier_id, {by_relative_path});
	launch.new_pid_namespace = true;
	Outcome outcome = run(launch);
	long child_id = verifier_exec_in_trace(outcome.side).id;
	ASSERT_GT(child_id, 0) << outcome.side << outcome.err;

	std::vector<std::string> injections = forged_verifier_id;
	injections.push_back("wait4:retval=" + std::to_string(child_id));
	launch = under_strace(injections, {by_relative_path});
	launch.new_pid_namespace = true;
	outcome = run(launch);
	ASSERT_EQ(verifier_exec_in_trace(outcome.side).id, child_id)
	    << "the child's id changed between the runs: " << outcome.side;
	expect_fail_verdict_beside_report(outcome, child_id, forged_id, report("waitpid", ECHILD));
}

// A layer that answers gettid with one number in every process would give
// equal ids on both sides of the exec; that number is no process's id.
TEST_F(InjectedByStrace, GettidSameNumberInEveryProcess)
{
	for (const std::vector<std::string> &command : std::vector<std::vector<std::string>>{
	         {by_relative_path}, {by_relative_path, "1234"}}) {
		SCOPED_TRACE(command.size() == 1 ? "the whole check" : "the verifier alone");
		Outcome outcome = run(under_strace({"gettid:retval=1234"}, command));
		EXPECT_EQ(outcome.err, report("gettid", ERANGE));
		EXPECT_EQ(outcome.out, "");
		EXPECT_EQ(ending(outcome), "exit 1");
	}
}

// A layer that answers gettid and getpid alike with one number in every
// process gives the child the launcher's id: no new process, whatever the
// verifier would say.
TEST_F(InjectedByStrace, GettidAndGetpidSameNumberInEveryProcess)
{
	Outcome outcome = run(under_strace({"gettid:retval=1234", "getpid:retval=1234"},
	    {by_relative_path}));
	EXPECT_EQ(outcome.err, report("fork", ECHILD));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
	EXPECT_EQ(verifier_exec_in_trace(outcome.side).id, -1) << outcome.side;
}

// A fork that makes no process yet returns 0 leaves the launcher taking
// itself for the child: it must not exec itself and pass its own id off as
// a child's.
TEST_F(InjectedByStrace, ForkThatMakesNoProcess)
{
	Outcome outcome = run(under_strace({"fork,vfork,clone,clone3:retval=0:when=1"},
	    {by_relative_path}));
	EXPECT_EQ(outcome.err, report("fork", ECHILD));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
	EXPECT_EQ(verifier_exec_in_trace(outcome.side).id, -1) << outcome.side;
}

// When gettid and getpid both lie alike in the verifier, its id is not the
// one the child recorded: the check says FAIL.
TEST_F(InjectedByStrace, VerifierIdForgedInBothCallsGivesFail)
{
	Outcome outcome = run(under_strace(forged_verifier_id, {by_relative_path}));
	TracedExec verifier = verifier_exec_in_trace(outcome.side);
	ASSERT_GT(verifier.id, 0) << outcome.side << outcome.err;
	EXPECT_EQ(verifier.argument, std::to_string(verifier.id));
	EXPECT_EQ(outcome.err, fail_line(verifier.id, forged_id));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
}

// When gettid and getpid both lie alike in the child, the verifier's own true
// id still differs: the check says FAIL. strace forges the launcher's first
// calls too, so the child must be where the launcher's id is no measure: the
// first process of a PID namespace of its own, its parent outside, as under
// unshare --pid without --fork. There the verifier's true id is 1.
TEST_F(InjectedByStrace, ForkIdForgedInBothCallsGivesFail)
{
	std::string why_not;
	if (!can_make_pid_namespace(why_not))
		GTEST_SKIP() << why_not;
	std::string unshare = find_in_path("unshare");
	if (unshare.empty())
		GTEST_SKIP() << "unshare is not installed: apt-get install util-linux";
	// unshare, traced too, asks neither gettid nor getpid before it becomes
	// the launcher.
	Outcome outcome = run(under_strace(forged_fork_id, {unshare, "--pid", by_relative_path}));
	EXPECT_EQ(verifier_exec_in_trace(outcome.side).argument, std::to_string(forged_id))
	    << outcome.side;
	EXPECT_EQ(outcome.err, fail_line(forged_id, 1));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
}

// On a terminal the program waits for its output to be sent. From a
// background process group that wait must not stop it with SIGTTOU.
struct TerminalRun {
	const char *name;
	bool in_background;
	const char *verifier_argument; // nullptr: the whole check
};

class OnATerminal : public testing::TestWithParam<TerminalRun> {};

TEST_P(OnATerminal, GivesTheVerdictAndItsStatus)
{
	Launch launch = ordinary_run();
	launch.err_to = ErrorSink::terminal;
	launch.in_background = GetParam().in_background;
	if (GetParam().verifier_argument != nullptr) {
		// In the background the session leader stands between, so the
		// verifier's id is not the started process's: the fixture that
		// becomes the verifier tells it.
		launch.path = FIXTURE_CHILD_OUTCOME;
		launch.argv = {FIXTURE_CHILD_OUTCOME};
		launch.env.push_back(std::string("CHILD_OUTCOME=verify:") +
		    GetParam().verifier_argument);
		launch.env.push_back("EXEC_PID_CHECK=" + program);
		launch.side_channel = true;
	}
	Outcome outcome = run(launch);
	if (GetParam().verifier_argument == nullptr) {
		expect_ok_check(outcome);
	} else {
		long exec_id = id_of_verifying_child(outcome);
		ASSERT_GT(exec_id, 0) << "side channel: '" << outcome.side << "'; stderr: "
		                      << outcome.err;
		EXPECT_EQ(exec_id != outcome.pid, GetParam().in_background)
		    << "the verifier is the started process exactly in the foreground";
		EXPECT_EQ(outcome.err, fail_line(5, exec_id));
		EXPECT_EQ(outcome.out, "");
		EXPECT_EQ(ending(outcome), "exit 1");
	}
}

INSTANTIATE_TEST_SUITE_P(Table, OnATerminal, testing::Values(
	TerminalRun{"foreground_check", false, nullptr},
	TerminalRun{"background_check", true, nullptr},
	TerminalRun{"foreground_verifier_fail", false, "5"},
	TerminalRun{"background_verifier_fail", true, "5"}),
	[](const testing::TestParamInfo<TerminalRun> &info) { return info.param.name; });

// The launcher's child re-executes argument 0 with execv, so a foreign
// program needs the kernel's handler for its own child, not only for its
// start. With no handler, the emulator started by hand runs the launcher,
// and the child's exec is refused.
TEST(Emulation, WithoutABinfmtHandlerTheChildsExecFails)
{
	if (!emulated)
		GTEST_SKIP() << "this variant runs natively; no handler is involved";
	Launch launch = ordinary_run();
	launch.without_binfmt_handlers = true;
	Outcome outcome = run(launch);
	EXPECT_EQ(outcome.err, "test harness: execve " + program + ": Exec format error\n");
	EXPECT_EQ(ending(outcome), "exit 127");

	launch.path = qemu_user_program();
	launch.argv = {launch.path, by_relative_path};
	outcome = run(launch);
	EXPECT_EQ(outcome.err, report("execv", ENOEXEC));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
}
