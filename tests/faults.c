/* Preloaded into the program by the window tests to provoke failures that a
 * healthy machine never shows. While the file named by $FAULTS_FILE holds
 * "thread", creating a C++ std::thread fails; while it holds "popen", popen
 * fails. Threads that GTK and GLib start for themselves are left alone. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int fault_is(const char* name)
{
    const char* path = getenv("FAULTS_FILE");
    if (path == NULL) {
        return 0;
    }
    FILE* file = fopen(path, "r");
    if (file == NULL) {
        return 0;
    }
    char text[32] = "";
    size_t length = fread(text, 1, sizeof text - 1, file);
    fclose(file);
    text[length] = '\0';
    return strncmp(text, name, strlen(name)) == 0;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg)
{
    static int (*real)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    if (real == NULL) {
        real = (int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*))dlsym(
            RTLD_NEXT, "pthread_create");
    }
    Dl_info where;
    if (fault_is("thread") && dladdr((void*)start, &where) != 0 && where.dli_fname != NULL &&
        strstr(where.dli_fname, "libstdc++") != NULL) {
        return EAGAIN;
    }
    return real(thread, attr, start, arg);
}

FILE* popen(const char* command, const char* mode)
{
    static FILE* (*real)(const char*, const char*);
    if (real == NULL) {
        real = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "popen");
    }
    if (fault_is("popen")) {
        errno = EMFILE;
        return NULL;
    }
    return real(command, mode);
}
