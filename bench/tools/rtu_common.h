/* Modbus RTU pieces shared by the benchmark responder and the bare clients. */
#ifndef WV_BENCH_RTU_COMMON_H
#define WV_BENCH_RTU_COMMON_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>

static inline uint16_t rtu_crc16(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xA001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

static inline void rtu_put_crc(uint8_t* p, size_t n) {
    uint16_t c = rtu_crc16(p, n);
    p[n] = (uint8_t)(c & 0xFF);
    p[n + 1] = (uint8_t)(c >> 8);
}

static inline int rtu_crc_ok(const uint8_t* p, size_t n) {
    return n >= 4 && rtu_crc16(p, n - 2) == (uint16_t)(p[n - 2] | (p[n - 1] << 8));
}

static inline double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* This process's user and system time in seconds, all threads. */
static inline double cpu_s(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

/* Opens a terminal end raw at 115200 or 460800 baud, blocking reads of at least one byte, with
 * its queues emptied; -1 when it cannot be opened. */
static inline int rtu_open(const char* path, long baud) {
    int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    struct termios tio;
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, baud == 460800 ? B460800 : B115200);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIOFLUSH);
    return fd;
}

#endif
