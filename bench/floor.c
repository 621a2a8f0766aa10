/*
 * The fair floor for one check: the whole of exec-pid-check's work, made with
 * raw system calls and no C library at all. The parent sets SIGCHLD to its
 * default, asks for its parent-death signal and sets one, asks its own id
 * (gettid and getpid), forks and waits; the child asks gettid and getpid,
 * compares them, asks for its parent-death signal (the kernel cleared it),
 * formats the id and execs this file with it; the new image parses the id,
 * asks gettid and getpid again, compares, and writes the OK line to stderr.
 * Each role ends as the program does, asking whether stderr is a terminal
 * and draining it if so. No C library can make a check cheaper than this.
 *
 * Built with -DFLOOR_VFORK it starts the child with vfork instead: not a
 * check any more, but the limit of what starting one can cost.
 *
 * It has no writable data, so that linked with -z noseparate-code its
 * headers, code and strings are one LOAD segment and nothing else is loaded.
 */
#if defined(__x86_64__)
enum {
	sys_write = 1, sys_rt_sigaction = 13, sys_ioctl = 16, sys_getpid = 39,
	sys_fork = 57, sys_vfork = 58, sys_execve = 59, sys_wait4 = 61,
	sys_prctl = 157, sys_gettid = 186, sys_exit_group = 231
};

static inline __attribute__((always_inline)) long
system_call(long number, long a, long b, long c, long d)
{
	register long r10 __asm__("r10") = d;
	long result;
	__asm__ volatile("syscall" : "=a"(result)
	    : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
	return result;
}

__asm__(".globl _start\n_start:\n\txor %ebp, %ebp\n\tmov %rsp, %rdi\n"
    "\tand $-16, %rsp\n\tcall start\n\thlt\n");
#elif defined(__i386__)
enum {
	sys_fork = 2, sys_write = 4, sys_execve = 11, sys_getpid = 20,
	sys_ioctl = 54, sys_wait4 = 114, sys_prctl = 172, sys_rt_sigaction = 174,
	sys_vfork = 190, sys_gettid = 224, sys_exit_group = 252
};

static inline __attribute__((always_inline)) long
system_call(long number, long a, long b, long c, long d)
{
	long result;
	__asm__ volatile("int $0x80" : "=a"(result)
	    : "a"(number), "b"(a), "c"(b), "d"(c), "S"(d) : "memory");
	return result;
}

__asm__(".globl _start\n_start:\n\txor %ebp, %ebp\n\tmov %esp, %eax\n"
    "\tand $-16, %esp\n\tsub $12, %esp\n\tpush %eax\n\tcall start\n\thlt\n");
#else
#error "the floor is written for x86 only"
#endif

enum {
	sigchld = 17, sigttou = 22, sig_ign = 1, tcgets = 0x5401, tcsbrk = 0x5409,
	pr_set_pdeathsig = 1, pr_get_pdeathsig = 2
};

#ifdef FLOOR_VFORK
#define SYS_START_CHILD sys_vfork
#else
#define SYS_START_CHILD sys_fork
#endif

/* The kernel's struct sigaction; the mask is 64 bits on both targets. */
struct kernel_sigaction {
	long handler;
	unsigned long flags;
	long restorer;
	unsigned int mask[2];
};

static void set_signal(int number, long handler)
{
	struct kernel_sigaction action;

	action.handler = handler;
	action.flags = 0;
	action.restorer = 0;
	action.mask[0] = 0;
	action.mask[1] = 0;
	system_call(sys_rt_sigaction, number, (long)&action, 0, 8);
}

static __attribute__((noreturn)) void drain_and_exit(int status)
{
	long terminal[16];

	if (system_call(sys_ioctl, 2, tcgets, (long)terminal, 0) == 0) {
		set_signal(sigttou, sig_ign);
		system_call(sys_ioctl, 2, tcsbrk, 1, 0);
	}
	system_call(sys_exit_group, status, 0, 0, 0);
	for (;;)
		;
}

/* The kernel's id of the caller, or 0 if gettid and getpid disagree. */
static long own_id(void)
{
	long id = system_call(sys_gettid, 0, 0, 0, 0);

	if (id <= 0 || system_call(sys_getpid, 0, 0, 0, 0) != id)
		return 0;
	return id;
}

/* Writes id in decimal at end - 1 backwards; returns where it starts. */
static char *format_id(long id, char *end)
{
	do {
		*--end = (char)('0' + id % 10);
		id /= 10;
	} while (id != 0);
	return end;
}

static char *append(char *to, const char *text)
{
	while (*text != '\0')
		*to++ = *text++;
	return to;
}

static long parse_id(const char *text)
{
	long id = 0;

	while (*text >= '0' && *text <= '9' && id < 0x7fffffff)
		id = id * 10 + (*text++ - '0');
	return *text == '\0' ? id : -1;
}

static __attribute__((noreturn)) void exec_role(const char *id_text)
{
	long fork_id = parse_id(id_text);
	long exec_id = own_id();
	char line[64], digits[16];
	char *end;

	digits[sizeof(digits) - 1] = '\0';
	if (exec_id == 0 || fork_id != exec_id)
		drain_and_exit(1);
	end = append(line, "OK: Fork PID ");
	end = append(end, format_id(fork_id, digits + sizeof(digits) - 1));
	end = append(end, " == Exec PID ");
	end = append(end, format_id(exec_id, digits + sizeof(digits) - 1));
	*end++ = '\n';
	if (system_call(sys_write, 2, (long)line, end - line, 0) != end - line)
		drain_and_exit(1);
	drain_and_exit(0);
}

__attribute__((noreturn, used)) void start(long *stack)
{
	long argc = stack[0];
	char **argv = (char **)(stack + 1);
	char **envp = argv + argc + 1;
	int status = -1, death_signal = 0;
	long child;

	if (argc == 2)
		exec_role(argv[1]);
	set_signal(sigchld, 0);
	system_call(sys_prctl, pr_get_pdeathsig, (long)&death_signal, 0, 0);
	if (death_signal == 0)
		system_call(sys_prctl, pr_set_pdeathsig, sigchld, 0, 0);
	if (own_id() == 0)
		drain_and_exit(1);
	child = system_call(SYS_START_CHILD, 0, 0, 0, 0);
	if (child == 0) {
		char digits[16];
		char *exec_argv[3];
		long id = own_id();
		int inherited_signal = 0;

		digits[sizeof(digits) - 1] = '\0';
		if (id == 0)
			system_call(sys_exit_group, 1, 0, 0, 0);
		system_call(sys_prctl, pr_get_pdeathsig, (long)&inherited_signal, 0, 0);
		if (inherited_signal != 0)
			system_call(sys_exit_group, 1, 0, 0, 0);
		exec_argv[0] = argv[0];
		exec_argv[1] = format_id(id, digits + sizeof(digits) - 1);
		exec_argv[2] = 0;
		system_call(sys_execve, (long)argv[0], (long)exec_argv, (long)envp, 0);
		system_call(sys_exit_group, 1, 0, 0, 0);
	}
	if (child < 0 || system_call(sys_wait4, child, (long)&status, 0, 0) != child)
		drain_and_exit(1);
	drain_and_exit(status == 0 ? 0 : 1);
}
