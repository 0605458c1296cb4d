/* The host program of host_download.cpp in C, over kvcmu_c.h: finds the
 * portable on a tty, downloads one file to it and prints every
 * notification.
 *
 *   host_download_c DEVICE PC-FILE PORTABLE-PATH
 *
 * Exit status 0 when the portable was found and no error was reported. */
#include <stdio.h>

#include "kvcmu/kvcmu_c.h"

/* Prints the notifications until the queued work is done; the number of
 * errors among them. */
static int Drain(kvcmu_channel* ch) {
  kvcmu_notification n;
  int errors = 0;
  int got;
  while ((got = kvcmu_next(ch, &n, 1000)) >= 0) {
    if (got == 0) continue; /* still busy */
    printf("notification %4d %-16s %lld %s\n", n.code, kvcmu_code_name(n.code), n.value, n.text);
    if (n.code == 3205) ++errors;
  }
  return errors;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: host_download_c DEVICE PC-FILE PORTABLE-PATH\n");
    return 2;
  }
  printf("kvcmu %s\n", kvcmu_version());
  kvcmu_set_port_device("COM1", argv[1]); /* for this run; the store keeps its own */
  kvcmu_channel* ch = kvcmu_open("COM1", "A::\\");
  if (!ch) {
    fprintf(stderr, "host_download_c: cannot open COM1 (%s)\n", argv[1]);
    return 1;
  }
  int errors = Drain(ch);
  int ok = kvcmu_connected(ch);
  if (ok) {
    printf("connected to a %s\n", kvcmu_model_name(kvcmu_model(ch)));
    if (!kvcmu_download(ch, argv[2], argv[3], "OVERWRITE")) ++errors;
    errors += Drain(ch);
  }
  kvcmu_close(ch);
  printf("%s\n", ok && errors == 0 ? "done" : "failed");
  return ok && errors == 0 ? 0 : 1;
}
