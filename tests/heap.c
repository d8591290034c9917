/* Preloaded into the program by the long-run test to tell how much memory it
 * holds allocated: each SIGUSR2 appends one line to the file named by
 * $HEAP_FILE, two counts of bytes in use:
 * - all of the malloc heap (in every arena and in chunks of their own
 *   mapping) as mallinfo2 counts them, GTK's and GLib's included; unlike the
 *   resident size, this does not move with the pages that the allocator
 *   keeps or gives back;
 * - the program's own: what its own code has allocated and not freed,
 *   directly or through the C, C++ and GLib libraries (a std::string, a
 *   thread, a popen stream, a GLib list), but not what GTK allocates for it,
 *   nor GLib for GTK. Each malloc, calloc and realloc looks up its callers
 *   for the first frame outside those libraries; where that is the program,
 *   the block is noted until it is freed. */
#include "report-on-signal.h"

#include <execinfo.h>
#include <link.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void __libc_free(void* block);

/* Code of the program itself, and of the libraries that allocate for it. */
struct range {
    uintptr_t start, end;
};
static struct range program[4];
static struct range runtime[32];
static size_t program_ranges, runtime_ranges;
static int ready;

/* The program's own blocks, by address, in an open-addressed table. */
#define SLOTS (1u << 16)
static const uintptr_t FREED = 1;
static struct {
    uintptr_t block;
    size_t size;
} own[SLOTS];
static size_t own_bytes;
static pthread_mutex_t own_lock = PTHREAD_MUTEX_INITIALIZER;
/* Set while a thread looks up its callers, whose unwinder may allocate. */
static __thread int looking;

static int in_ranges(const struct range* ranges, size_t count, uintptr_t address)
{
    for (size_t i = 0; i < count; i++) {
        if (address >= ranges[i].start && address < ranges[i].end) {
            return 1;
        }
    }
    return 0;
}

static int note_code(struct dl_phdr_info* info, size_t unused, void* first)
{
    (void)unused;
    const char* name = info->dlpi_name;
    int is_program = *(int*)first;
    *(int*)first = 0;
    int is_runtime = strstr(name, "/libc.so") || strstr(name, "/libstdc++.so") || strstr(name, "/libgcc_s.so") ||
                     strstr(name, "/libglib-2.0.so") || strstr(name, "/ld-linux") || strstr(name, "/libheap.so");
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        if (segment->p_type != PT_LOAD || !(segment->p_flags & PF_X)) {
            continue;
        }
        struct range code = {info->dlpi_addr + segment->p_vaddr, info->dlpi_addr + segment->p_vaddr + segment->p_memsz};
        if (is_program && program_ranges < sizeof program / sizeof *program) {
            program[program_ranges++] = code;
        } else if (is_runtime && runtime_ranges < sizeof runtime / sizeof *runtime) {
            runtime[runtime_ranges++] = code;
        }
    }
    return 0;
}

static int called_by_program(void)
{
    if (!ready || looking) {
        return 0;
    }
    looking = 1;
    void* callers[16];
    int depth = backtrace(callers, 16);
    looking = 0;
    for (int i = 1; i < depth; i++) {
        uintptr_t address = (uintptr_t)callers[i];
        if (in_ranges(program, program_ranges, address)) {
            return 1;
        }
        if (!in_ranges(runtime, runtime_ranges, address)) {
            return 0;
        }
    }
    return 0;
}

static size_t slot_of(uintptr_t block)
{
    return (size_t)((block >> 4) * 2654435761u) & (SLOTS - 1);
}

static void note_own(void* block, size_t size)
{
    pthread_mutex_lock(&own_lock);
    for (size_t i = slot_of((uintptr_t)block), tries = 0; tries < SLOTS; i = (i + 1) & (SLOTS - 1), tries++) {
        if (own[i].block == 0 || own[i].block == FREED) {
            own[i].block = (uintptr_t)block;
            own[i].size = size;
            own_bytes += size;
            break;
        }
    }
    pthread_mutex_unlock(&own_lock);
}

static void forget_own(void* block)
{
    pthread_mutex_lock(&own_lock);
    for (size_t i = slot_of((uintptr_t)block), tries = 0; tries < SLOTS && own[i].block != 0;
         i = (i + 1) & (SLOTS - 1), tries++) {
        if (own[i].block == (uintptr_t)block) {
            own[i].block = FREED;
            own_bytes -= own[i].size;
            break;
        }
    }
    pthread_mutex_unlock(&own_lock);
}

void* malloc(size_t size)
{
    void* block = __libc_malloc(size);
    if (block != NULL && called_by_program()) {
        note_own(block, size);
    }
    return block;
}

void* calloc(size_t count, size_t size)
{
    void* block = __libc_calloc(count, size);
    if (block != NULL && called_by_program()) {
        note_own(block, count * size);
    }
    return block;
}

void* realloc(void* block, size_t size)
{
    if (block != NULL) {
        forget_own(block);
    }
    void* moved = __libc_realloc(block, size);
    if (moved != NULL && called_by_program()) {
        note_own(moved, size);
    }
    return moved;
}

void free(void* block)
{
    if (block != NULL) {
        forget_own(block);
    }
    __libc_free(block);
}

static int write_heap(void)
{
    struct mallinfo2 info = mallinfo2();
    pthread_mutex_lock(&own_lock);
    size_t program_bytes = own_bytes;
    pthread_mutex_unlock(&own_lock);
    char line[64];
    int length = snprintf(line, sizeof line, "%zu %zu\n", info.uordblks + info.hblkhd, program_bytes);
    return write(report_file, line, (size_t)length) == length;
}

__attribute__((constructor)) static void start(void)
{
    if (getenv("HEAP_FILE") == NULL) {
        return;
    }
    /* The unwinder loads itself at its first use, which allocates. */
    void* warm_up[2];
    looking = 1;
    backtrace(warm_up, 2);
    looking = 0;
    int first = 1;
    dl_iterate_phdr(note_code, &first);
    ready = 1;
    report_on_signal("HEAP_FILE", SIGUSR2, write_heap);
}
