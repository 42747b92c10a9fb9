/* Preloaded into qtractor by the qtractor session test. qtractor opens the
   ALSA sequencer for its MIDI engine at start, and a container has no
   /dev/snd/seq: without it qtractor shows an error dialog and runs without a
   MIDI engine. These stand-ins give it a sequencer that has no other clients,
   never delivers an event and takes whatever it is given; every other ALSA
   call (the MIDI event coders, the timer queries) goes to the real library.
   Only the functions qtractor 0.9 imports are here (nm -D /usr/bin/qtractor). */

#include <errno.h>
#include <poll.h>
#include <unistd.h>
#include <stddef.h>
/* Gives qtractor a sequencer handle without a device: every open returns the same static block,
   and nothing here ever reads or writes that block. The only real resource is a pipe, made on the
   first open and kept until exit. Its read end is handed out as the poll descriptor, and no code
   writes to the other end, so a poll on it never wakes. Client, port and subscriber queries end at
   once with -ENOENT, so the host's scans find nothing. Setters, queue control and event output
   report success and keep nothing, except that port creation hands out a running number. */
typedef struct snd_seq snd_seq_t;
/* Only its address is used, as the non-null handle; closing the sequencer leaves it in place. */
static char handle_storage[64];
/* Stays -1 until the first successful open; close does not shut the pipe, so later opens reuse the
   same descriptors. */
static int pipefd[2] = {-1, -1};
/* Counts up by one per created port and is never lowered on delete, so port numbers are not reused
   within a run. */
static int next_port = 0;
/* When the pipe cannot be made, this returns -ENOMEM and leaves *h as it was. */
int snd_seq_open(snd_seq_t **h, const char *n, int s, int m) { (void)n;(void)s;(void)m; if (pipefd[0] < 0 && pipe(pipefd) != 0) return -ENOMEM; *h = (snd_seq_t*)handle_storage; return 0; }
int snd_seq_close(snd_seq_t *h) { (void)h; return 0; }
/* A fixed client number; no other call here depends on it. */
int snd_seq_client_id(snd_seq_t *h) { (void)h; return 128; }
int snd_seq_set_client_name(snd_seq_t *h, const char *n) { (void)h;(void)n; return 0; }
int snd_seq_alloc_queue(snd_seq_t *h) { (void)h; return 0; }
int snd_seq_free_queue(snd_seq_t *h, int q) { (void)h;(void)q; return 0; }
/* Returns 0 for the first port, 1 for the next, and so on. */
int snd_seq_create_simple_port(snd_seq_t *h, const char *n, unsigned c, unsigned t) { (void)h;(void)n;(void)c;(void)t; return next_port++; }
int snd_seq_delete_simple_port(snd_seq_t *h, int p) { (void)h;(void)p; return 0; }
/* Reports one descriptor, matching the single slot that snd_seq_poll_descriptors fills. */
int snd_seq_poll_descriptors_count(snd_seq_t *h, short e) { (void)h;(void)e; return 1; }
/* Fills only the first slot, with the pipe's read end and the events asked for; with no room it
   fills nothing and returns 0. */
int snd_seq_poll_descriptors(snd_seq_t *h, struct pollfd *p, unsigned sp, short e) { (void)h; if (sp < 1) return 0; p[0].fd = pipefd[0]; p[0].events = e; p[0].revents = 0; return 1; }
/* Acts as an empty non-blocking input queue: no event, -EAGAIN, and a null ev pointer is allowed. */
int snd_seq_event_input(snd_seq_t *h, void **ev) { (void)h; if (ev) *ev = NULL; return -EAGAIN; }
int snd_seq_event_input_pending(snd_seq_t *h, int f) { (void)h;(void)f; return 0; }
int snd_seq_event_output(snd_seq_t *h, void *ev) { (void)h;(void)ev; return 0; }
int snd_seq_event_output_direct(snd_seq_t *h, void *ev) { (void)h;(void)ev; return 0; }
int snd_seq_drain_output(snd_seq_t *h) { (void)h; return 0; }
int snd_seq_drop_input(snd_seq_t *h) { (void)h; return 0; }
int snd_seq_drop_output(snd_seq_t *h) { (void)h; return 0; }
int snd_seq_free_event(void *ev) { (void)ev; return 0; }
/* -ENOENT on the first call ends the host's client and port loops before they see any entry. */
int snd_seq_query_next_client(snd_seq_t *h, void *i) { (void)h;(void)i; return -ENOENT; }
int snd_seq_query_next_port(snd_seq_t *h, void *i) { (void)h;(void)i; return -ENOENT; }
int snd_seq_get_any_client_info(snd_seq_t *h, int c, void *i) { (void)h;(void)c;(void)i; return -ENOENT; }
int snd_seq_get_any_port_info(snd_seq_t *h, int c, int p, void *i) { (void)h;(void)c;(void)p;(void)i; return -ENOENT; }
/* Reports success but leaves the caller's info block unchanged. */
int snd_seq_get_port_info(snd_seq_t *h, int p, void *i) { (void)h;(void)p;(void)i; return 0; }
int snd_seq_set_port_info(snd_seq_t *h, int p, void *i) { (void)h;(void)p;(void)i; return 0; }
/* Each info, subscription, queue and remove-events size is the same fixed number; the accessors
   here never touch the memory it sizes. */
size_t snd_seq_client_info_sizeof(void) { return 512; }
size_t snd_seq_port_info_sizeof(void) { return 512; }
size_t snd_seq_port_subscribe_sizeof(void) { return 512; }
size_t snd_seq_query_subscribe_sizeof(void) { return 512; }
size_t snd_seq_queue_status_sizeof(void) { return 512; }
size_t snd_seq_queue_tempo_sizeof(void) { return 512; }
size_t snd_seq_queue_timer_sizeof(void) { return 512; }
size_t snd_seq_remove_events_sizeof(void) { return 512; }
/* Any client info reads as client 0 with an empty name. */
int snd_seq_client_info_get_client(const void *i) { (void)i; return 0; }
const char *snd_seq_client_info_get_name(void *i) { (void)i; return ""; }
void snd_seq_client_info_set_client(void *i, int c) { (void)i;(void)c; }
unsigned snd_seq_port_info_get_capability(const void *i) { (void)i; return 0; }
const char *snd_seq_port_info_get_name(const void *i) { (void)i; return ""; }
int snd_seq_port_info_get_port(const void *i) { (void)i; return 0; }
void snd_seq_port_info_set_client(void *i, int c) { (void)i;(void)c; }
void snd_seq_port_info_set_port(void *i, int p) { (void)i;(void)p; }
void snd_seq_port_info_set_timestamp_queue(void *i, int q) { (void)i;(void)q; }
void snd_seq_port_info_set_timestamp_real(void *i, int r) { (void)i;(void)r; }
void snd_seq_port_info_set_timestamping(void *i, int e) { (void)i;(void)e; }
void snd_seq_port_subscribe_set_dest(void *i, const void *a) { (void)i;(void)a; }
void snd_seq_port_subscribe_set_sender(void *i, const void *a) { (void)i;(void)a; }
int snd_seq_subscribe_port(snd_seq_t *h, void *s) { (void)h;(void)s; return 0; }
int snd_seq_unsubscribe_port(snd_seq_t *h, void *s) { (void)h;(void)s; return 0; }
/* No port ever has subscribers, so a subscriber scan finds none. */
int snd_seq_query_port_subscribers(snd_seq_t *h, void *s) { (void)h;(void)s; return -ENOENT; }
/* Zero-filled static bytes returned as the address of any subscriber query. */
static char addr[4];
const void *snd_seq_query_subscribe_get_addr(const void *i) { (void)i; return addr; }
int snd_seq_query_subscribe_get_index(const void *i) { (void)i; return 0; }
void snd_seq_query_subscribe_set_index(void *i, int x) { (void)i;(void)x; }
void snd_seq_query_subscribe_set_root(void *i, const void *a) { (void)i;(void)a; }
void snd_seq_query_subscribe_set_type(void *i, int t) { (void)i;(void)t; }
int snd_seq_get_queue_status(snd_seq_t *h, int q, void *s) { (void)h;(void)q;(void)s; return 0; }
/* The queue position always reads as tick 0, so it never appears to move. */
unsigned snd_seq_queue_status_get_tick_time(const void *s) { (void)s; return 0; }
int snd_seq_get_queue_tempo(snd_seq_t *h, int q, void *t) { (void)h;(void)q;(void)t; return 0; }
int snd_seq_set_queue_tempo(snd_seq_t *h, int q, void *t) { (void)h;(void)q;(void)t; return 0; }
/* Skew and skew base are equal, so their ratio is always one. */
unsigned snd_seq_queue_tempo_get_skew(const void *t) { (void)t; return 0x10000; }
unsigned snd_seq_queue_tempo_get_skew_base(const void *t) { (void)t; return 0x10000; }
void snd_seq_queue_tempo_set_ppq(void *t, int p) { (void)t;(void)p; }
void snd_seq_queue_tempo_set_skew(void *t, unsigned s) { (void)t;(void)s; }
void snd_seq_queue_tempo_set_tempo(void *t, unsigned x) { (void)t;(void)x; }
void snd_seq_queue_timer_set_id(void *t, const void *i) { (void)t;(void)i; }
void snd_seq_queue_timer_set_type(void *t, int x) { (void)t;(void)x; }
int snd_seq_set_queue_timer(snd_seq_t *h, int q, void *t) { (void)h;(void)q;(void)t; return 0; }
/* Queue start, stop and other control requests succeed without any effect. */
int snd_seq_control_queue(snd_seq_t *h, int q, int t, int v, void *ev) { (void)h;(void)q;(void)t;(void)v;(void)ev; return 0; }
int snd_seq_remove_events(snd_seq_t *h, void *r) { (void)h;(void)r; return 0; }
void snd_seq_remove_events_set_channel(void *r, int c) { (void)r;(void)c; }
void snd_seq_remove_events_set_condition(void *r, unsigned f) { (void)r;(void)f; }
void snd_seq_remove_events_set_queue(void *r, int q) { (void)r;(void)q; }
void snd_seq_remove_events_set_tag(void *r, int t) { (void)r;(void)t; }
void snd_seq_remove_events_set_time(void *r, const void *t) { (void)r;(void)t; }
