// The pump's record of each slot, shared by the pump (tty/session.cpp) and
// the waiting on sessions (tty/wait.cpp); nothing else looks inside it.
#pragma once

#include "tty/hold.h"
#include "tty/modes.h"
#include "tty/pace.h"
#include "tty/session.h"

// What the pump keeps for one slot. The queue and the hold are large: their
// pages cost memory only once bytes are written into them, so nothing clears
// them as a whole; their lengths say what they hold.
struct PUMP {
    char queue[SEND_QUEUE_SIZE]; // bytes the session's terminal has not taken yet
    int queue_head;              // where they start: the queue moves up only to make room
    int queue_len;
    bool may_read;     // output may be waiting on the master
    bool replaying;    // current, and what was kept of its output is still going out
    bool hidden_ready; // not the current one, and output is waiting
    bool in_epoll;     // waited on in the set of hidden sessions
    bool hung;         // the master reported end of file: nothing more will come
    PACE pace;
    bool blocked;         // the last write found the terminal full
    int retry_ms;         // when to try such a write again
    long progress_ms;     // when the queue last moved (or began to wait)
    char held[HOLD_SIZE]; // the hold's storage
    HOLD hold;            // output read while the slot was not the current one
    MODES modes;          // the terminal modes the session's output has set
};

extern PUMP pump[SLOT_COUNT];
// Where output read from any master lands first: one buffer for all, so that
// its pages are paid for once.
constexpr int READ_BUF_SIZE = 64 * 1024;
extern char read_buf[READ_BUF_SIZE];

// The slot whose master is mfd, or -1.
int slot_of(int mfd);
// Writes as much of slot i's queue as pacing allows and its master takes now.
void flush_slot(int i);
// Output of slot i answers the keys paced into it.
void note_output(int i, const char *buf, int n);
// Slot i's queue holds the keyboard: its terminal refuses bytes, or it is
// too full for another batch of keys.
bool holds_keys(int i);
// Puts slot i in the set the hidden sessions are waited on in, or takes it
// out; false when it cannot be waited on there.
bool watch_hidden(int i, bool on);
