// The check run under the tools its users wrap it in. Each case runs the real
// tool and checks that the verdict's numbers belong to the process that ran,
// as the tool itself recorded it.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "process.hpp"
#include "program.hpp"

static bool has_line_matching(const std::string &text, const std::string &pattern)
{
	std::regex wanted(pattern);
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);)
		if (std::regex_match(line, wanted))
			return true;
	return false;
}

static std::string missing(const std::string &tool, const std::string &package)
{
	return tool + " is not installed: apt-get install " + package;
}

static std::string number(long value)
{
	return std::to_string(value);
}

// ptrace may be forbidden (a container, Yama): then strace cannot run at all.
static std::string why_strace_cannot_trace(const std::string &strace)
{
	Launch probe;
	probe.path = strace;
	probe.argv = {"strace", "-o", "/dev/null", "/bin/true"};
	Outcome outcome = run(probe);
	if (ending(outcome) == "exit 0")
		return "";
	return "strace cannot trace here: " + outcome.err;
}

class UnderTool : public testing::Test {
protected:
	void SetUp() override { scratch = make_temp_directory(); }
	void TearDown() override { remove_tree(scratch); }
	std::string scratch;
};

class UnderStrace : public UnderTool {
protected:
	void SetUp() override
	{
		UnderTool::SetUp();
		if (emulated)
			GTEST_SKIP() << "strace would trace qemu-user's host calls, not the program's";
		strace = find_in_path("strace");
		if (strace.empty())
			GTEST_SKIP() << missing("strace", "strace");
		if (std::string why = why_strace_cannot_trace(strace); !why.empty())
			GTEST_SKIP() << why;
	}
	std::string strace;
};

TEST_F(UnderStrace, FollowingForks)
{
	Launch launch = ordinary_run();
	launch.path = strace;
	launch.argv = {"strace", "-f", "-o", scratch + "/trace", "-e", "trace=execve",
	    by_relative_path};
	Outcome outcome = run(launch);
	record_proof("strace -f", "strace", outcome, "under ptrace");
	long id = expect_ok_check(outcome);
	std::string trace = read_file(scratch + "/trace");
	EXPECT_TRUE(has_line_matching(trace, number(id) + " +execve\\(\"\\./" + program_name +
	    "\", \\[\"\\./" + program_name + "\", \"" + number(id) + "\"\\].* = 0")) << trace;
}

// The negative control: strace makes the verifier's gettid, and its getpid
// that the program compares it with, return an id that no process can have,
// so the ids really differ.
TEST_F(UnderStrace, InjectingAForeignIdGivesFail)
{
	const std::string injected = "99999999"; // above the kernel's largest pid_max
	// strace counts per process. The launcher asks each once before its fork;
	// the child asks once before its exec, so the verifier's are the second,
	// and with musl, whose fork asks for the thread id itself, the third
	// gettid.
	const std::string verifier_call = musl ? "3" : "2";
	Launch launch = ordinary_run();
	launch.path = strace;
	launch.argv = {"strace", "-f", "-o", scratch + "/trace", "-e", "trace=gettid,getpid,execve",
	    "-e", "inject=gettid:retval=" + injected + ":when=" + verifier_call,
	    "-e", "inject=getpid:retval=" + injected + ":when=2", by_relative_path};
	Outcome outcome = run(launch);
	record_proof("strace -e inject=gettid:retval=99999999", "strace", outcome,
	    "the negative control: FAIL and status 1 expected");
	std::string trace = read_file(scratch + "/trace");
	// The child as strace saw it exec the program with its id.
	std::smatch exec;
	std::regex exec_call("(^|\n)([0-9]+) +execve\\(\"\\./" + program_name + "\", \\[\"\\./" +
	    program_name + "\", \"([0-9]+)\"\\]");
	ASSERT_TRUE(std::regex_search(trace, exec, exec_call)) << trace;
	long child_id = std::stol(exec[2]);
	EXPECT_EQ(exec[3], number(child_id)) << trace;
	EXPECT_EQ(outcome.err, fail_line(child_id, std::stol(injected)));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 1");
	EXPECT_TRUE(has_line_matching(trace, number(child_id) + " +gettid\\(\\) += " + injected +
	    " \\(INJECTED\\)")) << trace;
	EXPECT_TRUE(has_line_matching(trace, number(child_id) + " +gettid\\(\\) += " +
	    number(child_id))) << trace;
}

TEST_F(UnderTool, ValgrindTracingChildren)
{
	if (emulated)
		GTEST_SKIP() << "valgrind runs only programs of the machine's own architecture";
	std::string valgrind = find_in_path("valgrind");
	if (valgrind.empty())
		GTEST_SKIP() << missing("valgrind", "valgrind");
	Launch launch = ordinary_run();
	launch.path = valgrind;
	// VALGRIND_TOOL is memcheck on the dynamic x86-64 build and none on the
	// others. For the dynamic i386 build memcheck must redirect functions in
	// the 32-bit loader, which needs debug symbols that Debian does not ship
	// for it on amd64, and it refuses to start without them. In a static
	// build it cannot replace malloc and reports the C library's own
	// start-up (its thread-local storage set-up) as errors. The none tool still runs every instruction of both
	// processes on valgrind's core, which is what can disturb the ids.
	launch.argv = {"valgrind", "--tool=" VALGRIND_TOOL, "--trace-children=yes",
	    "--error-exitcode=99", "--log-file=" + scratch + "/log.%p", by_relative_path};
	Outcome outcome = run(launch);
	record_proof("valgrind --tool=" VALGRIND_TOOL " --trace-children=yes", "valgrind", outcome,
	    "both processes on valgrind's core");
	long id = expect_ok_check(outcome);
	std::string verifier_log = read_file(scratch + "/log." + number(id));
	EXPECT_TRUE(has_line_matching(verifier_log, "==" + number(id) + "== Command: \\./" +
	    program_name + " " + number(id))) << verifier_log;
	if (std::string(VALGRIND_TOOL) == "memcheck") {
		EXPECT_TRUE(has_line_matching(verifier_log, ".*ERROR SUMMARY: 0 errors.*"))
		    << verifier_log;
	}
}

// qemu-user started by hand runs the launcher emulated; the child's execv is
// a real execve, after which the kernel runs the new image natively, or on a
// foreign variant hands it to qemu-user again through the binfmt_misc handler.
TEST_F(UnderTool, QemuUserModeEmulation)
{
	std::string qemu = qemu_user_program();
	if (access(qemu.c_str(), X_OK) != 0)
		GTEST_SKIP() << missing(qemu, "qemu-user-static");
	Launch launch = ordinary_run();
	launch.path = qemu;
	launch.argv = {qemu, "-d", "strace", "-D", scratch + "/log", by_relative_path};
	Outcome outcome = run(launch);
	record_proof("qemu-" QEMU_NAME "-static, started by hand", "qemu-user-static", outcome,
	    "the launcher emulated; the exec through the kernel");
	long id = expect_ok_check(outcome);
	std::string log = read_file(scratch + "/log");
	EXPECT_TRUE(has_line_matching(log, "(.*[^0-9])?" + number(id) + " execve\\(\"\\./" + program_name +
	    "\",\\{\"\\./" + program_name + "\",\"" + number(id) + "\",NULL\\}\\).*")) << log;
}

// The launcher is the namespace's first process, id 1; see
// first_child_in_new_pid_namespace for its child's.
TEST_F(UnderTool, UnshareNewPidNamespace)
{
	std::string unshare = find_in_path("unshare");
	if (unshare.empty())
		GTEST_SKIP() << missing("unshare", "util-linux");
	std::string why_not;
	if (!can_make_pid_namespace(why_not))
		GTEST_SKIP() << why_not;
	Launch launch = ordinary_run();
	launch.path = unshare;
	launch.argv = {"unshare", "--pid", "--fork", by_relative_path};
	Outcome outcome = run(launch);
	record_proof("unshare --pid --fork", "util-linux", outcome,
	    "the launcher is process 1; its child 2 (3 under qemu-user)");
	EXPECT_EQ(outcome.err, ok_line(first_child_in_new_pid_namespace));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 0");
}
