/* Benchmark peer: the bare blocking Modbus RTU client a C program would write, sending the same
 * requests as the module's calls. Like the module, it discards pending input (tcflush) before
 * each request: a stray frame would otherwise answer the next request of its shape.
 *
 *   bare_client PATH sku|info|touch COUNT [BAUD [WARMUP]]
 *
 * sku: one read of holding register 901 a call; info: holding 901 x1, input 3010 x10 and input
 * 3000 x10 a call (what get_device_info reads); touch: input 4000 x68 a call (a touch poll).
 * BAUD (115200 or 460800; default 115200) is set on the terminal; WARMUP untimed calls (default 0)
 * go first. Prints
 * "calls=N seconds=T p50_us=X cpu_s=C", C being this process's user and system time over the
 * timed calls, and exits non-zero on a bad reply.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
    tcflush(fd, TCIFLUSH);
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

/* One call of the mode: 0 done, -1 a bad reply, -2 an unknown mode. */
static int call(const char* mode) {
    uint16_t regs[125];
    if (strcmp(mode, "sku") == 0) return read_regs(3, 901, 1, regs);
    if (strcmp(mode, "info") == 0)
        return read_regs(3, 901, 1, regs) || read_regs(4, 3010, 10, regs) || read_regs(4, 3000, 10, regs) ? -1 : 0;
    if (strcmp(mode, "touch") == 0) return read_regs(4, 4000, 68, regs);
    return -2;
}

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "usage: %s PATH sku|info|touch COUNT [BAUD [WARMUP]]\n", argv[0]);
        return 2;
    }
    const char* mode = argv[2];
    long count = atol(argv[3]);
    long baud = argc > 4 ? atol(argv[4]) : 115200;
    long warmup = argc > 5 ? atol(argv[5]) : 0;
    if (baud != 115200 && baud != 460800) {
        fprintf(stderr, "unsupported baud rate %ld\n", baud);
        return 2;
    }
    fd = rtu_open(argv[1], baud);
    if (fd < 0) {
        perror("open");
        return 1;
    }

    double* lat = malloc(sizeof(double) * (size_t)(count > 0 ? count : 1));
    double start = 0, cpu0 = 0;
    for (long i = -warmup; i < count; ++i) {
        if (i == 0) start = now_s(), cpu0 = cpu_s();
        double t = now_s();
        int bad = call(mode);
        if (bad == -2) {
            fprintf(stderr, "unknown mode %s\n", mode);
            return 2;
        }
        if (bad) {
            fprintf(stderr, "bad reply at call %ld\n", i);
            return 1;
        }
        if (i >= 0) lat[i] = now_s() - t;
    }
    double secs = now_s() - start, cpu = cpu_s() - cpu0;
    qsort(lat, (size_t)count, sizeof(double), cmp_double);
    printf("calls=%ld seconds=%.6f p50_us=%.2f cpu_s=%.6f\n", count, secs, count > 0 ? lat[count / 2] * 1e6 : 0.0, cpu);
    close(fd);
    free(lat);
    return 0;
}
