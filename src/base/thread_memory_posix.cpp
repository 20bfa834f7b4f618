/*
 * Keeps, for each thread, a linked list of release requests under one pthread key whose destructor
 * runs every request when the thread ends. The key is made lazily, once per process, by the first
 * release_at_thread_exit call.
 */
#include "base/thread_memory.hpp"

#include <pthread.h>

#include <new>

namespace quorvanel {

namespace {

// What a thread has asked to be released at its end, newest first.
struct Pending {
    void (*release)(void*);
    void* memory;
    Pending* next;
};

// Runs as the key's destructor with the thread's list head, releasing entries newest first, since
// each new entry is pushed at the head.
void release_pending(void* value) {
    auto* pending = static_cast<Pending*>(value);
    while (pending != nullptr) {
        Pending* next = pending->next;
        pending->release(pending->memory);
        delete pending;
        pending = next;
    }
}

pthread_key_t pending_key;
pthread_once_t pending_key_once = PTHREAD_ONCE_INIT;
// Records whether key creation succeeded, because pthread_once never runs make_pending_key again
// and every later call must see a failure.
bool pending_key_made = false;

void make_pending_key() { pending_key_made = pthread_key_create(&pending_key, release_pending) == 0; }

}  // namespace

bool thread_memory_reusable() { return true; }

bool release_at_thread_exit(void (*release)(void*), void* memory) {
    if (pthread_once(&pending_key_once, make_pending_key) != 0 || !pending_key_made) return false;
    auto* head = static_cast<Pending*>(pthread_getspecific(pending_key));
    // The new entry becomes the head and links to the old list; nothrow turns an allocation
    // failure into false, leaving ownership with the caller.
    auto* pending = new (std::nothrow) Pending{release, memory, head};
    if (pending == nullptr) return false;
    if (pthread_setspecific(pending_key, pending) != 0) {
        delete pending;
        return false;
    }
    return true;
}

}  // namespace quorvanel
