// Linked into the program shipped to volunteers' Linux hosts only (cmake/shippable.cmake),
// never into the library the tests use.
//
// The C++ runtime is linked in from GCC's static libstdc++, which was built against this
// system's C library and so asks it for the newest functions it knew. One of them only raises
// the oldest C library the program runs on without ever being called: std::random_device's
// arc4random (glibc 2.36), reached through the runtime's own string instantiations although
// the program uses no random device. Defining it here binds those references to this
// definition, so the program needs glibc 2.35 rather than 2.36. (scripts/release.sh builds
// against Debian 11's glibc 2.31, whose GCC 10 runtime does not ask for it; the definition
// serves a shippable build made on a newer system.)
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#if defined(__linux__) && defined(__GLIBC__)
#include <sys/random.h>

// Hidden: the definition serves this program's own references and is not exported, so the
// C library's arc4random stays the one every shared library sees.
extern "C" __attribute__((visibility("hidden"))) uint32_t arc4random(void) noexcept {
    uint32_t value = 0;
    // getrandom (glibc 2.25, Linux 3.17) blocks only until the kernel's pool is first ready.
    for (;;) {
        const ssize_t got = ::getrandom(&value, sizeof value, 0);
        if (got == static_cast<ssize_t>(sizeof value)) return value;
        // Like the C library's own, it never returns a value it could not draw at random.
        if (got >= 0 || errno != EINTR) std::abort();
    }
}
#endif
