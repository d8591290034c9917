/* What the preloaded counters (heap.c, dialog-handlers.c) share: each, once
 * loaded into the program, answers a signal by appending a report to the
 * file that an environment variable names. The variable and LD_PRELOAD are
 * taken out of the environment, so that the shell and FFmpeg that the
 * program starts do not inherit the counter. */
#ifndef REPORT_ON_SIGNAL_H
#define REPORT_ON_SIGNAL_H

#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

static int report_file = -1;
static sigset_t request;
/* Writes one report to report_file; false once writing fails. */
static int (*report_now)(void);

/* Answers on a thread of its own, since a report takes locks (the
 * allocator's, GLib's) that a signal handler must not. */
static void* answer_requests(void* unused)
{
    (void)unused;
    for (;;) {
        int signal_number = 0;
        if (sigwait(&request, &signal_number) == 0 && !report_now()) {
            return NULL;
        }
    }
}

static void report_on_signal(const char* variable, int signal_number, int (*report)(void))
{
    const char* path = getenv(variable);
    if (path == NULL) {
        return;
    }
    report_file = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    unsetenv(variable);
    unsetenv("LD_PRELOAD");
    if (report_file < 0) {
        return;
    }
    report_now = report;
    sigemptyset(&request);
    sigaddset(&request, signal_number);
    /* The answering thread starts with every signal blocked, so that it
     * takes no signal meant for the program, nor another counter's. The
     * request stays blocked in the program's thread, before the program
     * starts any thread of its own, so that every thread inherits the block
     * and the signal is left to sigwait. */
    sigset_t every, programs;
    sigfillset(&every);
    pthread_sigmask(SIG_SETMASK, &every, &programs);
    pthread_t thread;
    pthread_create(&thread, NULL, answer_requests, NULL);
    sigaddset(&programs, signal_number);
    pthread_sigmask(SIG_SETMASK, &programs, NULL);
}

#endif
