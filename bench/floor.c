/*
 * The platform floor for one check: the same fork, exec of itself with one
 * argument and wait as exec-pid-check, made with raw system calls, with no C
 * library at all. No C library can make a check cheaper than this.
 */
#if defined(__x86_64__)
enum { sys_fork = 57, sys_execve = 59, sys_wait4 = 61, sys_exit_group = 231 };

static long system_call(long number, long a, long b, long c, long d)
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
enum { sys_fork = 2, sys_execve = 11, sys_wait4 = 114, sys_exit_group = 252 };

static long system_call(long number, long a, long b, long c, long d)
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

__attribute__((noreturn, used)) void start(long *stack)
{
	long argc = stack[0];
	char **argv = (char **)(stack + 1);
	char **envp = argv + argc + 1;
	int status = 0;

	if (argc != 2) {
		long child = system_call(sys_fork, 0, 0, 0, 0);
		if (child == 0) {
			char id_text[] = "0";
			char *exec_argv[] = { argv[0], id_text, 0 };
			system_call(sys_execve, (long)argv[0], (long)exec_argv, (long)envp, 0);
			system_call(sys_exit_group, 1, 0, 0, 0);
		}
		if (child < 0 || system_call(sys_wait4, child, (long)&status, 0, 0) != child ||
		    status != 0)
			status = 1;
	}
	system_call(sys_exit_group, status, 0, 0, 0);
	for (;;)
		;
}
