/*
 * watch_cards: watch every present card from one thread with epoll and
 * print each change of a card's inputs with the time the library read it.
 *
 *     watch_cards
 *
 * One line per change, for example
 *     card 1 at 5321.004211337 (#17): digital 0 1 0 0 0 | analog 512 0 | counters 0 0 3 0 0
 * (CLOCK_MONOTONIC seconds, the report's sequence number).  Reports lost
 * because the program fell behind are said as such.  Runs until Ctrl-C or
 * SIGTERM (status 0), or until every card failed (status 1).
 *
 * Build against an installed hidcard:
 *     cc watch_cards.c $(pkg-config --cflags --libs hidcard) -o watch_cards
 */
#define _GNU_SOURCE
#include <hidcard/hidcard.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

enum { CARDS = 4, SIGNALS = CARDS };

static void printStatus(int card, const HidcardEvent *e, const StatusBlock *s) {
    printf("card %d at %llu.%09llu (#%llu): digital", card,
           (unsigned long long)(e->timestampNs / 1000000000u),
           (unsigned long long)(e->timestampNs % 1000000000u), (unsigned long long)e->sequence);
    for (int i = 0; i < 5; ++i)
        printf(" %d", (s->digitalIn >> i) & 1);
    printf(" | analog %u %u | counters", s->analogIn[0], s->analogIn[1]);
    for (int i = 0; i < 5; ++i)
        printf(" %u", s->counter[i]);
    printf("\n");
    fflush(stdout);
}

/* Takes every queued event of a card; 0, or -1 once the card failed. */
static int drain(int card, StatusBlock last[CARDS], int seen[CARDS]) {
    HidcardEvent e;
    e.size = sizeof e;
    HidcardReport r;
    r.size = sizeof r;
    int32_t rc;
    while ((rc = hidcard_recv_event(card, &e, 0)) == 0) {
        if (e.lost > 0)
            printf("card %d: %u reports lost\n", card, e.lost);
        /* Only the inputs count: the first status, then each change. */
        if (e.type != HIDCARD_REPORT_STATUS || hidcard_decode_report(e.report, &r) < 0 ||
            (seen[card] && memcmp(&last[card], &r.status, sizeof r.status) == 0))
            continue;
        last[card] = r.status;
        seen[card] = 1;
        printStatus(card, &e, &r.status);
    }
    if (rc == HIDCARD_NO_REPORT)
        return 0;
    fprintf(stderr, "card %d: %s\n", card, hidcard_last_error());
    return -1;
}

int main(void) {
    /* The signals come as a descriptor of their own in the same loop. */
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, NULL);
    const int sig = signalfd(-1, &stop, SFD_CLOEXEC);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (sig < 0 || ep < 0 || hidcard_init() < 0) {
        perror("watch_cards");
        return 1;
    }
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = SIGNALS};
    epoll_ctl(ep, EPOLL_CTL_ADD, sig, &ev);

    int watching = 0;
    for (int card = 0; card < CARDS; ++card) {
        if (hidcard_card_present(card) != 1)
            continue;
        int fd;
        if (hidcard_open(card) < 0 || (fd = hidcard_event_fd(card)) < 0) {
            fprintf(stderr, "card %d: %s\n", card, hidcard_last_error());
            continue;
        }
        ev.data.u32 = (uint32_t)card;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        printf("watching card %d\n", card);
        ++watching;
    }
    fflush(stdout);
    if (watching == 0) {
        fprintf(stderr, "watch_cards: no card to watch\n");
        hidcard_exit();
        return 1;
    }

    StatusBlock last[CARDS];
    int seen[CARDS] = {0};
    int status = 0;
    while (watching > 0) {
        struct epoll_event ready[CARDS + 1];
        const int n = epoll_wait(ep, ready, CARDS + 1, -1);
        if (n < 0)
            continue; /* EINTR */
        int stopping = 0;
        for (int i = 0; i < n; ++i) {
            const int card = (int)ready[i].data.u32;
            if (card == SIGNALS) {
                stopping = 1;
            } else if (drain(card, last, seen) < 0) {
                /* Out of the loop before the close takes the descriptor. */
                epoll_ctl(ep, EPOLL_CTL_DEL, hidcard_event_fd(card), NULL);
                hidcard_close(card);
                if (--watching == 0)
                    status = 1;
            }
        }
        if (stopping)
            break;
    }
    hidcard_exit();
    close(ep);
    close(sig);
    return status;
}
