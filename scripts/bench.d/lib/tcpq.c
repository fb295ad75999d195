// DNS over TCP load for the side-by-side benchmark: every connection carries at most a fixed
// number of queries (pipelined, a few in flight), waits for their answers, closes and
// reconnects, so servers that close after a message limit and servers that do not get the same
// client. Reports in dnsperf's wording, so one parser reads both.
//
//   tcpq -s ADDR -p PORT -d FILE -l SECONDS [-T threads] [-c connections] [-w in-flight per
//        connection] [-n queries per connection] [-t timeout seconds]
//
// FILE holds one "name type" per line (A, AAAA, TXT, PTR, NS, SOA, MX, ANY).

#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Generates the load from worker threads that each drive their own non-blocking connections
// through one epoll set. main encodes the query file once into a table the workers only read. A
// connection is opened, filled when its socket turns writable, refilled as answers free slots,
// closed at its share, and reopened by the sweep that ends each pass of run. Counters belong to
// one worker and are summed after the join, so stopping is the one variable that changes while
// threads share it.
#define MAXQ 300
// Bounds the per-connection arrays and the stack buffer in fill (64 * 300 = 19200 bytes), so main
// refuses a larger -w.
#define MAXW 64

typedef struct {
  uint8_t wire[MAXQ];  // 2-byte length, then the message; the ID is patched per send
  // Includes the two prefix bytes, so fill can copy wire as it stands.
  int len;
} query_t;

static query_t* queries;
static size_t nqueries;
static struct sockaddr_in server;
static int perConn = 128, window = 8, timeoutSec = 3;
static atomic_int stopping;

// An fd of -1 marks a closed connection. The first inflight entries of ids and sentAt are the
// outstanding queries, in no fixed order; later entries are stale. nextId and cursor carry on
// across reconnects.
typedef struct {
  int fd;
  int sent, answered, inflight;
  uint16_t nextId;
  double sentAt[MAXW];
  uint16_t ids[MAXW];
  // Holds the largest frame, 65535 bytes and its prefix. An incomplete frame therefore leaves
  // room, and recv is not asked for zero bytes, whose result would look like a close.
  uint8_t buf[65536 + 2];
  int have;
  double lastProgress;
  size_t cursor;
} conn_t;

typedef struct {
  int index, nconns;
  long long answered, lost, connects, failedConnects;
  double latencySum;
  pthread_t th;
} worker_t;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int qtype(const char* t) {
  static const struct {
    const char* name;
    int code;
  } types[] = {{"A", 1},   {"NS", 2},   {"SOA", 6},   {"PTR", 12},
               {"MX", 15}, {"TXT", 16}, {"AAAA", 28}, {"ANY", 255}};
  for (size_t i = 0; i < sizeof types / sizeof types[0]; ++i)
    if (strcasecmp(types[i].name, t) == 0) return types[i].code;
  return -1;
}

static int encode(const char* name, int type, query_t* q) {
  uint8_t* p = q->wire + 2;
  memset(p, 0, 12);
  p[2] = 0x00;  // RD 0: an authoritative query
  p[5] = 1;     // QDCOUNT 1
  int off = 12;
  const char* s = name;
  // The lone "." skips the loop, leaving the single zero byte of the root.
  while (*s && !(s[0] == '.' && s[1] == 0)) {
    const char* dot = strchr(s, '.');
    int l = dot ? (int)(dot - s) : (int)strlen(s);
    // The 6 covers the label's length byte, the root byte, type and class; the message has MAXQ -
    // 2 bytes after the prefix.
    if (l == 0 || l > 63 || off + l + 6 >= MAXQ - 2) return -1;
    p[off++] = (uint8_t)l;
    memcpy(p + off, s, (size_t)l);
    off += l;
    s += l;
    if (*s == '.') ++s;
  }
  p[off++] = 0;
  p[off++] = (uint8_t)(type >> 8);
  p[off++] = (uint8_t)type;
  p[off++] = 0;
  p[off++] = 1;  // class IN
  // The TCP prefix counts the message without itself: for "a.b" the message is 21 bytes and len is
  // 23.
  q->wire[0] = (uint8_t)(off >> 8);
  q->wire[1] = (uint8_t)off;
  q->len = off + 2;
  return 0;
}

static int loadQueries(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  size_t cap = 1024;
  queries = malloc(cap * sizeof *queries);
  char line[512], name[300], type[32];
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, "%299s %31s", name, type) != 2) continue;
    const int t = qtype(type);
    if (t < 0) continue;
    if (nqueries == cap) queries = realloc(queries, (cap *= 2) * sizeof *queries);
    // A name that cannot be encoded leaves nqueries alone, so the next line reuses the slot.
    if (encode(name, t, &queries[nqueries]) == 0) ++nqueries;
  }
  fclose(f);
  // An empty table is an error because run and fill take cursors modulo nqueries.
  return nqueries ? 0 : -1;
}

// Whatever is still in flight becomes lost. Calling it again on a closed connection adds nothing,
// since inflight is then 0.
static void closeConn(worker_t* w, conn_t* c, int ep) {
  if (c->fd >= 0) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
  }
  w->lost += c->inflight;
  c->fd = -1;
  c->inflight = 0;
}

static void openConn(worker_t* w, conn_t* c, int ep) {
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c->fd < 0) return;
  const int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->sent = c->answered = c->inflight = c->have = 0;
  c->lastProgress = now();
  ++w->connects;
  // A non-blocking connect normally reports EINPROGRESS; its outcome is read in run once the
  // socket turns writable.
  if (connect(c->fd, (struct sockaddr*)&server, sizeof server) != 0 && errno != EINPROGRESS) {
    ++w->failedConnects;
    close(c->fd);
    c->fd = -1;
    return;
  }
  struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT, .data.ptr = c};
  epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
}

// Sends queries until the window is full or the connection's share is sent.
static int fill(conn_t* c) {
  uint8_t out[MAXW * MAXQ];
  int n = 0;
  const double t = now();
  // With a window of 8 and 3 in flight, 5 queries go out together; a perConn of 0 or less means no
  // limit.
  while (!stopping && c->inflight < window && (perConn <= 0 || c->sent < perConn)) {
    const query_t* q = &queries[c->cursor];
    c->cursor = (c->cursor + 1) % nqueries;
    memcpy(out + n, q->wire, (size_t)q->len);
    const uint16_t id = c->nextId++;
    out[n + 2] = (uint8_t)(id >> 8);
    out[n + 3] = (uint8_t)id;
    n += q->len;
    c->ids[c->inflight] = id;
    c->sentAt[c->inflight] = t;
    ++c->inflight;
    ++c->sent;
  }
  if (n == 0) return 0;
  int off = 0;
  while (off < n) {
    const ssize_t m = send(c->fd, out + off, (size_t)(n - off), MSG_NOSIGNAL);
    if (m <= 0) return -1;  // loopback send buffers hold a window of queries
    off += (int)m;
  }
  return 0;
}

// Matches by ID because pipelined answers may come in another order. An unknown ID is ignored, and
// the response code is not looked at.
static void onReply(worker_t* w, conn_t* c, const uint8_t* msg, int len) {
  if (len < 2) return;
  const uint16_t id = (uint16_t)(msg[0] << 8 | msg[1]);
  for (int i = 0; i < c->inflight; ++i) {
    if (c->ids[i] != id) continue;
    w->latencySum += now() - c->sentAt[i];
    ++w->answered;
    ++c->answered;
    --c->inflight;
    // The last entry fills the gap: with IDs 5, 6, 7, an answer to 5 leaves 7, 6.
    c->ids[i] = c->ids[c->inflight];
    c->sentAt[i] = c->sentAt[c->inflight];
    c->lastProgress = now();
    return;
  }
}

static void* run(void* arg) {
  worker_t* w = arg;
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  conn_t* conns = calloc((size_t)w->nconns, sizeof *conns);
  for (int i = 0; i < w->nconns; ++i) {
    conns[i].fd = -1;
    // Spreads the starting points so connections do not ask the same names in step: worker 1,
    // connection 2 starts at 217377 modulo nqueries.
    conns[i].cursor = ((size_t)w->index * 7919 + (size_t)i * 104729) % nqueries;
    openConn(w, &conns[i], ep);
  }
  struct epoll_event evs[256];
  double drainUntil = 0;
  for (;;) {
    // Zero means the run is still on; after the stop, outstanding answers get up to one second.
    if (stopping && drainUntil == 0) drainUntil = now() + 1.0;
    if (drainUntil > 0 && now() > drainUntil) break;
    if (drainUntil > 0) {
      int busy = 0;
      for (int i = 0; i < w->nconns; ++i)
        busy |= conns[i].fd >= 0 && conns[i].inflight > 0;
      if (!busy) break;
    }
    // The 50 ms limit lets the loop notice stopping and timeouts when no traffic arrives.
    const int n = epoll_wait(ep, evs, 256, 50);
    for (int e = 0; e < n; ++e) {
      conn_t* c = evs[e].data.ptr;
      if (c->fd < 0) continue;
      // When input is also pending it is read first, so answers sent before the close still count.
      if (evs[e].events & (EPOLLERR | EPOLLHUP) && !(evs[e].events & EPOLLIN)) {
        closeConn(w, c, ep);
        continue;
      }
      if (evs[e].events & EPOLLOUT) {
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
        // A connected socket is nearly always writable, so keeping EPOLLOUT would wake the loop
        // constantly.
        epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
        int err = 0;
        socklen_t l = sizeof err;
        getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &l);
        if (err != 0 || fill(c) != 0) {
          ++w->failedConnects;
          closeConn(w, c, ep);
          continue;
        }
      }
      if (!(evs[e].events & EPOLLIN)) continue;
      const ssize_t m = recv(c->fd, c->buf + c->have, sizeof c->buf - (size_t)c->have, 0);
      if (m <= 0) {
        if (m < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        closeConn(w, c, ep);  // the server closed: what is still in flight is lost
        continue;
      }
      c->have += (int)m;
      int off = 0;
      while (c->have - off >= 2) {
        const int len = c->buf[off] << 8 | c->buf[off + 1];
        if (c->have - off < 2 + len) break;
        onReply(w, c, c->buf + off + 2, len);
        off += 2 + len;
      }
      // Keeps a partial frame for the next recv: of 50 bytes holding one 32-byte frame, 18 move to
      // the front.
      memmove(c->buf, c->buf + off, (size_t)(c->have - off));
      c->have -= off;
      if (perConn > 0 && c->answered >= perConn) {
        closeConn(w, c, ep);
        continue;
      }
      if (fill(c) != 0) closeConn(w, c, ep);
    }
    const double t = now();
    for (int i = 0; i < w->nconns; ++i) {
      conn_t* c = &conns[i];
      // Time runs from the last matched answer or the opening, so one answer renews it for the
      // whole window.
      if (c->fd >= 0 && c->inflight > 0 && t - c->lastProgress > timeoutSec) closeConn(w, c, ep);
      if (c->fd < 0 && !stopping) openConn(w, c, ep);
    }
  }
  for (int i = 0; i < w->nconns; ++i)
    closeConn(w, &conns[i], ep);
  free(conns);
  close(ep);
  return NULL;
}

int main(int argc, char** argv) {
  const char* addr = "127.0.0.1";
  const char* file = NULL;
  int port = 53, threads = 1, nconns = 1;
  double seconds = 10;
  int opt;
  while ((opt = getopt(argc, argv, "s:p:d:l:T:c:w:n:t:")) != -1) {
    switch (opt) {
      case 's':
        addr = optarg;
        break;
      case 'p':
        port = atoi(optarg);
        break;
      case 'd':
        file = optarg;
        break;
      case 'l':
        seconds = atof(optarg);
        break;
      case 'T':
        threads = atoi(optarg);
        break;
      case 'c':
        nconns = atoi(optarg);
        break;
      case 'w':
        window = atoi(optarg);
        break;
      case 'n':
        perConn = atoi(optarg);
        break;
      case 't':
        timeoutSec = atoi(optarg);
        break;
      default:
        fprintf(
            stderr,
            "usage: tcpq -s ADDR -p PORT -d FILE -l SECONDS [-T n] [-c n] [-w n] [-n n] [-t n]\n");
        return 2;
    }
  }
  if (window < 1 || window > MAXW || threads < 1 || nconns < threads) {
    fprintf(stderr, "tcpq: need 1 <= -w <= %d and -c >= -T\n", MAXW);
    return 2;
  }
  if (!file || loadQueries(file) != 0) {
    fprintf(stderr, "tcpq: no queries read from %s\n", file ? file : "(none)");
    return 1;
  }
  server.sin_family = AF_INET;
  server.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, addr, &server.sin_addr) != 1) {
    fprintf(stderr, "tcpq: bad address %s\n", addr);
    return 2;
  }
  worker_t* ws = calloc((size_t)threads, sizeof *ws);
  const double t0 = now();
  for (int i = 0; i < threads; ++i) {
    ws[i].index = i;
    // The remainder goes to the first workers: 10 connections over 4 threads give 3, 3, 2, 2.
    ws[i].nconns = nconns / threads + (i < nconns % threads);
    pthread_create(&ws[i].th, NULL, run, &ws[i]);
  }
  struct timespec ts = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
  nanosleep(&ts, NULL);
  stopping = 1;
  // Taken before the joins, so the drain is not part of the run time.
  const double t1 = now();
  long long answered = 0, lost = 0, connects = 0, failed = 0;
  double lat = 0;
  for (int i = 0; i < threads; ++i) {
    pthread_join(ws[i].th, NULL);
    answered += ws[i].answered;
    lost += ws[i].lost;
    connects += ws[i].connects;
    failed += ws[i].failedConnects;
    lat += ws[i].latencySum;
  }
  const double elapsed = t1 - t0;
  printf("Statistics:\n\n");
  // Each query sent ends as answered or lost, because run closes its connections before returning.
  printf("  Queries sent:         %lld\n", answered + lost);
  printf("  Queries completed:    %lld\n", answered);
  printf("  Queries lost:         %lld\n", lost);
  printf("  Connections:          %lld (%lld failed)\n", connects, failed);
  printf("  Run time (s):         %.3f\n", elapsed);
  printf("  Queries per second:   %.3f\n", answered / elapsed);
  printf("  Average Latency (s):  %.6f\n", answered ? lat / (double)answered : 0.0);
  free(ws);
  return 0;
}
