// The records of sessions' output: their files, their buffers, their writes,
// their answers and notices, and the reading of "log" command lines.
#include "tty/record.h"

#include "tty/state.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

static_assert(RECORD_SLOTS == SLOT_COUNT, "one record per session slot");

// A record's file is created private: consoles show passwords and secrets.
constexpr mode_t RECORD_MODE = 0600;
// Writes tried when a record ends, so that a slow pipe cannot keep it.
constexpr int STOP_TRIES = 16;
// Why a record ended, besides an errno: its file took bytes too slowly.
constexpr int FELL_BEHIND = -1;

// One record. The buffer is large: its pages cost memory only once bytes
// are written into them, and with a file that takes every write only the
// first RECORD_WRITE_AT bytes or so are ever touched.
struct RECORD {
    int fd;
    char path[RECORD_PATH_BUF];
    long long written; // bytes in the file since the record started
    int head;          // where the pending bytes start in buf
    int len;           // bytes pending
    long due;          // when pending bytes must be written; -1 = not yet decided
    char buf[RECORD_BUF_SIZE];
};

bool record_on[RECORD_SLOTS];
static RECORD records[RECORD_SLOTS];
static char notices[RECORD_NOTICE_BUF];
static int notices_len;

/*** Command words ***/

static bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The word at *s: its start and length; *s moves past it and the blanks after.
static const char *next_word(const char **s, int *len)
{
    const char *p = *s;
    while (is_blank(*p))
        p++;
    const char *start = p;
    while (*p != 0 && !is_blank(*p))
        p++;
    *len = static_cast<int>(p - start);
    *s = p;
    return *len > 0 ? start : nullptr;
}

// A session number 0..9 in decimal (leading zeros allowed), or -1.
static int word_number(const char *w, int len)
{
    int value = 0;
    for (int i = 0; i < len; i++) {
        if (w[i] < '0' || w[i] > '9')
            return -1;
        value = value * 10 + (w[i] - '0');
        if (value >= RECORD_SLOTS)
            return -1;
    }
    return value;
}

static bool word_is(const char *w, int len, const char *text)
{
    return w != nullptr && static_cast<size_t>(len) == strlen(text) &&
           strncmp(w, text, static_cast<size_t>(len)) == 0;
}

LOG_LINE record_parse(const char *line)
{
    LOG_LINE r = {LOG_NOT, -1, nullptr, 0};
    const char *s = line;
    int len = 0;
    const char *first = next_word(&s, &len);
    if (!word_is(first, len, "log"))
        return r;
    r.verb = LOG_LIST;
    const char *num = next_word(&s, &len);
    if (num == nullptr)
        return r;
    r.slot = word_number(num, len);
    r.verb = r.slot < 0 ? LOG_BAD_NUMBER : LOG_START;
    const char *third = next_word(&s, &len);
    if (r.verb == LOG_BAD_NUMBER || third == nullptr)
        return r;
    int extra = 0;
    if (next_word(&s, &extra) != nullptr) {
        r.verb = LOG_TOO_MANY_WORDS;
        return r;
    }
    if (word_is(third, len, "off")) {
        r.verb = LOG_STOP;
        return r;
    }
    r.verb = LOG_START_FILE;
    r.file = third;
    r.file_len = len;
    return r;
}

const char *record_parse_error(LOG_VERB verb)
{
    if (verb == LOG_BAD_NUMBER)
        return "bad session number";
    if (verb == LOG_TOO_MANY_WORDS)
        return "usage: log [N [off | FILE]]";
    return "";
}

/*** Notices ***/

// Keeps a notice line; one that no longer fits whole is dropped.
static void add_notice(const char *text)
{
    int n = static_cast<int>(strlen(text));
    if (notices_len + n + 1 >= RECORD_NOTICE_BUF)
        return;
    memcpy(notices + notices_len, text, static_cast<size_t>(n));
    notices_len += n;
    notices[notices_len++] = '\n';
    notices[notices_len] = 0;
}

int record_take_notices(char *out, int cap)
{
    if (cap <= 0)
        return 0;
    int n = notices_len < cap - 1 ? notices_len : cap - 1;
    memcpy(out, notices, static_cast<size_t>(n));
    out[n] = 0;
    notices_len = 0;
    return n;
}

static const char *reason_text(int err)
{
    return err == FELL_BEHIND ? "the file fell behind" : strerror(err);
}

/*** Writing ***/

static void take_pending(RECORD *r, int n)
{
    r->written += n;
    r->len -= n;
    r->head = r->len == 0 ? 0 : r->head + n;
    if (r->len == 0)
        r->due = -1;
}

// One write of the pending bytes followed by n more of the caller's. Returns
// how many of the caller's went out, or -1 - errno when the file refused.
// A write that would block, or was interrupted, writes nothing.
static int write_once(RECORD *r, const char *more, int n)
{
    iovec iov[2] = {{r->buf + r->head, static_cast<size_t>(r->len)},
                    {const_cast<char *>(more), static_cast<size_t>(n)}};
    ssize_t w = writev(r->fd, iov, 2);
    if (w < 0)
        return errno == EAGAIN || errno == EINTR ? 0 : -1 - errno;
    int from_buf = w < r->len ? static_cast<int>(w) : r->len;
    take_pending(r, from_buf);
    int from_more = static_cast<int>(w) - from_buf;
    r->written += from_more;
    return from_more;
}

// Ends slot's record and closes its file. err: why (0 = it was asked to).
// The line that says so goes to text; without text, an error's line
// becomes a notice.
static void end_record(int slot, int err, char *text, int cap)
{
    RECORD *r = &records[slot];
    char line[RECORD_TEXT_BUF];
    if (err == 0)
        snprintf(line, sizeof line, "log of session %d (%s) ended, %lld bytes", slot, r->path,
                 r->written);
    else
        snprintf(line, sizeof line, "log of session %d (%s) stopped: %s", slot, r->path,
                 reason_text(err));
    if (text != nullptr)
        snprintf(text, static_cast<size_t>(cap), "%s", line);
    else if (err != 0)
        add_notice(line);
    close(r->fd);
    r->fd = -1;
    r->len = 0;
    r->head = 0;
    record_on[slot] = false;
}

// Writes out everything pending, as long as the file takes it. 0, or why
// the record cannot go on.
static int write_all_pending(RECORD *r)
{
    for (int i = 0; i < STOP_TRIES && r->len > 0; i++) {
        int w = write_once(r, nullptr, 0);
        if (w < 0)
            return -1 - w;
    }
    return r->len > 0 ? FELL_BEHIND : 0;
}

void record_keep(int slot, const char *buf, int n)
{
    RECORD *r = &records[slot];
    if (r->len + n >= RECORD_WRITE_AT) {
        int w = write_once(r, buf, n);
        if (w < 0) {
            end_record(slot, -1 - w, nullptr, 0);
            return;
        }
        buf += w;
        n -= w;
    }
    if (n == 0)
        return;
    if (n > RECORD_BUF_SIZE - r->len) {
        // The write just tried took too little: the file ends at a point of
        // the output, without these bytes or any after them.
        end_record(slot, FELL_BEHIND, nullptr, 0);
        return;
    }
    if (r->head + r->len + n > RECORD_BUF_SIZE) {
        memmove(r->buf, r->buf + r->head, static_cast<size_t>(r->len));
        r->head = 0;
    }
    memcpy(r->buf + r->head + r->len, buf, static_cast<size_t>(n));
    r->len += n;
}

// The flush of one record: its bytes go once they are due (a write's worth
// went at once, when fed). 0, or why the record cannot go on.
static int flush_record(RECORD *r, long now)
{
    if (r->len > 0 && r->due < 0)
        r->due = now + RECORD_DELAY_MS;
    if (r->len == 0 || now < r->due)
        return 0;
    int w = write_once(r, nullptr, 0);
    // Bytes the file did not take wait for the next delay, not for the next pass.
    r->due = -1;
    return w < 0 ? -1 - w : 0;
}

void record_flush(long now)
{
    for (int i = 0; i < RECORD_SLOTS; i++) {
        int err = record_on[i] ? flush_record(&records[i], now) : 0;
        if (err != 0)
            end_record(i, err, nullptr, 0);
    }
}

int record_wait_ms(long now)
{
    long best = -1;
    for (int i = 0; i < RECORD_SLOTS; i++) {
        const RECORD *r = &records[i];
        if (!record_on[i] || r->len == 0)
            continue;
        long w = r->due < 0 ? RECORD_DELAY_MS : r->due - now;
        if (w < 0)
            w = 0;
        if (best < 0 || w < best)
            best = w;
    }
    return static_cast<int>(best);
}

bool record_pending()
{
    for (int i = 0; i < RECORD_SLOTS; i++) {
        if (record_on[i] && records[i].len > 0)
            return true;
    }
    return false;
}

/*** Starting and stopping ***/

static void do_nothing(int /*sig*/) {}

void record_init()
{
    struct sigaction sa = {};
    sa.sa_handler = do_nothing;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGXFSZ, &sa, nullptr);
}

static bool slot_refused(int slot, char *answer, int cap)
{
    if (slot < 0 || slot >= RECORD_SLOTS) {
        snprintf(answer, static_cast<size_t>(cap), "%s", record_parse_error(LOG_BAD_NUMBER));
        return true;
    }
    if (record_on[slot]) {
        snprintf(answer, static_cast<size_t>(cap), "session %d is logged already, to %s", slot,
                 records[slot].path);
        return true;
    }
    return false;
}

// The record of slot begins: its file is open, on records[slot].fd.
static void begin(int slot, char *answer, int cap)
{
    RECORD *r = &records[slot];
    r->written = 0;
    r->head = 0;
    r->len = 0;
    r->due = -1;
    record_on[slot] = true;
    snprintf(answer, static_cast<size_t>(cap), "log of session %d goes to %s", slot, r->path);
}

static bool refuse_open(int slot, const char *path, char *answer, int cap)
{
    snprintf(answer, static_cast<size_t>(cap), "cannot log session %d to %s: %s", slot, path,
             strerror(errno));
    return false;
}

// Copies text to a file name: every byte outside [A-Za-z0-9._+-] becomes '_'
// (no '/', blank or control character gets in), and so does a leading '.'
// (no hidden file). Returns the length written at dst, at most cap - 1.
static int safe_name(char *dst, int cap, const char *text, bool first)
{
    int n = 0;
    for (; n < cap - 1 && text[n] != 0; n++) {
        char c = text[n];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '+' || c == '-' || (c == '.' && !(first && n == 0));
        dst[n] = ok ? c : '_';
    }
    dst[n] = 0;
    return n;
}

// The default name's stem: the words (command word, then label; an empty
// one is left out) and the time, joined by '-', without suffix or ".log".
static void default_stem(char *stem, int cap, const char *const words[2], time_t when)
{
    int n = 0;
    for (int k = 0; k < 2; k++) {
        const char *w = k == 0 && words[0][0] == 0 ? "session" : words[k];
        if (w[0] == 0)
            continue;
        n += safe_name(stem + n, k == 0 ? KEY_FIELD : LABEL_BUF, w, k == 0);
        stem[n++] = '-';
    }
    char stamp[32] = "00000000-000000";
    struct tm tm = {};
    if (localtime_r(&when, &tm) != nullptr)
        strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    snprintf(stem + n, static_cast<size_t>(cap - n), "%s", stamp);
}

bool record_start_default(int slot, const char *command, const char *label, time_t when,
                          char *answer, int cap)
{
    if (slot_refused(slot, answer, cap))
        return false;
    // Room for both words at their longest, their dashes and the time.
    char stem[KEY_FIELD + LABEL_BUF + 32];
    const char *const words[2] = {command, label};
    default_stem(stem, sizeof stem, words, when);
    char *path = records[slot].path;
    // Exclusive: a default name never opens a file that is there already.
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int k = 0; k <= RECORD_NAME_TRIES; k++) {
        if (k == 0)
            snprintf(path, RECORD_PATH_BUF, "%s.log", stem);
        else
            snprintf(path, RECORD_PATH_BUF, "%s-%d.log", stem, k);
        records[slot].fd = open(path, flags, RECORD_MODE);
        if (records[slot].fd >= 0) {
            begin(slot, answer, cap);
            return true;
        }
        if (errno != EEXIST)
            break;
    }
    return refuse_open(slot, path, answer, cap);
}

bool record_start_file(int slot, const char *file, int file_len, char *answer, int cap)
{
    if (slot_refused(slot, answer, cap))
        return false;
    char *path = records[slot].path;
    snprintf(path, RECORD_PATH_BUF, "%.*s", file_len, file);
    if (file_len >= RECORD_PATH_BUF) {
        // Cut, the name would be another file's.
        errno = ENAMETOOLONG;
        return refuse_open(slot, path, answer, cap);
    }
    // Non-blocking: a named pipe without a reader, or a terminal, never holds the console.
    int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    records[slot].fd = open(path, flags, RECORD_MODE);
    if (records[slot].fd < 0)
        return refuse_open(slot, path, answer, cap);
    begin(slot, answer, cap);
    return true;
}

bool record_stop(int slot, char *answer, int cap)
{
    if (slot < 0 || slot >= RECORD_SLOTS || !record_on[slot]) {
        if (answer != nullptr)
            snprintf(answer, static_cast<size_t>(cap), "session %d is not logged", slot);
        return false;
    }
    end_record(slot, write_all_pending(&records[slot]), answer, cap);
    return true;
}

void record_stop_all()
{
    for (int i = 0; i < RECORD_SLOTS; i++)
        record_stop(i, nullptr, 0);
}

/*** Listing ***/

long long record_bytes(int slot)
{
    if (slot < 0 || slot >= RECORD_SLOTS || !record_on[slot])
        return -1;
    return records[slot].written;
}

int record_list(char *out, int cap)
{
    if (cap <= 0)
        return 0;
    int n = snprintf(out, static_cast<size_t>(cap), "\n\nsid      bytes      file\n");
    for (int i = 0; i < RECORD_SLOTS && n < cap; i++) {
        if (record_on[i])
            n += snprintf(out + n, static_cast<size_t>(cap - n), "%3d  %9lld      %s\n", i,
                          records[i].written, records[i].path);
    }
    return n < cap ? n : cap - 1;
}
