// Two system helpers every room shares: the monotonic clock, and a write that
// takes all its bytes.
#pragma once

#include <cstddef>

// Monotonic clock in milliseconds.
long now_ms();

// Writes all n bytes, waiting out short writes and EAGAIN. -1 if fd failed,
// or when the program is ending (nothing may keep it waiting then).
int write_all(int fd, const void *buf, size_t n);
