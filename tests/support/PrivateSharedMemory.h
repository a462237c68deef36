#ifndef VELMORAN_TESTS_SUPPORT_PRIVATESHAREDMEMORY_H
#define VELMORAN_TESTS_SUPPORT_PRIVATESHAREDMEMORY_H

// JACK keeps every server's sockets and shared memory, and one metadata
// database per user, in /dev/shm; any process whose sound system lists the
// ALSA devices opens that database through ALSA's jack plugin. Test programs
// running side by side race on it (one finds it half made, or has it cut
// under its feet, and its server or client fails or crashes), and JACK
// allows only a few servers on a machine. So each test program gets a
// /dev/shm of its own, in a mount namespace of its own, where it may (root).
//
// Call first thing in main: a mount namespace holds the thread that makes it
// and the threads started from it later, not threads already running.
// False where it is not allowed: the process then sees the machine's
// /dev/shm as before.

#include <sched.h>
#include <sys/mount.h>

inline bool MakePrivateSharedMemory()
{
    if (::unshare(CLONE_NEWNS) != 0)
        return false;
    // Private first, so the new mount is not seen outside.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("velmoran-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") == 0;
}

// One line for a program's output: whether its JACK servers have the
// registry to themselves, or meet the slots others left taken.
inline const char* SharedMemoryNote(bool isPrivate)
{
    return isPrivate ? "/dev/shm: private to this run (JACK's registry is its own)"
                     : "/dev/shm: the machine's (no mount namespace here): JACK's registry is shared with other runs";
}

#endif
