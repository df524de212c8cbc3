/* SPDX-License-Identifier: MIT */
/*
 * The floor: the least a native program can do for add's job, to measure add
 * against. Static, raw read/write, one byte per read, localtime_r, one write
 * per line; ASCII blanks only and no range check, so it does less than add.
 * Built with FLOOR_CONFINED, it is confined as add is, by add's own code.
 */
#include <stdint.h>
#include <time.h>
#include <unistd.h>

/* Writes `bytes`, its result ignored, as add ignores it. */
static void say(int fd, const char *bytes, size_t count) {
  ssize_t ignored = write(fd, bytes, count);
  (void)ignored;
}

static int read_operand(int64_t *value) {
  unsigned char c;
  int sign = 1, digits = 0;
  uint64_t magnitude = 0;
  while (read(0, &c, 1) == 1) {
    if (c == '\n') break;
    if (c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '-') sign = -1;
    else if (c >= '0' && c <= '9') magnitude = magnitude * 10 + (uint64_t)(c - '0'), digits = 1;
  }
  *value = (int64_t)(sign < 0 ? 0 - magnitude : magnitude);
  return digits;
}

static char *put(char *out, uint64_t v, int width) {
  char digits[24];
  int n = 0;
  do digits[n++] = (char)('0' + v % 10); while ((v /= 10) != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

#ifdef FLOOR_CONFINED
void floor_confine(char *argv[]);
#endif

int main(int argc, char *argv[]) {
  (void)argc;
  (void)argv;
  int64_t a, b;
#ifdef FLOOR_CONFINED
  /* The rules first, as add reads them, then add's own confinement. */
  tzset();
  floor_confine(argv);
#endif
  say(1, "a = ", 4);
  int ok = read_operand(&a);
  if (ok) {
    say(1, "b = ", 4);
    ok = read_operand(&b);
  }
  time_t now = time(NULL);
  struct tm t;
  localtime_r(&now, &t);
  char line[96] = {0}, *p = line;
  p = put(p, (uint64_t)t.tm_year + 1900, 4), *p++ = '/';
  p = put(p, (uint64_t)t.tm_mon + 1, 2), *p++ = '/';
  p = put(p, (uint64_t)t.tm_mday, 2), *p++ = ' ';
  p = put(p, (uint64_t)t.tm_hour, 2), *p++ = ':';
  p = put(p, (uint64_t)t.tm_min, 2), *p++ = ':';
  p = put(p, (uint64_t)t.tm_sec, 2), *p++ = ' ';
  if (ok) {
    const char lead[] = "a + b = ";
    for (const char *l = lead; *l; ++l) *p++ = *l;
    int64_t sum = (int64_t)((uint64_t)a + (uint64_t)b);
    if (sum < 0) *p++ = '-';
    p = put(p, sum < 0 ? 0 - (uint64_t)sum : (uint64_t)sum, 1);
  } else {
    *p++ = 'E', *p++ = 'O', *p++ = 'F';
  }
  *p++ = '\n';
  say(2, line, (size_t)(p - line));
  return ok ? 0 : 1;
}
