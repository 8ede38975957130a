// What the lab's consoles sent, read from the kernel's TCP counters of their
// sockets (sock_diag, as ss(8) reads them): when a console last wrote (its
// echo) is seen without looking through any system's screen.
#include "bench/driver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench
{

namespace
{

// One dump of the TCP sockets of a family: the bytes sent by those whose
// local port is in [lo, hi], added up per port.
bool dump_family(int nl, int family, int lo, int hi, std::map<int, uint64_t> &sent)
{
    // Header and request go out as they lie in memory. The ports are left at zero, which narrows
    // nothing in a dump, so the range is checked on the answers.
    struct {
        nlmsghdr nlh;
        inet_diag_req_v2 req;
    } msg = {};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = static_cast<uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    // Attribute number n is asked for with bit n - 1; without this bit the answers carry no
    // tcp_info.
    msg.req.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    if (send(nl, &msg, sizeof msg, 0) != static_cast<ssize_t>(sizeof msg))
        return false;
    // One buffer per thread, as the thread of a PortWatch and a direct caller of tcp_sent_by_port
    // may read at the same time.
    alignas(nlmsghdr) static thread_local char buf[32768];
    // A dump may span several datagrams, so reading goes on until NLMSG_DONE.
    for (;;) {
        ssize_t n = recv(nl, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        int len = static_cast<int>(n);
        for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, len);
             h = NLMSG_NEXT(h, len)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type == NLMSG_ERROR)
                return false;
            const auto *m = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            const int port = ntohs(m->id.idiag_sport);
            if (port < lo || port > hi)
                continue;
            int alen = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            for (auto *a = reinterpret_cast<rtattr *>(const_cast<inet_diag_msg *>(m + 1));
                 RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
                if (a->rta_type != INET_DIAG_INFO)
                    continue;
                tcp_info ti = {};
                // The kernel's tcp_info may be shorter or longer than this one: the smaller size
                // is copied, and fields the kernel lacks stay zero.
                std::memcpy(&ti, RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), sizeof ti));
                // A kernel older than 4.19 has no bytes_sent: bytes_acked
                // (4.1) is as good on the loopback.
                const bool has_sent = RTA_PAYLOAD(a) >= offsetof(tcp_info, tcpi_bytes_sent) + 8;
                // Sockets sharing a port are added up over both families. One that has gone takes
                // its bytes out of the sum, which can therefore fall.
                sent[port] += has_sent ? ti.tcpi_bytes_sent : ti.tcpi_bytes_acked;
            }
        }
    }
}

} // namespace

// A port without a socket gets no entry. After false, sent may hold sums read before the failure.
bool tcp_sent_by_port(int lo, int hi, std::map<int, uint64_t> &sent)
{
    sent.clear();
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0)
        return false;
    // twik-lab listens on 127.0.0.1 and ::1.
    const bool ok =
        dump_family(nl, AF_INET, lo, hi, sent) && dump_family(nl, AF_INET6, lo, hi, sent);
    close(nl);
    return ok;
}

PortWatch::~PortWatch()
{
    stop();
}

bool PortWatch::start(int lo, int hi, int every_ms)
{
    lo_ = lo;
    hi_ = hi;
    std::map<int, uint64_t> first;
    // This reading is the baseline, so bytes sent before start do not count as a change. Taken
    // before the thread exists, it also lets the caller learn that the counters cannot be read.
    if (!tcp_sent_by_port(lo, hi, first))
        return false;
    const uint64_t t = now_ns();
    for (int p = lo; p <= hi; p++)
        ports_[p] = {first.count(p) ? first[p] : 0, 0};
    started_ = t;
    run_ = true;
    thread_ = std::thread([this, every_ms] {
        std::map<int, uint64_t> now;
        while (run_) {
            // every_ms has to be below 1000, since tv_nsec must stay under one second.
            timespec ts = {0, static_cast<long>(every_ms) * 1000000};
            nanosleep(&ts, nullptr);
            // A failed reading is passed over; taken as zeros it would look like a change on the
            // ports that had sent something.
            if (!tcp_sent_by_port(lo_, hi_, now))
                continue;
            const uint64_t t = now_ns();
            std::lock_guard<std::mutex> g(mu_);
            for (auto &[port, seen] : ports_) {
                const uint64_t v = now.count(port) ? now[port] : 0;
                if (v != seen.bytes) {
                    seen.bytes = v;
                    seen.changed_ns = t;
                }
            }
        }
    });
    return true;
}

// Waits for the round in progress. A second call, such as the destructor's, finds nothing to join,
// and the noted times stay readable.
void PortWatch::stop()
{
    run_ = false;
    if (thread_.joinable())
        thread_.join();
}

// 0 means no change since start, and also a port outside the watched range.
uint64_t PortWatch::changed_ns(int port) const
{
    std::lock_guard<std::mutex> g(mu_);
    auto it = ports_.find(port);
    return it == ports_.end() ? 0 : it->second.changed_ns;
}

uint64_t PortWatch::last_change_ns() const
{
    std::lock_guard<std::mutex> g(mu_);
    uint64_t t = 0;
    for (const auto &[port, seen] : ports_)
        t = std::max(t, seen.changed_ns);
    return t;
}

} // namespace bench
