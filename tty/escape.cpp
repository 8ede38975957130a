// The escape-sequence scanner: a small state machine in the manner of a VT
// parser, enough to know where sequences start and end and what a finished
// one said. A control byte that cannot be part of a sequence ends it
// unfinished and counts as text; ESC cuts a sequence short and starts the next;
// CAN and SUB cancel it, as terminals do: back to text, the byte consumed.
#include "tty/escape.h"

#include <cstring>

void esc_reset(ESCSCAN *s)
{
    memset(s, 0, sizeof *s);
}

static void begin(ESCSCAN *s, unsigned char state)
{
    s->state = state;
    s->kind = 0;
    s->lead = 0;
    s->inter = 0;
    s->final = 0;
    s->sub = false;
    s->bad = false;
    s->params = 0;
}

static int finish(ESCSCAN *s, unsigned char c)
{
    s->final = c;
    s->state = ESC_GROUND;
    return ESC_DONE;
}

// ESC: whatever was under way is cut short, and a new sequence starts.
static int restart(ESCSCAN *s)
{
    begin(s, ESC_ESC);
    return ESC_PART;
}

static int abandon(ESCSCAN *s)
{
    s->state = ESC_GROUND;
    return ESC_TEXT;
}

// CAN (0x18) and SUB (0x1a) inside a sequence, strings included.
static bool cancels(unsigned char c)
{
    return c == 0x18 || c == 0x1a;
}

static int cancel(ESCSCAN *s)
{
    s->state = ESC_GROUND;
    s->bad = true;
    return ESC_CANCEL;
}

static void csi_param_byte(ESCSCAN *s, unsigned char c)
{
    if (s->inter != 0) {
        s->bad = true; // parameters after an intermediate
        return;
    }
    if (s->params == 0) {
        s->params = 1;
        s->param[0] = 0;
    }
    if (c == ';') {
        s->sub = false;
        if (s->params < ESC_PARAMS)
            s->param[s->params] = 0;
        if (s->params <= ESC_PARAMS)
            s->params++;
        return;
    }
    if (c == ':') {
        s->sub = true;
        return;
    }
    if (s->sub || s->params > ESC_PARAMS)
        return;
    int *v = &s->param[s->params - 1];
    *v = *v * 10 + (c - '0');
    if (*v > ESC_PARAM_MAX)
        *v = ESC_PARAM_MAX;
}

static int in_csi(ESCSCAN *s, unsigned char c)
{
    if ((c >= '0' && c <= '9') || c == ';' || c == ':') {
        csi_param_byte(s, c);
        return ESC_PART;
    }
    if (c >= 0x3c && c <= 0x3f) { // private markers: only before the parameters
        if (s->params != 0 || s->lead != 0 || s->inter != 0)
            s->bad = true;
        else
            s->lead = c;
        return ESC_PART;
    }
    if (c >= 0x20 && c <= 0x2f) {
        s->inter = c;
        return ESC_PART;
    }
    if (c >= 0x40 && c <= 0x7e)
        return finish(s, c);
    if (c == 0x1b)
        return restart(s);
    return abandon(s);
}

static int after_esc(ESCSCAN *s, unsigned char c)
{
    switch (c) {
    case '[':
        begin(s, ESC_CSI);
        s->kind = '[';
        return ESC_PART;
    case 'O':
        s->state = ESC_SS3;
        s->kind = 'O';
        return ESC_PART;
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_':
        s->state = ESC_STRING;
        s->kind = c;
        return ESC_PART;
    case 0x1b:
    case 0x7f:
        return ESC_PART;
    default:
        break;
    }
    if (c >= 0x20 && c <= 0x2f) {
        s->state = ESC_INTER;
        s->kind = c;
        return ESC_PART;
    }
    if (c >= 0x30 && c <= 0x7e)
        return finish(s, c);
    return abandon(s);
}

int esc_feed(ESCSCAN *s, unsigned char c)
{
    if (s->state != ESC_GROUND && cancels(c))
        return cancel(s);
    switch (s->state) {
    case ESC_ESC:
        return after_esc(s, c);
    case ESC_INTER:
        if (c >= 0x20 && c <= 0x2f)
            return ESC_PART;
        if (c >= 0x30 && c <= 0x7e)
            return finish(s, c);
        if (c == 0x1b)
            return restart(s);
        return abandon(s);
    case ESC_CSI:
        return in_csi(s, c);
    case ESC_SS3:
        return finish(s, c);
    case ESC_STRING:
        if (c == 0x07)
            return finish(s, c);
        if (c == 0x1b)
            return restart(s); // ESC backslash ends it; anything else starts anew
        return ESC_PART;
    default:
        return c == 0x1b ? restart(s) : ESC_TEXT;
    }
}
