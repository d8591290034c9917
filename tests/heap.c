/* Preloaded into the program by the long-run test to tell how much memory it
 * holds allocated: each SIGUSR2 appends one line to the file named by
 * $HEAP_FILE, the bytes in use on the malloc heap (in every arena and in
 * chunks of their own mapping) as mallinfo2 counts them. Unlike the resident
 * size, this does not move with the pages that the allocator keeps or gives
 * back. The shell and FFmpeg that the program starts do not inherit it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static int heap_file = -1;
static sigset_t request;

/* Answers on a thread of its own, since mallinfo2 takes the allocator's locks
 * and so cannot run in a signal handler. It allocates nothing itself. */
static void* answer(void* unused)
{
    (void)unused;
    for (;;) {
        int signal_number = 0;
        if (sigwait(&request, &signal_number) != 0) {
            continue;
        }
        struct mallinfo2 info = mallinfo2();
        char line[32];
        int length = snprintf(line, sizeof line, "%zu\n", info.uordblks + info.hblkhd);
        if (write(heap_file, line, (size_t)length) != length) {
            return NULL;
        }
    }
}

__attribute__((constructor)) static void start(void)
{
    const char* path = getenv("HEAP_FILE");
    if (path == NULL) {
        return;
    }
    heap_file = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    unsetenv("HEAP_FILE");
    unsetenv("LD_PRELOAD");
    if (heap_file < 0) {
        return;
    }
    sigemptyset(&request);
    sigaddset(&request, SIGUSR2);
    /* Blocked before the program starts any thread, so that every thread
     * inherits the block and the signal is left to sigwait. */
    pthread_sigmask(SIG_BLOCK, &request, NULL);
    pthread_t thread;
    pthread_create(&thread, NULL, answer, NULL);
}
