/* tcflow PORT off|on [SECONDS [off|on]]: what another holder of the port
 * does to its output. Opens PORT, stops (off: tcflow TCOOFF) or restarts
 * (on: TCOON) its output, keeps the port open for SECONDS (a stop lasts only
 * while someone holds the port), then does the second action, if given, and
 * closes. busybox has no such command.
 *
 * Built static for the guest only (tools/board); the tool never uses it.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static int action(const char *s)
{
    return strcmp(s, "off") == 0 ? TCOOFF : strcmp(s, "on") == 0 ? TCOON : -1;
}

static int flow(int fd, const char *word)
{
    if (tcflow(fd, action(word)) != 0) {
        fprintf(stderr, "tcflow: %s: %s\n", word, strerror(errno));
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 3 && argc != 4 && argc != 5) {
        fprintf(stderr, "usage: tcflow PORT off|on [SECONDS [off|on]]\n");
        return 2;
    }
    const int seconds = argc > 3 ? atoi(argv[3]) : 0;
    if (action(argv[2]) < 0 || (argc == 5 && action(argv[4]) < 0) || seconds < 0) {
        fprintf(stderr, "usage: tcflow PORT off|on [SECONDS [off|on]]\n");
        return 2;
    }
    /* Nonblocking: a modem port without carrier would hold the open. */
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "tcflow: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    if (flow(fd, argv[2]))
        return 1;
    /* A signal ends the hold early; the second action still follows. */
    if (seconds > 0)
        sleep((unsigned)seconds);
    if (argc == 5 && flow(fd, argv[4]))
        return 1;
    close(fd);
    return 0;
}
