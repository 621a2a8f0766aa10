/*
 * Settles, before the first test runs, whether a foreign program can be executed on this machine,
 * and supplies the paths, environment and error texts tests compare against. For an emulated
 * variant main takes a reason from no_verdict, or failing that from prepare_emulation, and gives
 * it to an Emulation environment, which skips the run unless it is empty. The setup functions
 * share that convention: an empty string is success, other text says what failed. The namespace is
 * entered by the test process itself, so the programs it later starts inherit the handler.
 */
#include "variant.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.hpp"

static const char binfmt_misc[] = "/proc/sys/fs/binfmt_misc";

std::string qemu_user_program()
{
	return std::string("/usr/bin/qemu-") + QEMU_NAME + "-static";
}

std::vector<std::string> with_loader_prefix(std::vector<std::string> env)
{
	if (*QEMU_LD_PREFIX_FOR_PROGRAM != '\0')
		env.push_back(std::string("QEMU_LD_PREFIX=") + QEMU_LD_PREFIX_FOR_PROGRAM);
	return env;
}

// The names of the errors the tests expect, by this machine's numbers.
static std::string error_name(int error)
{
	static const std::map<int, std::string> names = {
		{EPERM, "EPERM"}, {ENOENT, "ENOENT"}, {ENOEXEC, "ENOEXEC"}, {ECHILD, "ECHILD"},
		{EAGAIN, "EAGAIN"}, {ENOMEM, "ENOMEM"}, {EACCES, "EACCES"}, {EFAULT, "EFAULT"},
		{EINVAL, "EINVAL"}, {ERANGE, "ERANGE"}, {ENOSYS, "ENOSYS"}};
	auto found = names.find(error);
	// A number outside the table is passed on as decimal digits.
	return found == names.end() ? std::to_string(error) : found->second;
}

std::string report(const std::string &prefix, int error)
{
	// The fixture runs once per error number; a failed run is not stored, so the next call tries
	// again. Its message is returned in place of the line, where a failing comparison will show
	// it.
	static std::map<int, std::string> texts;
	if (texts.count(error) == 0) {
		Launch launch;
		launch.path = FIXTURE_ERROR_TEXT;
		launch.argv = {launch.path, error_name(error)};
		Outcome outcome = run(launch);
		if (ending(outcome) != "exit 0" || outcome.out.empty() || outcome.out.back() != '\n')
			return "(error_text " + std::to_string(error) + " failed: " + ending(outcome) +
			    ", " + outcome.err + ")";
		texts[error] = outcome.out.substr(0, outcome.out.size() - 1);
	}
	return prefix + ": " + texts[error] + "\n";
}

// The text goes out in a single write, as the kernel's map and register files need, and a short
// write counts as failure. The file must already exist. close stands left of && so that it runs
// even after a failed write.
static bool write_text(const std::string &path, const std::string &text)
{
	int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
	if (fd == -1)
		return false;
	bool written = write(fd, text.data(), text.size()) == (ssize_t)text.size();
	return close(fd) == 0 && written;
}

static std::string failed(const std::string &what)
{
	return what + ": " + strerror(errno);
}

// Root inside maps to whoever we are outside; since Linux 6.7 such a
// namespace may mount a binfmt_misc of its own, whose handlers only it sees.
static std::string enter_namespace_with_own_binfmt_misc()
{
	// Read before unshare: in a new user namespace with no mapping yet, both calls would give the
	// overflow id instead.
	std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
	if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == -1)
		return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
	// setgroups must be denied first, or the kernel refuses an unprivileged gid_map. For user 1000
	// the uid line is "0 1000 1": inside id 0 is outside id 1000, for a range of one.
	if (!write_text("/proc/self/setgroups", "deny") ||
	    !write_text("/proc/self/uid_map", "0 " + uid + " 1") ||
	    !write_text("/proc/self/gid_map", "0 " + gid + " 1"))
		return failed("mapping root in the user namespace");
	if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == -1)
		return failed("making the mounts private");
	// Mounted over the usual path, so later uses of binfmt_misc reach this instance, which starts
	// with no handlers.
	if (mount("binfmt_misc", binfmt_misc, "binfmt_misc", 0, nullptr) == -1)
		return failed("mounting a private binfmt_misc (needs Linux 6.7)");
	return "";
}

std::string forget_binfmt_handlers()
{
	return enter_namespace_with_own_binfmt_misc();
}

// Debian's definition of the handler, /usr/share/binfmts/qemu-NAME, as a
// registration line. P keeps argument 0 as the program was given it, which
// the check depends on; F opens the emulator now, so that it runs in a chroot
// too.
static std::string registration(std::string &why_not)
{
	std::string definition_path = std::string("/usr/share/binfmts/qemu-") + QEMU_NAME;
	std::ifstream definition(definition_path);
	if (!definition) {
		why_not = "no " + definition_path + ": apt-get install qemu-user-static";
		return "";
	}
	// magic and interpreter are required. A missing offset counts as 0, and a missing mask leaves
	// its field empty, which the kernel takes as comparing every bit.
	std::string magic, mask, offset = "0", interpreter;
	for (std::string line; std::getline(definition, line);) {
		std::istringstream words(line);
		std::string key, value;
		words >> key >> value;
		if (key == "magic")
			magic = value;
		else if (key == "mask")
			mask = value;
		else if (key == "offset")
			offset = value;
		else if (key == "interpreter")
			interpreter = value;
	}
	if (magic.empty() || interpreter.empty() || access(interpreter.c_str(), X_OK) != 0) {
		why_not = definition_path + " names no usable emulator: apt-get install qemu-user-static";
		return "";
	}
	return ":exec-pid-check-" + std::string(QEMU_NAME) + ":M:" + offset + ":" + magic + ":" +
	    mask + ":" + interpreter + ":PF";
}

static std::string machine_handler_problem()
{
	std::ifstream handler(std::string(binfmt_misc) + "/qemu-" + QEMU_NAME);
	if (!handler)
		return "no handler on the machine either";
	bool enabled = false, preserves_argv0 = false;
	for (std::string line; std::getline(handler, line);) {
		enabled = enabled || line == "enabled";
		// The label is lower case, so a capital P can only come from the flags themselves: "flags:
		// PF" passes, "flags: F" does not.
		preserves_argv0 = preserves_argv0 || (line.rfind("flags:", 0) == 0 &&
		    line.find('P') != std::string::npos);
	}
	if (!enabled)
		return "the machine's handler is disabled";
	if (!preserves_argv0)
		return "the machine's handler lacks the P flag, so argument 0 would not be kept";
	return "";
}

std::string prepare_emulation()
{
	std::string why_not;
	std::string line = registration(why_not);
	if (line.empty())
		return why_not;
	std::string private_problem = enter_namespace_with_own_binfmt_misc();
	// Once the private mount is in place it hides the machine's handlers, so a failed registration
	// is final. Only when the namespace or mount failed is the machine's own handler worth
	// consulting.
	if (private_problem.empty()) {
		if (!write_text(std::string(binfmt_misc) + "/register", line))
			return failed("registering " + line);
		return "";
	}
	std::string machine_problem = machine_handler_problem();
	if (machine_problem.empty())
		return "";
	return "no binfmt_misc handler for " + std::string(QEMU_NAME) + ": " + private_problem +
	    "; " + machine_problem;
}

// "qemu-user 7.2", as the emulator names its own version.
static std::string qemu_user_and_version()
{
	Launch launch;
	launch.path = qemu_user_program();
	launch.argv = {launch.path, "--version"};
	std::string out = run(launch).out;
	std::string::size_type at = out.find("version ");
	if (at == std::string::npos)
		return "qemu-user";
	// "version " is 8 characters long, so "version 7.2.9 (" gives "7.2.9", and the second dot then
	// cuts it to "7.2". If nothing follows the digits, the huge count is clamped by substr.
	std::string version = out.substr(at + 8, out.find_first_not_of("0123456789.", at + 8) - at - 8);
	if (std::count(version.begin(), version.end(), '.') > 1)
		version.erase(version.rfind('.'));
	return "qemu-user " + version;
}

// Neither a pass nor the check's FAIL: the table says why this build cannot
// run here at all.
static std::string no_verdict()
{
	if (*NO_VERDICT_UNDER_QEMU_USER == '\0')
		return "";
	return "no verdict: " + qemu_user_and_version() + " cannot run " VARIANT_NAME ": " +
	    NO_VERDICT_UNDER_QEMU_USER;
}

namespace {
class Emulation : public testing::Environment {
public:
	explicit Emulation(std::string problem) : problem(std::move(problem)) {}
	// GoogleTest runs no case after a skip here but reports each as passed,
	// so the skip is also written in the form CTest reads as one.
	void SetUp() override
	{
		if (problem.empty())
			return;
		std::printf("[  SKIPPED ] %s\n", problem.c_str());
		std::fflush(stdout);
		GTEST_SKIP() << problem;
	}
private:
	std::string problem;
};
}

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	if (emulated) {
		// no_verdict goes first, so a build that cannot run here never enters a namespace.
		std::string problem = no_verdict();
		if (problem.empty())
			problem = prepare_emulation();
		// GoogleTest takes ownership and deletes the environment. It is added even without a
		// problem, and its SetUp then returns at once.
		testing::AddGlobalTestEnvironment(new Emulation(problem));
	}
	return RUN_ALL_TESTS();
}
