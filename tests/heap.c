/* Preloaded into the program by the long-run test to tell how much memory it
 * holds allocated: each SIGUSR2 appends one line to the file named by
 * $HEAP_FILE, the bytes in use on the malloc heap (in every arena and in
 * chunks of their own mapping) as mallinfo2 counts them. Unlike the resident
 * size, this does not move with the pages that the allocator keeps or gives
 * back. */
#include "report-on-signal.h"

#include <malloc.h>
#include <stdio.h>

/* Allocates nothing itself. */
static int write_heap(void)
{
    struct mallinfo2 info = mallinfo2();
    char line[32];
    int length = snprintf(line, sizeof line, "%zu\n", info.uordblks + info.hblkhd);
    return write(report_file, line, (size_t)length) == length;
}

__attribute__((constructor)) static void start(void)
{
    report_on_signal("HEAP_FILE", SIGUSR2, write_heap);
}
