// The UDP reference of the side-by-side benchmark: a server that does no DNS work. It reads a
// batch of datagrams with recvmmsg, turns each question into a reply (QR and AA set, the
// question kept, one fixed A record appended) and sends the batch back with sendmmsg, the way
// ozn's UDP workers move datagrams. What it reaches is what the kernel allows on those cores.
//
//   udpref -p PORT [-b lo|any|dual] [-T threads]
//
//   lo    a socket on 127.0.0.1, no control messages
//   any   a socket on 0.0.0.0 with IP_PKTINFO: every reply is sent from the address asked
//   dual  a dual-stack socket on [::] with IPV6_RECVPKTINFO, as ozn binds by default
//
// Every thread reads the one socket, as ozn's workers do. Runs until killed.

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define BATCH 32      // datagrams per system call, as ozn
#define RECEIVE 512   // bytes read of a datagram, as ozn
#define REPLY 1232
#define CTL (CMSG_SPACE(sizeof(struct in6_pktinfo)) + CMSG_SPACE(sizeof(struct in_pktinfo)))

enum bind_mode { LO, ANY, DUAL };
static enum bind_mode mode = LO;
static int fd;

// The answer appended to every reply: a pointer to the question name, A, IN, TTL 300,
// 192.0.2.1.
static const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 1, 44, 0, 4, 192, 0, 2, 1};

// Length of the header and first question of msg, or 0 when there is none.
static size_t question_end(const uint8_t* msg, size_t len) {
  size_t at = 12;
  if (len < at || (msg[4] == 0 && msg[5] == 0)) return 0;
  while (at < len && msg[at] != 0) {
    if (msg[at] & 0xC0) return 0;
    at += 1 + (size_t)msg[at];
  }
  at += 1 + 4;  // the root label, type and class
  return at <= len ? at : 0;
}

// The reply source: the address the query was sent to, from its control message.
static size_t reply_source(struct msghdr* in, uint8_t* ctl) {
  for (struct cmsghdr* c = CMSG_FIRSTHDR(in); c; c = CMSG_NXTHDR(in, c)) {
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      struct in6_pktinfo pi;
      memcpy(&pi, CMSG_DATA(c), sizeof pi);
      if (IN6_IS_ADDR_V4MAPPED(&pi.ipi6_addr)) pi.ipi6_ifindex = 0;
      struct cmsghdr* o = (struct cmsghdr*)ctl;
      o->cmsg_level = IPPROTO_IPV6;
      o->cmsg_type = IPV6_PKTINFO;
      o->cmsg_len = CMSG_LEN(sizeof pi);
      memcpy(CMSG_DATA(o), &pi, sizeof pi);
      return CMSG_SPACE(sizeof pi);
    }
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      struct in_pktinfo got, pi;
      memcpy(&got, CMSG_DATA(c), sizeof got);
      memset(&pi, 0, sizeof pi);
      pi.ipi_spec_dst = got.ipi_addr;
      struct cmsghdr* o = (struct cmsghdr*)ctl;
      o->cmsg_level = IPPROTO_IP;
      o->cmsg_type = IP_PKTINFO;
      o->cmsg_len = CMSG_LEN(sizeof pi);
      memcpy(CMSG_DATA(o), &pi, sizeof pi);
      return CMSG_SPACE(sizeof pi);
    }
  }
  return 0;
}

typedef struct {
  uint8_t in[BATCH][RECEIVE];
  uint8_t out[BATCH][REPLY];
  struct sockaddr_storage peer[BATCH];
  uint8_t ctl_in[BATCH][CTL], ctl_out[BATCH][CTL];
  struct iovec in_iov[BATCH], out_iov[BATCH];
  struct mmsghdr in_msg[BATCH], out_msg[BATCH];
} batch_t;

static void* serve(void* arg) {
  (void)arg;
  batch_t* b = calloc(1, sizeof *b);
  if (!b) return NULL;
  const int pktinfo = mode != LO;
  for (;;) {
    for (int i = 0; i < BATCH; ++i) {
      b->in_iov[i].iov_base = b->in[i];
      b->in_iov[i].iov_len = RECEIVE;
      struct msghdr* h = &b->in_msg[i].msg_hdr;
      memset(h, 0, sizeof *h);
      h->msg_name = &b->peer[i];
      h->msg_namelen = sizeof b->peer[i];
      h->msg_iov = &b->in_iov[i];
      h->msg_iovlen = 1;
      if (pktinfo) {
        h->msg_control = b->ctl_in[i];
        h->msg_controllen = CTL;
      }
    }
    const int n = recvmmsg(fd, b->in_msg, BATCH, MSG_WAITFORONE, NULL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS || errno == ENOMEM) continue;
      perror("recvmmsg");
      exit(1);
    }
    int replies = 0;
    for (int i = 0; i < n; ++i) {
      const size_t len = b->in_msg[i].msg_len < RECEIVE ? b->in_msg[i].msg_len : RECEIVE;
      const size_t q = question_end(b->in[i], len);
      if (q == 0) continue;
      uint8_t* out = b->out[replies];
      memcpy(out, b->in[i], q);
      out[2] |= 0x84;  // QR, AA
      out[3] = 0;
      out[4] = 0, out[5] = 1;  // one question
      out[6] = 0, out[7] = 1;  // one answer
      memset(out + 8, 0, 4);
      memcpy(out + q, answer, sizeof answer);
      b->out_iov[replies].iov_base = out;
      b->out_iov[replies].iov_len = q + sizeof answer;
      struct msghdr* o = &b->out_msg[replies].msg_hdr;
      memset(o, 0, sizeof *o);
      o->msg_name = &b->peer[i];
      o->msg_namelen = b->in_msg[i].msg_hdr.msg_namelen;
      o->msg_iov = &b->out_iov[replies];
      o->msg_iovlen = 1;
      if (pktinfo) {
        const size_t ctl = reply_source(&b->in_msg[i].msg_hdr, b->ctl_out[replies]);
        o->msg_control = ctl ? b->ctl_out[replies] : NULL;
        o->msg_controllen = ctl;
      }
      ++replies;
    }
    int sent = 0;
    while (sent < replies) {
      const int m = sendmmsg(fd, b->out_msg + sent, (unsigned)(replies - sent), 0);
      if (m < 0) {
        if (errno == EINTR) continue;
        ++sent;  // that reply is dropped, as ozn drops it
      } else {
        sent += m;
      }
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  int port = 0, threads = 1, opt;
  while ((opt = getopt(argc, argv, "p:b:T:")) != -1) {
    switch (opt) {
      case 'p':
        port = atoi(optarg);
        break;
      case 'b':
        if (strcmp(optarg, "lo") == 0)
          mode = LO;
        else if (strcmp(optarg, "any") == 0)
          mode = ANY;
        else if (strcmp(optarg, "dual") == 0)
          mode = DUAL;
        else {
          fprintf(stderr, "udpref: -b lo|any|dual\n");
          return 2;
        }
        break;
      case 'T':
        threads = atoi(optarg);
        break;
      default:
        fprintf(stderr, "usage: udpref -p PORT [-b lo|any|dual] [-T threads]\n");
        return 2;
    }
  }
  if (port <= 0 || port > 65535 || threads < 1) {
    fprintf(stderr, "usage: udpref -p PORT [-b lo|any|dual] [-T threads]\n");
    return 2;
  }
  const int on = 1, off = 0;
  if (mode == DUAL) {
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons((uint16_t)port);
    a.sin6_addr = in6addr_any;
    fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0 || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on) != 0 ||
        bind(fd, (struct sockaddr*)&a, sizeof a) != 0) {
      perror("udpref: [::]");
      return 1;
    }
  } else {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(mode == LO ? INADDR_LOOPBACK : INADDR_ANY);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0 || (mode == ANY && setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0) ||
        bind(fd, (struct sockaddr*)&a, sizeof a) != 0) {
      perror("udpref: IPv4");
      return 1;
    }
  }
  pthread_t th[64];
  if (threads > 64) threads = 64;
  for (int i = 1; i < threads; ++i)
    if (pthread_create(&th[i], NULL, serve, NULL) != 0) {
      perror("udpref: thread");
      return 1;
    }
  serve(NULL);
  return 0;
}
