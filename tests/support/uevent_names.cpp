// One uevent socket per process on the emulated bus, whatever its descriptor number.
//
// umockdev stands in for a process's netlink uevent socket with a Unix datagram socket
// bound at $UMOCKDEV_DIR/event<fd>, unlinking whatever had that name first, and the
// testbed sends each uevent to every socket named event[0-9]*. Two processes whose
// monitors have the same descriptor number (two pytests, each with pyudev and libusb)
// thus share one name, and only the one that bound last still gets events.
//
// Right after umockdev's bind the socket is renamed event<fd>.<pid>: still found by
// the testbed, and out of reach of the next bind's unlink. The bind and the rename are
// done under a lock that every process with this file takes, so that no other bind
// can unlink the name in between. It is built into kv-vboard-host and, as a preload
// placed ahead of umockdev's, into every process the host starts.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

extern "C" int bind(int fd, const struct sockaddr* addr, socklen_t len) {
    using Bind = int (*)(int, const struct sockaddr*, socklen_t);
    static const Bind next = reinterpret_cast<Bind>(dlsym(RTLD_NEXT, "bind"));
    const char* root = getenv("UMOCKDEV_DIR");
    int domain = 0;
    socklen_t domain_len = sizeof domain;
    // umockdev's stand-in: a netlink address given to what is really a Unix socket.
    if (!root || !addr || len < sizeof(sa_family_t) || addr->sa_family != AF_NETLINK ||
        getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &domain_len) != 0 || domain != AF_UNIX)
        return next(fd, addr, len);

    const std::string dir(root);
    const int lock = open((dir + "/uevent-names.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0)
        while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
        }
    const int rc = next(fd, addr, len);
    const int saved = errno;
    if (rc == 0) {
        const std::string name = dir + "/event" + std::to_string(fd);
        const std::string own = name + "." + std::to_string(getpid());
        if (rename(name.c_str(), own.c_str()) != 0)
            fprintf(stderr, "vboard: cannot rename the uevent socket %s: %s\n", name.c_str(), strerror(errno));
    }
    if (lock >= 0) close(lock);  // and with it the lock
    errno = saved;
    return rc;
}
