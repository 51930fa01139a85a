/* Benchmark peer: a hand that answers Modbus RTU register requests on a pseudo-terminal.
 *
 *   hand_responder [--baud N]
 *
 * Prints the path of the terminal end to open on its first line, then serves until its standard
 * input is closed. Without --baud every reply is written as soon as its request has been read.
 * With --baud N each reply is held for the line time of the whole exchange at N baud (request and
 * reply bytes, ten bits a byte), counted from the moment the request was read: a pseudo-terminal
 * moves bytes at once, a real line does not. A line's timing does not depend on the host's load,
 * so the line-timed responder asks for real-time scheduling (it sleeps between requests): on a
 * loaded machine a late wake-up would otherwise lengthen every exchange of both peers alike. Its
 * second line says whether it got it ("realtime=yes" or "realtime=no").
 *
 * Registers: the identity block of a V1 touch hand (SKU 901, slave id 1000, baud rate 1001,
 * serial number at input 3010, firmware version at input 3000, ten registers of text each) and a
 * varying touch block at input 4000 (68 registers); every other register reads 0. Writes (codes
 * 6 and 16) store into the holding registers. Slave id 1 only; other ids get no answer.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "rtu_common.h"

static uint16_t holding[65536];
static uint16_t inputs[65536];

static void set_text(uint16_t* regs, unsigned at, const char* text) {
    size_t n = strlen(text);
    for (unsigned i = 0; i < 10; ++i) {
        uint8_t hi = 2 * i < n ? (uint8_t)text[2 * i] : 0;
        uint8_t lo = 2 * i + 1 < n ? (uint8_t)text[2 * i + 1] : 0;
        regs[at + i] = (uint16_t)(hi << 8 | lo);
    }
}

static void hold_until(const struct timespec* start, double seconds) {
    struct timespec t = *start;
    long ns = (long)(seconds * 1e9);
    t.tv_sec += ns / 1000000000L;
    t.tv_nsec += ns % 1000000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR) {
    }
}

static int write_all(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* Length of the request at the start of buf: 0 when more bytes are needed, -1 when unknown. */
static long request_length(const uint8_t* buf, size_t n) {
    if (n < 2) return 0;
    switch (buf[1]) {
    case 3: case 4: case 6: return 8;
    case 16: return n < 7 ? 0 : 9 + (long)buf[6];
    default: return -1;
    }
}

/* Builds the reply into out; returns its length with CRC (0: no answer). */
static size_t answer(const uint8_t* req, uint8_t* out, unsigned* touch_tick) {
    uint8_t slave = req[0], fc = req[1];
    unsigned addr = (unsigned)(req[2] << 8 | req[3]);
    unsigned word = (unsigned)(req[4] << 8 | req[5]);
    if (slave != 1) return 0;
    out[0] = slave;
    out[1] = fc;
    if (fc == 3 || fc == 4) {
        if (word < 1 || word > 125 || addr + word > 65536) {
            out[1] = (uint8_t)(fc | 0x80);
            out[2] = 2;
            rtu_put_crc(out, 3);
            return 5;
        }
        if (fc == 4 && addr <= 4000 && addr + word > 4000) {
            /* The touch block changes from poll to poll, as a hand's would. */
            ++*touch_tick;
            for (unsigned i = 0; i < 68; ++i) inputs[4000 + i] = (uint16_t)((i * 37 + *touch_tick * 11) % 500);
        }
        const uint16_t* regs = fc == 3 ? holding : inputs;
        out[2] = (uint8_t)(2 * word);
        for (unsigned i = 0; i < word; ++i) {
            out[3 + 2 * i] = (uint8_t)(regs[addr + i] >> 8);
            out[4 + 2 * i] = (uint8_t)(regs[addr + i] & 0xFF);
        }
        rtu_put_crc(out, 3 + 2 * word);
        return 5 + 2 * word;
    }
    if (fc == 6) holding[addr] = (uint16_t)word;
    if (fc == 16)
        for (unsigned i = 0; i < word && addr + i < 65536; ++i)
            holding[addr + i] = (uint16_t)(req[7 + 2 * i] << 8 | req[8 + 2 * i]);
    memcpy(out + 2, req + 2, 4);
    rtu_put_crc(out, 6);
    return 8;
}

int main(int argc, char** argv) {
    long baud = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--baud") == 0 && i + 1 < argc) baud = atol(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--baud N]\n", argv[0]);
            return 2;
        }
    }
    holding[901] = 1;
    holding[1000] = 1;
    holding[1001] = 0;
    holding[1002] = 2;
    set_text(inputs, 3010, "ZH1T-SIM-0001");
    set_text(inputs, 3000, "V1.3.2-touch");

    int master, slave;
    char name[256];
    if (openpty(&master, &slave, name, NULL, NULL) < 0) {
        perror("openpty");
        return 1;
    }
    struct termios tio;
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    /* Our copy of the terminal end stays open, so clients may come and go. */
    prctl(PR_SET_TIMERSLACK, 1UL);
    printf("%s\n", name);
    if (baud > 0) {
        struct sched_param sp = {.sched_priority = 1};
        printf("realtime=%s\n", sched_setscheduler(0, SCHED_FIFO, &sp) == 0 ? "yes" : "no");
    }
    fflush(stdout);

    uint8_t buf[4096], out[512];
    size_t have = 0;
    unsigned touch_tick = 0;
    struct pollfd fds[2] = {{master, POLLIN, 0}, {0, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) {
            char c;
            if (read(0, &c, 1) <= 0) break; /* standard input closed: stop */
        }
        if (!(fds[0].revents & POLLIN)) continue;
        ssize_t r = read(master, buf + have, sizeof buf - have);
        if (r <= 0) continue;
        struct timespec got;
        clock_gettime(CLOCK_MONOTONIC, &got);
        have += (size_t)r;
        for (;;) {
            long len = request_length(buf, have);
            if (len < 0) {
                have = 0; /* unknown code: drop what we have */
                break;
            }
            if (len == 0 || (size_t)len > have) break;
            if (rtu_crc_ok(buf, (size_t)len)) {
                size_t n = answer(buf, out, &touch_tick);
                if (n > 0) {
                    if (baud > 0) hold_until(&got, (double)(len + (long)n) * 10.0 / (double)baud);
                    if (write_all(master, out, n) < 0) return 1;
                }
            }
            memmove(buf, buf + len, have - (size_t)len);
            have -= (size_t)len;
        }
    }
    close(slave);
    close(master);
    return 0;
}
