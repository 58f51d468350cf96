/* The least a durable record can cost on a disk: a process that appends about one
 * commit's worth of bytes (seven pages of the log) to a file and waits for the disk, with
 * nothing else. The file is emptied now and then, as the log is. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    static char pages[7 * 4120];
    if (argc != 2) return 2;
    int fd = open(argv[1], O_RDWR | O_CREAT, 0600);
    if (fd < 0) return 1;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end > 50 * 4120 && ftruncate(fd, 0) == 0) end = 0;
    memset(pages, 1, sizeof pages);
    int ok = pwrite(fd, pages, sizeof pages, end) == (ssize_t)sizeof pages && fdatasync(fd) == 0;
    close(fd);
    return ok ? 0 : 1;
}
