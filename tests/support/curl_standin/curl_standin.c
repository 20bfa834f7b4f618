/*
 * Stands in for libcurl.so.4 (Linux tests of the hooks' HTTP warm-up). Put
 * first on LD_LIBRARY_PATH, it is what the client's dlopen("libcurl.so.4")
 * finds. Its load, which holds the dynamic loader's lock, takes as long as
 * the test wants: its constructor creates the file QV_CURL_STANDIN_MARK names
 * (so the test knows the load began), then waits QV_CURL_STANDIN_WAIT_MS
 * milliseconds (at most a minute, the default); when QV_CURL_STANDIN_HOLD
 * names a folder, only while that folder exists. A test that holds loads with
 * a folder of its own thus releases them all, those of the workers its hooks
 * start included, when it removes the folder. The stand-in then loads the
 * real libcurl by its full path (QV_REAL_CURL) and hands every function the
 * client binds on to it, so the client goes on to set the real library (and
 * its TLS library) up.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define WAIT_LIMIT_MS 60000L
#define FAILED_INIT 2 /* CURLE_FAILED_INIT */

static struct {
    int (*global_init)(long);
    void *(*easy_init)(void);
    void (*easy_cleanup)(void *);
    void (*easy_reset)(void *);
    int (*easy_setopt)(void *, int, ...);
    int (*easy_perform)(void *);
    int (*easy_getinfo)(void *, int, ...);
    const char *(*easy_strerror)(int);
    void *(*slist_append)(void *, const char *);
    void (*slist_free_all)(void *);
} real;

static long elapsed_ms(const struct timespec *start) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start->tv_sec) * 1000L + (now.tv_nsec - start->tv_nsec) / 1000000L;
}

static void pause_ms(long ms) {
    struct timespec step = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&step, &step) != 0 && errno == EINTR) {
    }
}

__attribute__((constructor)) static void load(void) {
    const char *mark = getenv("QV_CURL_STANDIN_MARK");
    if (mark != NULL && mark[0] != '\0') {
        const int fd = open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
    }
    const char *hold = getenv("QV_CURL_STANDIN_HOLD");
    const char *wait_text = getenv("QV_CURL_STANDIN_WAIT_MS");
    long wait_ms = wait_text != NULL ? strtol(wait_text, NULL, 10) : WAIT_LIMIT_MS;
    if (wait_ms < 0 || wait_ms > WAIT_LIMIT_MS) wait_ms = WAIT_LIMIT_MS;

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (hold != NULL && hold[0] != '\0' && access(hold, F_OK) != 0) break;
        const long left = wait_ms - elapsed_ms(&start);
        if (left <= 0) break;
        pause_ms(left < 20 ? left : 20);
    }

    void *library = dlopen(QV_REAL_CURL, RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) return;
    *(void **)&real.global_init = dlsym(library, "curl_global_init");
    *(void **)&real.easy_init = dlsym(library, "curl_easy_init");
    *(void **)&real.easy_cleanup = dlsym(library, "curl_easy_cleanup");
    *(void **)&real.easy_reset = dlsym(library, "curl_easy_reset");
    *(void **)&real.easy_setopt = dlsym(library, "curl_easy_setopt");
    *(void **)&real.easy_perform = dlsym(library, "curl_easy_perform");
    *(void **)&real.easy_getinfo = dlsym(library, "curl_easy_getinfo");
    *(void **)&real.easy_strerror = dlsym(library, "curl_easy_strerror");
    *(void **)&real.slist_append = dlsym(library, "curl_slist_append");
    *(void **)&real.slist_free_all = dlsym(library, "curl_slist_free_all");
}

/* The one variable argument of curl_easy_setopt and curl_easy_getinfo is a
   long, a pointer or a curl_off_t: a 64-bit integer register, handed on as it
   came. */
static void *variable_argument(va_list arguments) { return va_arg(arguments, void *); }

int curl_global_init(long flags) { return real.global_init ? real.global_init(flags) : FAILED_INIT; }
void *curl_easy_init(void) { return real.easy_init ? real.easy_init() : NULL; }
void curl_easy_cleanup(void *easy) {
    if (real.easy_cleanup) real.easy_cleanup(easy);
}
void curl_easy_reset(void *easy) {
    if (real.easy_reset) real.easy_reset(easy);
}
int curl_easy_setopt(void *easy, int option, ...) {
    va_list arguments;
    va_start(arguments, option);
    void *value = variable_argument(arguments);
    va_end(arguments);
    return real.easy_setopt ? real.easy_setopt(easy, option, value) : FAILED_INIT;
}
int curl_easy_perform(void *easy) { return real.easy_perform ? real.easy_perform(easy) : FAILED_INIT; }
int curl_easy_getinfo(void *easy, int info, ...) {
    va_list arguments;
    va_start(arguments, info);
    void *value = variable_argument(arguments);
    va_end(arguments);
    return real.easy_getinfo ? real.easy_getinfo(easy, info, value) : FAILED_INIT;
}
const char *curl_easy_strerror(int code) {
    return real.easy_strerror ? real.easy_strerror(code) : "libcurl stand-in without the real library";
}
void *curl_slist_append(void *list, const char *text) {
    return real.slist_append ? real.slist_append(list, text) : NULL;
}
void curl_slist_free_all(void *list) {
    if (real.slist_free_all) real.slist_free_all(list);
}
