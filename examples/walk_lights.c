/*
 * walk_lights: open card 0, walk a light along its eight digital outputs and
 * print the inputs whenever they change.
 *
 *     walk_lights [STEPS]
 *
 * STEPS is the number of steps of the light (one every 150 ms); without it,
 * or with 0, the light walks until Ctrl-C.  The outputs are switched off
 * before the program ends.
 *
 * Build against an installed hidcard:
 *     cc walk_lights.c $(pkg-config --cflags --libs hidcard) -o walk_lights
 */
#define _POSIX_C_SOURCE 200809L
#include <hidcard/hidcard.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { CARD = 0, OUTPUTS = 8, STEP_MS = 150 };

static volatile sig_atomic_t stopRequested;

static void onSignal(int sig) {
    (void)sig;
    stopRequested = 1;
}

static int fail(const char *what) {
    fprintf(stderr, "walk_lights: %s: %s\n", what, hidcard_last_error());
    return 1;
}

static long long nowMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void printInputs(const StatusBlock *s) {
    printf("inputs: digital");
    for (int i = 0; i < 5; i++)
        printf(" %d", (s->digitalIn >> i) & 1);
    printf(" | analog %u %u | counters", s->analogIn[0], s->analogIn[1]);
    for (int i = 0; i < 5; i++)
        printf(" %u", s->counter[i]);
    printf("\n");
    fflush(stdout);
}

/* Print the inputs of every status report that differs from the last one
 * printed, until the end of this step. */
static int watchInputs(StatusBlock *last, int *printed, long long until) {
    while (!stopRequested && nowMs() < until) {
        StatusBlock s;
        if (hidcard_recv(CARD, &s) < 0)
            return -1;
        /* Compare field by field: the struct's padding is not part of it. */
        int changed = !*printed || s.digitalIn != last->digitalIn ||
                      memcmp(s.analogIn, last->analogIn, sizeof s.analogIn) != 0 ||
                      memcmp(s.counter, last->counter, sizeof s.counter) != 0;
        if (changed) {
            printInputs(&s);
            *last = s;
            *printed = 1;
        }
    }
    return 0;
}

static const char usage[] =
    "usage: walk_lights [STEPS]\n"
    "Walks a light along the eight digital outputs of card 0, one step every\n"
    "150 ms, and prints the inputs whenever they change.  STEPS steps, or until\n"
    "Ctrl-C when STEPS is 0 or not given.\n";

int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(usage, stdout);
        return 0;
    }
    char *end = NULL;
    long steps = argc > 1 ? strtol(argv[1], &end, 10) : 0;
    if (argc > 2 || steps < 0 || (end != NULL && (end == argv[1] || *end != '\0'))) {
        fputs(usage, stderr);
        return 2;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    if (hidcard_init() < 0)
        return fail("init");
    if (hidcard_open(CARD) < 0)
        return fail("cannot open card 0");
    printf("walking a light along the outputs of card %d (Ctrl-C stops)\n", CARD);
    fflush(stdout);

    StatusBlock last;
    int printed = 0, status = 0;
    for (long step = 0; !stopRequested && (steps == 0 || step < steps); step++) {
        if (hidcard_set_digital_out_all(CARD, 0xFF, 1 << (step % OUTPUTS)) < 0 ||
            watchInputs(&last, &printed, nowMs() + STEP_MS) < 0) {
            status = fail("card 0");
            break;
        }
    }
    if (status == 0 && hidcard_set_digital_out_all(CARD, 0xFF, 0) < 0)
        status = fail("card 0");
    hidcard_close(CARD);
    hidcard_exit();
    return status;
}
