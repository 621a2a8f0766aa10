// The do-nothing twin of exec-pid-check: the same fork, exec of itself and
// wait, built and linked the same way, and nothing else. No ids, no
// conversion, no formatting, no output: what is left is what the C library's
// start-up and the linkage cost.
#include <stdlib.h>

#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
	if (argc == 2)
		return 0;
	pid_t child = fork();
	if (child == -1)
		exit(1);
	if (child == 0) {
		char id_text[] = "0";
		char *exec_argv[] = { argv[0], id_text, nullptr };
		execv(argv[0], exec_argv);
		exit(1);
	}
	int status;
	if (waitpid(child, &status, 0) == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		exit(1);
	return 0;
}
