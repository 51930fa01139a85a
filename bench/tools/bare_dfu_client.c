/* Benchmark peer: the bare blocking C client of a V2 hand's serial firmware update, sending the
 * same frames as the module: the Modbus write of 1 to register 900 (into update mode), then the
 * command frames (0xA5, device id, length, data, 8-bit sum): query, start (size and guard), the
 * image in 60-byte pieces (each continuing from the offset the hand reports), done (the image's
 * CRC-32 over little-endian words). Each reply is read whole before the next frame goes out, and
 * pending input is discarded (tcflush) before each frame, as the module does.
 *
 *   bare_dfu_client PATH IMAGE [SLAVE] [BAUD]
 *
 * SLAVE defaults to 1, BAUD (115200 or 460800) to 460800. Prints "seconds=T cpu_s=C" (from the
 * register write to the done reply; C is this process's user and system time over it) and exits
 * non-zero on a bad or missing reply.
 */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rtu_common.h"

enum { CHUNK = 60, GUARD = 0x5AA55A, REPLY_WAIT_MS = 5000 };

static int fd;

static int read_exact(uint8_t* p, size_t n) {
    while (n > 0) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, REPLY_WAIT_MS) <= 0) return -1;
        ssize_t r = read(fd, p, n);
        if (r <= 0) return -1;
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

static int write_all(const uint8_t* p, size_t n) {
    tcflush(fd, TCIFLUSH);
    return write(fd, p, n) == (ssize_t)n ? 0 : -1;
}

/* Sends one command frame carrying data and reads its reply frame (reply_len data bytes) into
 * reply, checking the frame's start, length and sum. */
static int exchange(uint8_t slave, const uint8_t* data, size_t n, uint8_t* reply, size_t reply_len) {
    uint8_t f[4 + 255];
    f[0] = 0xA5;
    f[1] = slave;
    f[2] = (uint8_t)n;
    memcpy(f + 3, data, n);
    unsigned sum = 0;
    for (size_t i = 0; i < n + 3; ++i) sum += f[i];
    f[n + 3] = (uint8_t)sum;
    if (write_all(f, n + 4) < 0) return -1;
    uint8_t r[4 + 255];
    if (read_exact(r, reply_len + 4) < 0) return -1;
    sum = 0;
    for (size_t i = 0; i < reply_len + 3; ++i) sum += r[i];
    if (r[0] != 0xA5 || r[2] != reply_len || r[reply_len + 3] != (uint8_t)sum || r[3] != data[0]) return -1;
    memcpy(reply, r + 3, reply_len);
    return 0;
}

static uint32_t crc32_words(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i += 4) {
        uint32_t w = 0;
        for (size_t k = 0; k < 4 && i + k < n; ++k) w |= (uint32_t)p[i + k] << (8 * k);
        crc ^= w;
        for (int b = 0; b < 32; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

static void put24(uint8_t* p, unsigned v) {
    p[0] = (uint8_t)(v >> 16);
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)v;
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: %s PATH IMAGE [SLAVE] [BAUD]\n", argv[0]);
        return 2;
    }
    uint8_t slave = (uint8_t)(argc > 3 ? atoi(argv[3]) : 1);
    long baud = argc > 4 ? atol(argv[4]) : 460800;
    if (baud != 115200 && baud != 460800) {
        fprintf(stderr, "unsupported baud rate %ld\n", baud);
        return 2;
    }
    FILE* img = fopen(argv[2], "rb");
    if (!img) {
        perror("image");
        return 1;
    }
    struct stat st;
    fstat(fileno(img), &st);
    size_t size = (size_t)st.st_size;
    uint8_t* image = malloc(size ? size : 1);
    if (fread(image, 1, size, img) != size) {
        perror("image");
        return 1;
    }
    fclose(img);
    uint32_t crc = crc32_words(image, size);

    fd = rtu_open(argv[1], baud);
    if (fd < 0) {
        perror("open");
        return 1;
    }

    double t0 = now_s(), cpu0 = cpu_s();
    uint8_t w[8] = {slave, 6, 0x03, 0x84, 0, 1};
    rtu_put_crc(w, 6);
    uint8_t echo[8];
    if (write_all(w, 8) < 0 || read_exact(echo, 8) < 0 || memcmp(echo, w, 8) != 0) {
        fprintf(stderr, "no echo of the register write\n");
        return 1;
    }
    uint8_t cmd[4 + CHUNK], reply[8];
    cmd[0] = 0xF0;
    if (exchange(slave, cmd, 1, reply, 7) < 0) {
        fprintf(stderr, "bad reply to the query\n");
        return 1;
    }
    cmd[0] = 0xF1;
    put24(cmd + 1, (unsigned)size);
    put24(cmd + 4, GUARD);
    if (exchange(slave, cmd, 7, reply, 2) < 0 || reply[1] != 0) {
        fprintf(stderr, "the start was refused\n");
        return 1;
    }
    size_t off = 0;
    /* The hand may ask for a piece again; a hand that never moves on ends the run, not hangs it. */
    for (size_t left = 4 * (size / CHUNK) + 16; off < size; --left) {
        if (left == 0) {
            fprintf(stderr, "the hand does not take the image\n");
            return 1;
        }
        size_t n = size - off < CHUNK ? size - off : CHUNK;
        cmd[0] = 0xF2;
        put24(cmd + 1, (unsigned)off);
        memcpy(cmd + 4, image + off, n);
        if (exchange(slave, cmd, 4 + n, reply, 4) < 0) {
            fprintf(stderr, "bad reply to the data at %zu\n", off);
            return 1;
        }
        off = (size_t)reply[1] << 16 | (size_t)reply[2] << 8 | reply[3];
    }
    cmd[0] = 0xF3;
    cmd[1] = (uint8_t)(crc >> 24);
    cmd[2] = (uint8_t)(crc >> 16);
    cmd[3] = (uint8_t)(crc >> 8);
    cmd[4] = (uint8_t)crc;
    if (exchange(slave, cmd, 5, reply, 2) < 0 || reply[1] != 0) {
        fprintf(stderr, "the done was refused\n");
        return 1;
    }
    printf("seconds=%.6f cpu_s=%.6f\n", now_s() - t0, cpu_s() - cpu0);
    close(fd);
    free(image);
    return 0;
}
