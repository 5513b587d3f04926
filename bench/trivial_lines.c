/*
 * The floor for a line-driven command program on this machine: read a line
 * with fgets into a 1024-byte buffer, split it on blanks and tabs, answer
 * with printf and flush.  With -w it also writes one 9-byte report to
 * descriptor 3 per line, as a setter under auto-flush does.  "quit" ends it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    const int send = argc > 1 && strcmp(argv[1], "-w") == 0;
    static const unsigned char report[9] = {0, 3, 0x08, 0x08};
    char line[1024];
    while (fgets(line, sizeof line, stdin)) {
        char *save = NULL;
        const char *command = strtok_r(line, " \t\n", &save);
        if (!command)
            continue;
        if (strcmp(command, "quit") == 0)
            break;
        const char *arg = strtok_r(NULL, " \t\n", &save);
        const long n = arg ? strtol(arg, NULL, 10) : 0;
        if (send) {
            if (write(3, report, sizeof report) != (ssize_t)sizeof report)
                return 1;
            printf("OK\n");
        } else {
            printf("OK C%ld=%d\n", n, 0);
        }
        fflush(stdout);
    }
    return 0;
}
