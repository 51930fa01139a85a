/* Benchmark peer: the bare blocking Modbus RTU client a C program would write, sending the same
 * requests as the module's calls.
 *
 *   bare_client PATH sku|info|touch COUNT
 *
 * sku: one read of holding register 901 a call; info: holding 901 x1, input 3010 x10 and input
 * 3000 x10 a call (what get_device_info reads); touch: input 4000 x68 a call (a touch poll).
 * Prints "calls=N seconds=T p50_us=X" and exits non-zero on a bad reply.
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "rtu_common.h"

static int fd;

static int read_exact(uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return -1;
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

static int read_regs(uint8_t fc, unsigned addr, unsigned count, uint16_t* regs) {
    uint8_t req[8] = {1, fc, (uint8_t)(addr >> 8), (uint8_t)addr, (uint8_t)(count >> 8), (uint8_t)count};
    rtu_put_crc(req, 6);
    if (write(fd, req, 8) != 8) return -1;
    uint8_t rep[260];
    if (read_exact(rep, 3) < 0) return -1;
    if (rep[1] != fc || rep[2] != 2 * count) return -1;
    if (read_exact(rep + 3, 2 * count + 2) < 0) return -1;
    if (!rtu_crc_ok(rep, 5 + 2 * count)) return -1;
    for (unsigned i = 0; i < count; ++i) regs[i] = (uint16_t)(rep[3 + 2 * i] << 8 | rep[4 + 2 * i]);
    return 0;
}

static int cmp_double(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s PATH sku|info|touch COUNT\n", argv[0]);
        return 2;
    }
    const char* mode = argv[2];
    long count = atol(argv[3]);
    fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    struct termios tio;
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIOFLUSH);

    double* lat = malloc(sizeof(double) * (size_t)(count > 0 ? count : 1));
    uint16_t regs[125];
    double start = now_s();
    for (long i = 0; i < count; ++i) {
        double t = now_s();
        int bad;
        if (strcmp(mode, "sku") == 0) {
            bad = read_regs(3, 901, 1, regs);
        } else if (strcmp(mode, "info") == 0) {
            bad = read_regs(3, 901, 1, regs) || read_regs(4, 3010, 10, regs) || read_regs(4, 3000, 10, regs);
        } else if (strcmp(mode, "touch") == 0) {
            bad = read_regs(4, 4000, 68, regs);
        } else {
            fprintf(stderr, "unknown mode %s\n", mode);
            return 2;
        }
        if (bad) {
            fprintf(stderr, "bad reply at call %ld\n", i);
            return 1;
        }
        lat[i] = now_s() - t;
    }
    double secs = now_s() - start;
    qsort(lat, (size_t)count, sizeof(double), cmp_double);
    printf("calls=%ld seconds=%.6f p50_us=%.2f\n", count, secs, count > 0 ? lat[count / 2] * 1e6 : 0.0);
    close(fd);
    free(lat);
    return 0;
}
