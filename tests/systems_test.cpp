// The check inside the sandboxes and layers its users validate: each case is
// a real run of the program inside the real system, and says what id the
// child must have there and why. A system that is missing, or cannot run
// here, makes its case skip with the reason.
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.hpp"
#include "program.hpp"

namespace {

// The verdict lines in a layer's standard error, which may hold the
// layer's own lines too.
std::vector<std::string> verdict_lines(const std::string &err)
{
	static const std::regex verdict("(OK|FAIL): Fork PID -?[0-9]+ [=!]= Exec PID -?[0-9]+");
	std::vector<std::string> found;
	std::istringstream lines(err);
	for (std::string line; std::getline(lines, line);) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back(); // a console's line ending
		if (std::regex_search(line, verdict))
			found.push_back(line + "\n");
	}
	return found;
}

// The OK line with the id the system gives the launcher's child, nothing on
// standard output, status 0.
void expect_ok_with_id(const Outcome &outcome, long id)
{
	EXPECT_EQ(outcome.err, ok_line(id));
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 0");
}

// One OK line and nothing else of the program's, status 0; returns the id.
long expect_ok_inside(const Outcome &outcome)
{
	std::vector<std::string> verdicts = verdict_lines(outcome.err);
	EXPECT_EQ(verdicts.size(), 1u) << outcome.err;
	long id = verdicts.empty() ? -1 : id_in_ok_line(verdicts[0]);
	EXPECT_GT(id, 0) << outcome.err;
	EXPECT_EQ(ending(outcome), "exit 0") << outcome.err;
	return id;
}

#define REQUIRE_COMMAND(variable, command, package)                                           \
	std::string variable = find_in_path(command);                                        \
	if (variable.empty())                                                                \
		GTEST_SKIP() << command << " is not installed: apt-get install " << package

#define REQUIRE_ROOT(system)                                                                   \
	if (geteuid() != 0)                                                                  \
		GTEST_SKIP() << system << " needs root"

#define REQUIRE_NATIVE(why)                                                                    \
	if (emulated)                                                                        \
		GTEST_SKIP() << why

class InsideSystem : public testing::Test {
protected:
	void SetUp() override { scratch = make_temp_directory(); }
	void TearDown() override { remove_tree(scratch); }

	// A root file system holding nothing but the program, as /exec-pid-check.
	std::string make_root(const std::string &name = "root")
	{
		std::string root = scratch + "/" + name;
		if (mkdir(root.c_str(), 0755) != 0 || !copy_program_into(root))
			ADD_FAILURE() << "cannot make " << root;
		return root;
	}
	std::string scratch;
};

// Each sandbox below that makes a PID namespace runs an init of its own as 1
// (or the launcher itself), and natively the launcher's child takes the next
// id; under qemu-user the emulator's own thread takes one first.
const long qemu_thread = emulated ? 1 : 0;

TEST_F(InsideSystem, UnshareUserAndPidNamespaceWithoutRoot)
{
	REQUIRE_COMMAND(unshare, "unshare", "util-linux");
	Launch launch = ordinary_run();
	launch.path = unshare;
	launch.argv = {"unshare", "--user", "--map-root-user", "--pid", "--fork", by_relative_path};
	Outcome outcome = run(launch);
	record_proof("unshare --user --map-root-user --pid --fork", "util-linux", outcome,
	    "the launcher is process 1; its child 2 (3 under qemu-user)");
	// The launcher is the namespace's process 1.
	expect_ok_with_id(outcome, first_child_in_new_pid_namespace);
}

// Without --fork, unshare becomes the launcher outside the new namespace, and
// the launcher's child is its process 1, whose parent has no id there.
// qemu-user aborts there: the kernel refuses it a thread of its own.
TEST_F(InsideSystem, UnshareUserAndPidNamespaceWithoutFork)
{
	REQUIRE_COMMAND(unshare, "unshare", "util-linux");
	Launch launch = ordinary_run();
	launch.path = unshare;
	launch.argv = {"unshare", "--user", "--map-root-user", "--pid", by_relative_path};
	Outcome outcome = run(launch);
	record_proof("unshare --user --map-root-user --pid", "util-linux", outcome,
	    "the launcher outside the namespace; its child 1; no verdict under qemu-user, "
	    "which cannot make its thread");
	if (emulated) {
		EXPECT_EQ(outcome.err, "qemu: qemu_thread_create: Invalid argument\n");
		EXPECT_EQ(outcome.out, "");
		EXPECT_EQ(ending(outcome), "signal 6");
		return;
	}
	expect_ok_with_id(outcome, 1);
}

TEST_F(InsideSystem, Bubblewrap)
{
	REQUIRE_COMMAND(bwrap, "bwrap", "bubblewrap");
	std::string root = make_root();
	Launch launch = ordinary_run();
	launch.path = bwrap;
	launch.argv = {"bwrap", "--unshare-all", "--die-with-parent", "--bind", root, "/"};
	if (program_is_dynamic())
		launch.argv.insert(launch.argv.end(), {"--ro-bind", "/usr", "/usr", "--symlink",
		    "usr/lib", "/lib", "--symlink", "usr/lib64", "/lib64"});
	launch.argv.insert(launch.argv.end(), {"--chdir", "/", "/exec-pid-check"});
	Outcome outcome = run(launch);
	record_proof("bwrap --unshare-all", "bubblewrap", outcome,
	    "bwrap's init is 1, the launcher 2");
	// bwrap's own init is 1 and the launcher 2.
	expect_ok_with_id(outcome, 3 + qemu_thread);
}

TEST_F(InsideSystem, Proot)
{
	REQUIRE_NATIVE("proot traces with ptrace; under emulation it would trace qemu-user");
	if (program_is_dynamic())
		GTEST_SKIP() << "the root holds only the program; a dynamic build needs its loader";
	REQUIRE_COMMAND(proot, "proot", "proot");
	std::string root = make_root();
	Launch launch = ordinary_run();
	launch.path = proot;
	launch.argv = {"proot", "-r", root, "-w", "/", "/exec-pid-check"};
	Outcome outcome = run(launch);
	record_proof("proot -r ROOT", "proot", outcome, "no PID namespace");
	// No PID namespace: any id, the same twice.
	expect_ok_inside(outcome);
}

TEST_F(InsideSystem, GvisorPtracePlatform)
{
	REQUIRE_NATIVE("gVisor runs x86-64 programs only");
	REQUIRE_ROOT("runsc do");
	REQUIRE_COMMAND(runsc, "runsc", "runsc");
	Launch launch = ordinary_run();
	launch.path = runsc;
	// Never the kvm platform here: it hangs on these machines.
	launch.argv = {"runsc", "--network=none", "--platform=ptrace", "--root=" + scratch + "/state",
	    "do", program};
	Outcome outcome = run(launch);
	record_proof("gVisor runsc do, ptrace platform", "runsc", outcome,
	    std::string(QEMU_NAME) == "i386" ? "gVisor cannot load 32-bit x86 programs"
	                                     : "the launcher is the sandbox's process 1");
	if (std::string(QEMU_NAME) == "i386") {
		// gVisor's loader knows 64-bit x86 programs only.
		EXPECT_TRUE(verdict_lines(outcome.err).empty()) << outcome.err;
		EXPECT_NE(outcome.err.find("exec format error"), std::string::npos) << outcome.err;
		EXPECT_EQ(ending(outcome), "exit 128");
	} else {
		// The launcher is the sandbox's process 1.
		EXPECT_EQ(outcome.err, ok_line(2));
		EXPECT_EQ(ending(outcome), "exit 0");
	}
	EXPECT_EQ(outcome.out, "");
}

TEST_F(InsideSystem, SystemdNspawn)
{
	REQUIRE_NATIVE("systemd-nspawn needs the machine's root, not a user namespace's");
	REQUIRE_ROOT("systemd-nspawn");
	REQUIRE_COMMAND(nspawn, "systemd-nspawn", "systemd-container");
	std::string root = make_root();
	// What makes a directory an OS tree to nspawn.
	ASSERT_EQ(mkdir((root + "/usr").c_str(), 0755), 0);
	ASSERT_EQ(mkdir((root + "/etc").c_str(), 0755), 0);
	std::ofstream(root + "/etc/os-release") << "ID=exec-pid-check-test\n";
	Launch launch = ordinary_run();
	launch.path = nspawn;
	launch.argv = {"systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--console=pipe",
	    "-D", root};
	if (program_is_dynamic()) {
		ASSERT_EQ(symlink("usr/lib", (root + "/lib").c_str()), 0);
		ASSERT_EQ(symlink("usr/lib64", (root + "/lib64").c_str()), 0);
		launch.argv.push_back("--bind-ro=/usr");
	}
	launch.argv.push_back("/exec-pid-check");
	// The launcher is the container's process 1. nspawn may add a line of
	// its own about the propagation folder it removes.
	Outcome outcome = run(launch);
	record_proof("systemd-nspawn -D ROOT", "systemd-container", outcome,
	    "the launcher is process 1");
	EXPECT_EQ(verdict_lines(outcome.err), std::vector<std::string>{ok_line(2)}) << outcome.err;
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(ending(outcome), "exit 0");
}

TEST_F(InsideSystem, CrunOciBundle)
{
	REQUIRE_NATIVE("crun needs the machine's root, not a user namespace's");
	REQUIRE_ROOT("crun");
	REQUIRE_COMMAND(crun, "crun", "crun");
	std::string bundle = scratch + "/bundle";
	ASSERT_EQ(mkdir(bundle.c_str(), 0755), 0);
	std::string root = bundle + "/rootfs";
	ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
	ASSERT_TRUE(copy_program_into(root));
	Launch spec;
	spec.path = crun;
	spec.argv = {"crun", "spec"};
	spec.cwd = bundle;
	ASSERT_EQ(ending(run(spec)), "exit 0");
	std::string config = read_file(bundle + "/config.json");
	// The generated spec runs "sh" on a terminal; run the check instead.
	config = std::regex_replace(config, std::regex("\"args\": \\[[^\\]]*\\]"),
	    "\"args\": [\"/exec-pid-check\"]");
	config = std::regex_replace(config, std::regex("\"terminal\": true"), "\"terminal\": false");
	if (program_is_dynamic()) {
		ASSERT_EQ(symlink("usr/lib", (root + "/lib").c_str()), 0);
		ASSERT_EQ(symlink("usr/lib64", (root + "/lib64").c_str()), 0);
		ASSERT_EQ(mkdir((root + "/usr").c_str(), 0755), 0);
		config = std::regex_replace(config, std::regex("\"mounts\": \\["),
		    "\"mounts\": [{\"destination\": \"/usr\", \"type\": \"bind\", \"source\": \"/usr\", "
		    "\"options\": [\"rbind\", \"ro\"]},");
	}
	std::ofstream(bundle + "/config.json") << config;
	Launch launch = ordinary_run();
	launch.path = find_in_path("unshare");
	// crun refuses cgroups in hybrid mode; in a mount namespace of its own a
	// cgroup2 file system hides the v1 hierarchies, and crun manages none.
	launch.argv = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
	    "mount -t cgroup2 none /sys/fs/cgroup && exec \"$0\" --root \"$1\" "
	    "--cgroup-manager=disabled run -b \"$2\" exec-pid-check-test",
	    crun, scratch + "/state", bundle};
	Outcome outcome = run(launch);
	record_proof("crun run (OCI bundle)", "crun", outcome,
	    "the launcher is process 1");
	// The launcher is the container's process 1.
	expect_ok_with_id(outcome, 2);
}

TEST_F(InsideSystem, Firejail)
{
	REQUIRE_NATIVE("firejail needs the machine's root, not a user namespace's");
	REQUIRE_ROOT("firejail");
	REQUIRE_COMMAND(firejail, "firejail", "firejail");
	Launch launch = ordinary_run();
	launch.path = firejail;
	// Without --quiet firejail writes lines of its own to standard output.
	launch.argv = {"firejail", "--noprofile", "--quiet", program};
	Outcome outcome = run(launch);
	record_proof("firejail --noprofile", "firejail", outcome,
	    "firejail's own process is 1, the launcher 2");
	// firejail's own process is 1 in its PID namespace, the launcher 2.
	expect_ok_with_id(outcome, 3);
}

TEST_F(InsideSystem, Fakechroot)
{
	REQUIRE_NATIVE("fakechroot preloads a library of the machine's architecture");
	REQUIRE_COMMAND(fakechroot, "fakechroot", "fakechroot");
	std::string library = std::string(QEMU_NAME) == "i386"
	    ? "/usr/lib/i386-linux-gnu/fakechroot/libfakechroot.so"
	    : "/usr/lib/x86_64-linux-gnu/fakechroot/libfakechroot.so";
	if (program_is_dynamic() && access(library.c_str(), R_OK) != 0)
		GTEST_SKIP() << "no " << library << ": apt-get install libfakechroot:"
		             << (std::string(QEMU_NAME) == "i386" ? "i386" : "amd64");
	std::string root = make_root();
	Launch launch = ordinary_run();
	launch.path = fakechroot;
	launch.argv = {"fakechroot", "chroot", root, "/exec-pid-check"};
	Outcome outcome = run(launch);
	record_proof("fakechroot chroot ROOT", "fakechroot", outcome, program_is_dynamic()
	    ? "no PID namespace; the preload redirects both execs into the fake root"
	    : "a preload cannot reach a static program: its child's exec is not redirected");
	if (program_is_dynamic()) {
		// No PID namespace: any id, the same twice.
		expect_ok_inside(outcome);
	} else {
		// A preload cannot reach a static program: its child's exec of
		// /exec-pid-check is not redirected into the fake root.
		EXPECT_EQ(outcome.err, report("execv", ENOENT));
		EXPECT_EQ(ending(outcome), "exit 1");
	}
	EXPECT_EQ(outcome.out, "");
}

TEST_F(InsideSystem, UserModeLinux)
{
	if (std::string(QEMU_NAME) != "x86_64" || program_is_dynamic())
		GTEST_SKIP() << "user-mode Linux runs static x86-64 programs only: it has no IA32 "
		                "emulation, and its root here holds only the program";
	REQUIRE_COMMAND(uml, "linux.uml", "user-mode-linux");
	std::string root = make_root();
	Launch launch;
	launch.path = uml;
	launch.argv = {"linux.uml", "mem=64M", "rootfstype=hostfs", "rootflags=" + root, "rw",
	    "init=/exec-pid-check", "con0=fd:0,fd:1", "con=null", "quiet", "panic=-1",
	    "uml_dir=" + scratch}; // its run-time folder, else under $HOME
	Outcome outcome = run(launch);
	record_proof("user-mode Linux, the check as init", "user-mode-linux", outcome,
	    "status from the kernel's panic line: exitcode=0x00000000");
	// The check is init: the kernel's panic line carries its status, and the
	// console (standard output) its verdict.
	std::vector<std::string> verdicts = verdict_lines(outcome.out);
	ASSERT_EQ(verdicts.size(), 1u) << outcome.out;
	EXPECT_GT(id_in_ok_line(verdicts[0]), 0) << verdicts[0];
	EXPECT_NE(outcome.out.find("Attempted to kill init! exitcode=0x00000000"), std::string::npos)
	    << outcome.out;
}

} // namespace
