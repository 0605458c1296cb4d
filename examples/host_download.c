/* A host program in C over kvcmu_c.h: finds the portable on a tty,
 * downloads one file to it, lists the folder it went to and uploads the
 * file back beside the original (PC-FILE.back), telling every failure with
 * its reason.
 *
 *   host_download_c DEVICE PC-FILE PORTABLE-PATH
 *
 * Exit status 0 when all three were done. */
#include <stdio.h>
#include <string.h>

#include "kvcmu/kvcmu_c.h"

/* Takes the notifications until the queued work is done: prints them and
 * the listing's entries; 1 when every task ended done (or skipped). */
static int Finish(kvcmu_channel* ch, const char* what) {
  kvcmu_notification n;
  int ok = 1;
  int got;
  while ((got = kvcmu_next(ch, &n, 1000)) >= 0) {
    if (got == 0) continue; /* still busy */
    printf("notification %4d %-16s %lld %s\n", n.code, kvcmu_code_name(n.code), n.value, n.text);
    if (n.code == 104 || n.code == 105) {
      kvcmu_entry e;
      if (kvcmu_entry_of(&n, &e)) printf("  entry %-12s %s %lld\n", e.name, e.directory ? "<dir>" : "     ", e.size);
    }
    if (n.code == 2 && n.outcome == KVCMU_OUTCOME_SKIPPED)
      printf("%s: skipped (%s): %s\n", what, kvcmu_skip_name(n.detail.skip), n.text);
    if (n.code == 2 && (n.outcome == KVCMU_OUTCOME_FAILED || n.outcome == KVCMU_OUTCOME_CANCELED)) {
      fprintf(stderr, "%s: %s (%s): %s\n", what, kvcmu_outcome_name(n.outcome), kvcmu_reason_name(n.reason), n.text);
      ok = 0;
    }
  }
  if (kvcmu_last_error_code() != KVCMU_OK) { /* the channel went away under the wait */
    fprintf(stderr, "%s: %s\n", what, kvcmu_last_error());
    return 0;
  }
  return ok;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: host_download_c DEVICE PC-FILE PORTABLE-PATH\n");
    return 2;
  }
  const char* pcFile = argv[2];
  const char* portablePath = argv[3];
  printf("kvcmu %s\n", kvcmu_version());
  if (!kvcmu_set_port_device("COM1", argv[1])) { /* for this run; the store keeps its own */
    fprintf(stderr, "host_download_c: %s\n", kvcmu_last_error());
    return 2;
  }
  kvcmu_channel* ch = kvcmu_open("COM1", "A::\\");
  if (!ch) {
    fprintf(stderr, "host_download_c: %s\n", kvcmu_last_error()); /* "kvcmu_open: COM1: /dev/...: why" */
    return 1;
  }
  int ok = Finish(ch, "connect") && kvcmu_connected(ch);
  if (!ok) fprintf(stderr, "host_download_c: no portable answers on %s\n", argv[1]);
  if (ok) {
    printf("connected to a %s\n", kvcmu_model_name(kvcmu_model(ch)));
    ok = kvcmu_download(ch, pcFile, portablePath, "OVERWRITE") && Finish(ch, "download");
  }
  if (ok) {
    /* The folder of the portable path: up to its last backslash. */
    char folder[KVCMU_PATH_MAX];
    snprintf(folder, sizeof folder, "%s", portablePath);
    char* cut = strrchr(folder, '\\');
    if (cut) cut[1] = '\0';
    ok = kvcmu_list_dir(ch, folder) && Finish(ch, "list");
  }
  if (ok) {
    char back[KVCMU_PATH_MAX];
    if (snprintf(back, sizeof back, "%s.back", pcFile) >= (int)sizeof back) {
      fprintf(stderr, "host_download_c: %s.back: the name is too long\n", pcFile);
      ok = 0;
    } else {
      ok = kvcmu_upload(ch, portablePath, back, "OVERWRITE") && Finish(ch, "upload");
    }
  }
  if (!ok && kvcmu_last_error_code() != KVCMU_OK) fprintf(stderr, "host_download_c: %s\n", kvcmu_last_error());
  kvcmu_close(ch);
  printf("%s\n", ok ? "done" : "failed");
  return ok ? 0 : 1;
}
