/* Test support, not part of the module: another PC/SC program sharing the
 * card with the module. It connects to the reader in shared mode and selects
 * the master file every few milliseconds, without a transaction of its own,
 * until SIGTERM; then it prints how many selections the card answered.
 * With "reset" instead of an interval it resets the card once and ends.
 *
 *   vx_pcscpoke "<reader name>" [interval ms | reset]
 */
#include <PCSC/winscard.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop = 0;

static void onSignal(int sig) {
  (void)sig;
  stop = 1;
}

static void sleepMs(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s <reader> [interval ms]\n", argv[0]);
    return 2;
  }
  const long interval = argc > 2 && atol(argv[2]) > 0 ? atol(argv[2]) : 20;
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  SCARDCONTEXT ctx = 0;
  if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &ctx) != SCARD_S_SUCCESS) {
    fprintf(stderr, "vx_pcscpoke: no PC/SC service\n");
    return 1;
  }
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  if (argc > 2 && strcmp(argv[2], "reset") == 0) {
    LONG rv = SCardConnect(ctx, argv[1], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                           &protocol);
    if (rv == SCARD_S_SUCCESS)
      rv = SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_RESET_CARD,
                          &protocol);
    if (card != 0) (void)SCardDisconnect(card, SCARD_LEAVE_CARD);
    (void)SCardReleaseContext(ctx);
    printf("reset 0x%lX\n", (unsigned long)rv);
    return rv == SCARD_S_SUCCESS ? 0 : 1;
  }
  long answered = 0, failed = 0;
  while (!stop) {
    if (card == 0) {
      if (SCardConnect(ctx, argv[1], SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                       &protocol) != SCARD_S_SUCCESS) {
        card = 0;
        sleepMs(interval);
        continue;
      }
    }
    static const unsigned char selectMf[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    unsigned char resp[258];
    DWORD len = sizeof resp;
    LONG rv = SCardTransmit(card, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, selectMf,
                            sizeof selectMf, NULL, resp, &len);
    if (rv == SCARD_S_SUCCESS) {
      ++answered;
    } else {
      ++failed;
      if (rv == (LONG)SCARD_W_RESET_CARD) {
        (void)SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                             SCARD_LEAVE_CARD, &protocol);
      } else {
        (void)SCardDisconnect(card, SCARD_LEAVE_CARD);
        card = 0;
      }
    }
    sleepMs(interval);
  }
  if (card != 0) (void)SCardDisconnect(card, SCARD_LEAVE_CARD);
  (void)SCardReleaseContext(ctx);
  printf("selections answered %ld failed %ld\n", answered, failed);
  return 0;
}
