// The console: start-up and shutdown, the terminal's modes, the signals, the
// main loop that waits on keys and sessions, and the keys.
#include "tty/console.h"

#include "tty/command.h"
#include "tty/io.h"
#include "tty/keys.h"
#include "tty/line.h"
#include "tty/pump.h"
#include "tty/record.h"
#include "tty/screen.h"
#include "tty/session.h"
#include "tty/state.h"
#include "tty/view.h"
#include "tty/width.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

static const char banner[] =
    "\nWelcome to Tarnwick (for dynamips), v%s, %s, dedicated to Zorane\n"
    "\nTarnwick runs up to ten router consoles on one terminal: r0 to r9 open\n"
    "telnet sessions to localhost ports 2000 to 2009. It is free software,\n"
    "provided as is, without any warranty; use, copy and share it freely."
    "\n\nPress '?' to get help.\n\n";

constexpr char KEY_ENTER = 0x0A;
constexpr char KEY_CR = 0x0D; // Enter from a terminal that does not turn it into a line feed
constexpr char KEY_CTRL_C = 0x03;
constexpr char KEY_TAB = 0x09;
constexpr char KEY_BACKSPACE = 0x08;
constexpr char KEY_DELETE = 0x7F;
constexpr char KEY_QUIT = 0x10; // Ctrl+P

static char stdout_buf[BUFSIZ];

static int drain_current()
{
    return show_current();
}

/*** Terminal modes ***/

static struct termios new_settings;
static int saved_flags = -1; // file status flags of descriptor 0 at start

void set_terminal()
{
    tcgetattr(0, &stored_settings);
    new_settings = stored_settings;
    new_settings.c_lflag &= ~(ISIG | ICANON | ECHO);
    new_settings.c_cc[VMIN] = 1;
    new_settings.c_cc[VTIME] = 0;
    tcsetattr(0, TCSANOW, &new_settings);
    // Descriptor 0 stays blocking (the loop polls before each read): its open
    // file is shared with standard output and the user's shell.
    saved_flags = fcntl(0, F_GETFL);
    if (saved_flags >= 0 && (saved_flags & O_NONBLOCK))
        fcntl(0, F_SETFL, saved_flags & ~O_NONBLOCK);
}

void reset_terminal()
{
    tcsetattr(0, TCSANOW, &stored_settings);
    if (saved_flags >= 0)
        fcntl(0, F_SETFL, saved_flags);
}

/*** Signals ***/

static int sig_pipe[2] = {-1, -1};
static volatile sig_atomic_t got_child;
static volatile sig_atomic_t got_winch;

// Notes the signal and wakes the loop; everything else happens in the loop.
static void note_signal(int sig)
{
    int saved_errno = errno;
    if (sig == SIGCHLD)
        got_child = 1;
    else if (sig == SIGWINCH)
        got_winch = 1;
    else
        got_stop = 1;
    if (sig_pipe[1] >= 0)
        (void)!write(sig_pipe[1], "s", 1);
    errno = saved_errno;
}

void do_signal()
{
    if (pipe2(sig_pipe, O_NONBLOCK | O_CLOEXEC) < 0)
        sig_pipe[0] = sig_pipe[1] = -1;
    struct sigaction sa = {};
    sa.sa_handler = note_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
    sigaction(SIGWINCH, &sa, nullptr);
    // The stop signals interrupt a blocked call (a write to a terminal whose
    // output is stopped), so that the program can end at once.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    // A vanished terminal or session shows up as a failed write, not a dead console.
    signal(SIGPIPE, SIG_IGN);
}

static void drain_sig_pipe()
{
    char buf[64];
    while (sig_pipe[0] >= 0 && read(sig_pipe[0], buf, sizeof buf) > 0) {
    }
}

/*** Start-up and shutdown ***/

void init()
{
    if (!isatty(0)) {
        printf("Please run in the tty\n");
        fflush(stdout);
        abort();
    }
    do_signal();
    open_hidden_set();
    screen_open();
    record_init();
    set_terminal();
    set_defaults();
}

void clear()
{
    // Nothing waits for a terminal that takes nothing (its output stopped, or
    // a slow link): what it has not taken within a second is dropped.
    screen_ending(now_ms() + 1000);
    // Records are files: what they hold is written out at once.
    record_last_output();
    record_stop_all();
    view_leave();
    screen_text("\n", 1);
    screen_settle();
    reset_terminal();
    kill_all_sessions();
    for (int i = 0; i < SLOT_COUNT; i++) {
        pid[i] = 0;
        fd[i] = -1;
    }
}

void stopme()
{
    clear();
    exit(1);
}

int console_main()
{
    // Line by line, as a terminal gives it, whatever standard output is.
    setvbuf(stdout, stdout_buf, _IOLBF, sizeof stdout_buf);
    bReady = 1;
    printf(banner, ver, rdate);
    init();
    screen_printf("%s", prompt);
    main_loop();
    clear();
    return 1;
}

/*** Main loop ***/

constexpr int KEYBOARD_READ = 4096;
static char kbuf[KEYBOARD_READ + KEYS_HELD_MAX]; // keys read but not yet handled, one per turn
static int kbuf_len;
static int kbuf_pos;
// twik's own keys in the encodings a session may have asked the terminal
// for, and the start of such a key that a read cut off.
static KEYSCAN kscan;
static long held_since;

static void announce_endings();
static void line_follows_width(int width);
static int prompt_wait_ms();
static void prompt_after_output();

static void handle_noted_signals()
{
    if (got_stop)
        stopme();
    if (got_child) {
        got_child = 0;
        childdie();
        announce_endings();
    }
    if (got_winch) {
        got_winch = 0;
        struct winsize ws;
        if (ioctl(0, TIOCGWINSZ, &ws) == 0) {
            resize_sessions(&ws);
            line_follows_width(ws.ws_col);
        }
    }
}

static void read_keyboard(short revents)
{
    if (revents & POLLIN) {
        char raw[KEYBOARD_READ];
        ssize_t n = read(0, raw, sizeof raw);
        if (n > 0) {
            // The rest of a cut key is waited for only while the terminal
            // may send keys encoded.
            kbuf_len = keys_translate(&kscan, raw, static_cast<int>(n), kbuf, view_keys_encoded());
            kbuf_pos = 0;
            if (keys_holding(&kscan))
                held_since = now_ms();
            rearm_refusal_bell();
            begin_key_batch();
            return;
        }
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
    }
    // End of file or an error on a raw terminal: it has hung up.
    got_stop = 1;
}

// The start of a key that a read cut off: its rest has not come in time, so
// it was something else, such as the Escape key; it goes on as it came.
static void release_held_keys()
{
    if (!keys_holding(&kscan) || kbuf_pos < kbuf_len || now_ms() - held_since < KEYS_HOLD_MS)
        return;
    kbuf_len = keys_release(&kscan, kbuf);
    kbuf_pos = 0;
}

// The sooner of two waits in milliseconds, -1 standing for no limit.
static int sooner(int a, int b)
{
    return a < 0 || (b >= 0 && b < a) ? b : a;
}

// How long the loop may sleep: until something happens, unless the sessions,
// the screen (screen_wait) or a key cut between two reads need it sooner.
static int wait_timeout(int screen_wait)
{
    if (got_child || got_stop || got_winch)
        return 0;
    int timeout = sooner(session_wait_ms(), screen_wait);
    if (record_pending())
        timeout = sooner(timeout, record_wait_ms(now_ms()));
    if (keys_holding(&kscan)) {
        long left = held_since + KEYS_HOLD_MS - now_ms();
        timeout = sooner(timeout, left > 0 ? static_cast<int>(left) : 0);
    }
    return sooner(timeout, prompt_wait_ms());
}

// Waits until a key, session output or a signal arrives. Never spins: a hung-up
// master is not waited on, and the keyboard only while its keys can be taken.
static void wait_for_events()
{
    flush_queues();
    screen_flush();
    if (record_pending())
        record_flush(now_ms()); // no clock to read while nothing is recorded
    // The flush may have made room for keys already read: take them now, since
    // nothing else may come to wake the poll below.
    if (kbuf_pos < kbuf_len && keys_may_proceed())
        return;
    struct pollfd pfds[2 + SESSION_POLLFDS];
    int n = 0;
    bool want_keys = kbuf_pos >= kbuf_len && keys_may_proceed();
    if (want_keys)
        pfds[n++] = {0, POLLIN, 0};
    if (sig_pipe[0] >= 0)
        pfds[n++] = {sig_pipe[0], POLLIN, 0};
    int screen_at = n;
    n += screen_pollfd(pfds + n);
    int first_session = n;
    n += session_pollfds(pfds + n, SESSION_POLLFDS);
    int screen_wait = screen_wait_ms();
    int ready = poll(pfds, static_cast<nfds_t>(n), wait_timeout(screen_wait));
    if (ready <= 0) {
        if (ready == 0 && screen_wait >= 0)
            screen_retry();
        release_held_keys();
        return;
    }
    if (first_session > screen_at)
        screen_polled(&pfds[screen_at]);
    session_polled(pfds + first_session, n - first_session);
    if (sig_pipe[0] >= 0 && pfds[want_keys ? 1 : 0].revents)
        drain_sig_pipe();
    if (want_keys && pfds[0].revents)
        read_keyboard(pfds[0].revents);
    else
        release_held_keys();
}

static bool take_key()
{
    if (kbuf_pos >= kbuf_len || !keys_may_proceed())
        return false;
    chr = kbuf[kbuf_pos++];
    // More keys already waiting: their bytes for the session go out together.
    set_send_batching(kbuf_pos < kbuf_len);
    return true;
}

// One byte of the keyboard, or false when the turn has none.
static bool next_key()
{
    if (take_key())
        return true;
    wait_for_events();
    handle_noted_signals();
    return take_key();
}

// Ctrl+C never reaches a session; in one it stops a paste: the keys read
// before this batch and still held back are dropped.
static void ctrl_c_key()
{
    if (!bReady)
        drop_earlier_paste();
}

static bool claimed_by_handlers()
{
    if (bReady)
        view_before_own(); // what the key shows comes on the plain screen
    if (enter_key())
        return true;
    if (chr == KEY_CTRL_C) {
        ctrl_c_key();
        return true;
    }
    if (bReady && chr == KEY_TAB)
        return true;
    return switch_key() || backspace_key() || expand_function_key();
}

static void type_key()
{
    if (bReady && chr == KEY_QUIT)
        screen_echo(&chr, 1); // echoed as it always was, on the way out
    else if (bReady)
        prompt_key();
    else
        send_keys(&chr, 1);
}

static void redraw_after_lost_texts();

void main_loop()
{
    for (;;) {
        // Looked at on every turn, one key of a paste each: flags alone,
        // before any call.
        if (got_stop || got_child || got_winch)
            handle_noted_signals();
        if (bReady)
            redraw_after_lost_texts();
        if (!next_key()) {
            drain_current();
            read_hidden_sessions();
            prompt_after_output();
            continue;
        }
        if (!claimed_by_handlers()) {
            type_key();
            drain_current();
        }
        read_hidden_sessions();
        prompt_after_output();
        if (chr == KEY_QUIT)
            break;
    }
    // Ctrl+P was sent to the session: what pacing lets go now goes out before
    // the session is killed. The rest of a paste still queued is dropped with
    // the session: forced into a router's console unpaced, it would arrive
    // with holes, a line applied to the wrong interface.
    set_send_batching(false);
    flush_queues();
}

/*** Keys and the command line ***/

// The command line's editor; iKey and iKey_p show its text and length.
static LINE cmdline;
static bool cmdline_ready;

// The terminal's width when the editor starts (0 counts as the default).
static int terminal_width()
{
    struct winsize ws = {};
    return ioctl(0, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
}

// The columns the prompt takes on the screen.
static int prompt_columns()
{
    return text_columns(prompt, static_cast<int>(strnlen(prompt, TEXT_BUF)));
}

static LINE *command_line()
{
    if (!cmdline_ready) {
        line_init(&cmdline);
        line_geometry(&cmdline, terminal_width(), prompt_columns());
        line_clear(&cmdline);
        cmdline_ready = true;
    }
    // A line put into iKey from outside (a test) is what the screen shows;
    // with a count of 0, the text left in iKey is the command Enter runs again.
    int n = iKey_p < 0 ? 0 : (iKey_p > LINE_TEXT_MAX ? LINE_TEXT_MAX : iKey_p);
    if (n != cmdline.len || memcmp(iKey, cmdline.text, static_cast<size_t>(n)) != 0)
        line_set(&cmdline, iKey, n);
    else if (n == 0 && cmdline.rerun && strcmp(iKey, line_command(&cmdline)) != 0)
        line_clear(&cmdline);
    return &cmdline;
}

// The prompt and the command line drawn whole, after lead (the bytes that take
// the cursor to the row they start on), the cursor where the line has it.
static void draw_line_after(const char *lead, int lead_len)
{
    LINE *l = command_line();
    char out[2 * LINE_OUT_MAX];
    memcpy(out, lead, static_cast<size_t>(lead_len));
    int n = lead_len + line_draw(l, prompt, out + lead_len, LINE_OUT_MAX);
    screen_plain(out, n);
    view_prompt_drawn(l->row);
}

// The terminal's width changed: the editor counts with the new one. At the
// prompt, a line the old width laid out differently is drawn again on a new
// row, since the terminal may have moved its rows (tmux reflows them).
static void line_follows_width(int width)
{
    if (!line_geometry(command_line(), width, prompt_columns()) || !bReady)
        return;
    view_before_own();
    draw_line_after("\r\n", 2);
}

/*** The prompt after session output ***/

// Output that stops mid-line (a router's prompt, an echo in pieces) has been
// quiet this long before the prompt is drawn again under it, on a new row:
// a line still arriving is not split.
constexpr int PROMPT_QUIET_MS = 250;

// The prompt and the line again, at the same place in the line: from the
// row the output left, or a new one (CR LF first) after output that stopped
// mid-line or inside a sequence (which the screen cancels first, with CAN).
static void draw_prompt_again()
{
    bool new_row = !view_buried_at_line_start();
    view_before_own();
    draw_line_after("\r\n", new_row ? 2 : 1);
}

// How long the loop may sleep before a buried prompt is due; -1: none is.
static int prompt_wait_ms()
{
    if (!bReady || !view_prompt_buried())
        return -1;
    if (view_buried_at_line_start())
        return 0;
    long left = view_buried_output_ms() + PROMPT_QUIET_MS - now_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// In the loop's turn, after the sessions were read: a prompt that output
// buried comes back once it is due.
static void prompt_after_output()
{
    if (prompt_wait_ms() == 0)
        draw_prompt_again();
}

// iKey holds the line and iKey_p its length; after a command ran, the count
// is 0 and iKey still holds the command, which an untouched Enter runs again.
static void show_line_in_ikey()
{
    const char *text = cmdline.len == 0 && cmdline.rerun ? line_command(&cmdline) : cmdline.text;
    snprintf(iKey, sizeof iKey, "%s", text);
    iKey_p = cmdline.len;
}

void trim_key()
{
    char line[TEXT_BUF];
    size_t len = strnlen(iKey, TEXT_BUF - 1);
    memcpy(line, iKey, len);
    line[len] = 0;
    size_t start = 0;
    while (line[start] == ' ')
        start++;
    size_t end = len;
    while (end > start && line[end - 1] == ' ')
        end--;
    memcpy(iKey, line + start, end - start);
    iKey[end - start] = 0;
    iKey_p = static_cast<int>(end - start);
}

// Enter at the prompt: the line (or, untouched since, the last command) runs
// as a built-in command or starts a session; a declined line stays, trimmed.
static void run_line(LINE *l)
{
    line_trim(l);
    char cmdstr[TEXT_BUF];
    snprintf(cmdstr, sizeof cmdstr, "%s", line_command(l));
    show_line_in_ikey();
    if (cmdstr[0] == 0) {
        line_clear(l);
        show_line_in_ikey();
        print_prompt();
        return;
    }
    if (mycmd(cmdstr)) {
        line_ran(l);
        show_line_in_ikey();
        return;
    }
    if (runCmd(cmdstr)) {
        line_ran(l);
        show_line_in_ikey();
        bReady = 0;
        screen_echo("\n", 1);
        drain_current();
        return;
    }
    // Nothing ran: the line stays to be fixed, and the bell says so.
    screen_echo("\a", 1);
}

// twik's own texts were dropped behind a stopped terminal, the oldest first:
// the prompt, the newest, was kept, but the echo of its line may not have
// been. The line is drawn again in place, from the prompt's first row.
static void redraw_after_lost_texts()
{
    if (!screen_take_own_dropped() || view_prompt_buried())
        return; // a buried prompt comes back under the output anyway
    char to[LINE_OUT_MAX];
    int n = line_to_first_row(command_line(), to, sizeof to);
    draw_line_after(to, n);
}

void prompt_key()
{
    LINE *l = command_line();
    if (bReady && view_prompt_buried())
        draw_prompt_again(); // the key acts on the line the screen shows
    char out[LINE_OUT_MAX];
    LINE_OUT r = line_key(l, static_cast<unsigned char>(chr), out, sizeof out);
    screen_echo(out, r.len);
    view_prompt_drawn(l->row);
    show_line_in_ikey();
    if (r.enter)
        run_line(l);
}

int enter_key()
{
    if (bReady) {
        if (chr != KEY_ENTER && chr != KEY_CR)
            return 0;
        prompt_key();
        return 1;
    }
    if (chr != KEY_ENTER)
        return 0;
    send_keys(lf_key, static_cast<int>(strlen(lf_key)));
    drain_current();
    return 1;
}

int switch_key()
{
    if (chr != swkey[0])
        return 0;
    if (!bReady) {
        bReady = 1;
        view_leave();
        keys_to_current();
        print_prompt();
        line_clear(command_line());
        show_line_in_ikey();
    }
    return 1;
}

int backspace_key()
{
    if (chr != KEY_BACKSPACE && chr != KEY_DELETE)
        return 0;
    if (!bReady) {
        send_keys(&chr, 1);
    } else {
        prompt_key();
    }
    drain_current();
    return 1;
}

int expand_function_key()
{
    if (chr != ckey.key[0])
        return 0;
    // Sent from its own buffer: a half-typed command line stays as it was.
    send_keys(ckey.cmd, static_cast<int>(strnlen(ckey.cmd, TEXT_BUF - 1)));
    drain_current();
    return 1;
}

/*** Endings ***/

void redraw_prompt_line()
{
    LINE *l = command_line();
    if (l->len == 0) {
        print_prompt();
        return;
    }
    char out[LINE_OUT_MAX];
    // Below the line's last row, whatever row of it the cursor is on: the
    // notices must not land on the line's lower rows.
    if (!view_prompt_buried())
        screen_plain(out, line_to_last_row(l, out, sizeof out));
    print_notices_row();
    draw_line_after("", 0);
}

// Sessions ended: when the current one did (the reaper has put the console
// at the prompt) or the prompt is up, the lines that say so and the prompt,
// with the half-typed line, if any, after it. After the current one's end an
// untouched line no longer runs the command that opened the session: Enter
// runs nothing, Up brings it back.
static void announce_endings()
{
    bool current = take_current_ended();
    // At the prompt, another session's end is said at once too: a lab that
    // dies behind the prompt shows each of its sessions ending.
    if (!current && !(bReady && endings_pending()))
        return;
    LINE *l = command_line();
    if (current && l->len == 0)
        line_clear(l);
    show_line_in_ikey();
    redraw_prompt_line();
}
