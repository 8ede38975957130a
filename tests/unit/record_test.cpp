// Records of sessions' output: the log command's words, the files' names,
// modes and contents, the batching of writes, and how a record ends.
#include "tty/record.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{

// The slot is filled in whenever the number itself was good, even if the line is then refused:
// "log 1 a b" gives LOG_TOO_MANY_WORDS with slot 1, while a bad number gives slot -1. Only the
// exact word "off" stops a record, so "./off" and "offline" are file names.
TEST(LogWords, WhatALineAsks)
{
    struct {
        const char *line;
        LOG_VERB verb;
        int slot;
        // A null here means that the parser must return a null file pointer too, not an empty
        // word.
        const char *file;
    } cases[] = {
        {"log", LOG_LIST, -1, nullptr},
        {"log 1", LOG_START, 1, nullptr},
        {"log 9", LOG_START, 9, nullptr},
        {"log 0", LOG_START, 0, nullptr},
        {"log 007", LOG_START, 7, nullptr},
        {"log 1 off", LOG_STOP, 1, nullptr},
        {"log 1 FILE", LOG_START_FILE, 1, "FILE"},
        {"log\t3\t/tmp/x.log", LOG_START_FILE, 3, "/tmp/x.log"},
        {"log  2   f\t", LOG_START_FILE, 2, "f"},
        {"log 1 ./off", LOG_START_FILE, 1, "./off"},
        {"log 1 offline", LOG_START_FILE, 1, "offline"},
        {"log x", LOG_BAD_NUMBER, -1, nullptr},
        {"log 12", LOG_BAD_NUMBER, -1, nullptr},
        {"log 10", LOG_BAD_NUMBER, -1, nullptr},
        {"log -1", LOG_BAD_NUMBER, -1, nullptr},
        {"log 1x", LOG_BAD_NUMBER, -1, nullptr},
        {"log off", LOG_BAD_NUMBER, -1, nullptr},
        {"log 99999999999999999999", LOG_BAD_NUMBER, -1, nullptr},
        {"log x FILE", LOG_BAD_NUMBER, -1, nullptr},
        {"log 1 a b", LOG_TOO_MANY_WORDS, 1, nullptr},
        {"log 1 off now", LOG_TOO_MANY_WORDS, 1, nullptr},
        {"lo 1", LOG_NOT, -1, nullptr},
        {"lo", LOG_NOT, -1, nullptr},
        {"logx 1", LOG_NOT, -1, nullptr},
        {"logx", LOG_NOT, -1, nullptr},
        {"LOG 1", LOG_NOT, -1, nullptr},
        {"show", LOG_NOT, -1, nullptr},
        {"", LOG_NOT, -1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The file word is compared by pointer and length because blanks may follow it in the
        // line: "log  2   f\t" must give a length of 1.
        LOG_LINE r = record_parse(c.line);
        EXPECT_EQ(r.verb, c.verb);
        EXPECT_EQ(r.slot, c.slot);
        if (c.file == nullptr)
            EXPECT_EQ(r.file, nullptr);
        else
            EXPECT_EQ(std::string(r.file, static_cast<size_t>(r.file_len)), c.file);
    }
}

TEST(LogWords, EveryErrorHasALineAndNothingElseDoes)
{
    // The verbs that are not errors yield an empty string rather than null, which EXPECT_STREQ
    // would tell apart.
    for (LOG_VERB v : {LOG_NOT, LOG_LIST, LOG_START, LOG_START_FILE, LOG_STOP})
        EXPECT_STREQ(record_parse_error(v), "") << v;
    for (LOG_VERB v : {LOG_BAD_NUMBER, LOG_TOO_MANY_WORDS})
        EXPECT_STRNE(record_parse_error(v), "") << v;
}

// Returns the whole file, or "<missing>" if it cannot be opened, so that a comparison with ""
// proves that the file exists and is empty.
std::string file_text(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "<missing>";
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// The function returns void because the ASSERT macros leave by a plain return. That return ends
// only this helper, not the test that called it.
void write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// n bytes that differ from their neighbours, so that a lost, repeated or
// swapped piece shows.
std::string pattern(size_t n)
{
    // Neighbours differ by 7, or by 8 where i crosses a multiple of 251. The i / 251 term keeps
    // the bytes from repeating every 256: byte 0 is 0 but byte 256 is (1792 + 1) & 0xff = 1. Byte
    // 65536 is 5, so a block of 64 KiB put in the wrong place shows as well.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

void feed(int slot, const std::string &bytes)
{
    record_feed(slot, bytes.data(), static_cast<int>(bytes.size()));
}

// Taking the notices also removes them, so a second call returns "" until another record stops by
// itself. Tests must therefore compare the text of one call and not call twice for the same
// notice.
std::string notices()
{
    char buf[RECORD_NOTICE_BUF];
    int n = record_take_notices(buf, sizeof buf);
    return std::string(buf, static_cast<size_t>(n));
}

// Each test runs in a fresh temporary directory, with UTC as the local time,
// and leaves no record behind.
class Records : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/twik-record-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The old directory has to be read before the chdir, since TearDown needs it to get out of
        // the temporary one.
        ASSERT_NE(getcwd(old_cwd_, sizeof old_cwd_), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        // The value is copied into old_tz_ because the setenv below may invalidate the pointer
        // from getenv. had_tz_ keeps a TZ that was unset apart from one that was set but empty.
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (had_tz_)
            old_tz_ = tz;
        // Default file names carry the local time, so the expected names hold only with a fixed
        // zone. tzset makes the C library take up the new value.
        setenv("TZ", "UTC0", 1);
        tzset();
        old_umask_ = umask(022);
    }
    void TearDown() override
    {
        // Records are kept per slot for the whole process, not per fixture. Stopping them closes
        // the files before they are removed, and taking the notices keeps a late one from turning
        // up in the next test.
        record_stop_all();
        notices();
        umask(old_umask_);
        if (had_tz_)
            setenv("TZ", old_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        // The process leaves the directory before removing it, which is why the unlink calls below
        // use full paths.
        EXPECT_EQ(chdir(old_cwd_), 0);
        DIR *d = opendir(dir_.c_str());
        if (d != nullptr) {
            while (dirent *e = readdir(d)) {
                // Only files and pipes are removed here. A test that made a subdirectory would
                // have to remove it itself, or the rmdir would fail without a word.
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    unlink((dir_ + "/" + e->d_name).c_str());
            }
            closedir(d);
        }
        rmdir(dir_.c_str());
    }
    // The names in the directory, sorted, one per line.
    static std::string listing()
    {
        // readdir gives names in no particular order, so they are sorted to make the result
        // comparable with a fixed string.
        std::vector<std::string> v;
        DIR *d = opendir(".");
        while (dirent *e = d != nullptr ? readdir(d) : nullptr) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                v.emplace_back(e->d_name);
        }
        if (d != nullptr)
            closedir(d);
        std::sort(v.begin(), v.end());
        std::string names;
        for (const auto &s : v)
            names += s + "\n";
        return names;
    }
    bool start(int slot, const std::string &file)
    {
        // The name goes over as pointer and length, the same form in which record_parse returns
        // it.
        return record_start_file(slot, file.data(), static_cast<int>(file.size()), answer_,
                                 sizeof answer_);
    }
    bool start_default(int slot, const char *command, const char *label, time_t when)
    {
        return record_start_default(slot, command, label, when, answer_, sizeof answer_);
    }
    std::string dir_;
    char old_cwd_[4096] = {};
    bool had_tz_ = false;
    std::string old_tz_;
    mode_t old_umask_ = 0;
    // Holds the text of the last start or stop that was given this buffer. Tests print it when a
    // start fails, so that the reason shows.
    char answer_[RECORD_TEXT_BUF] = {};
};

constexpr time_t kDec17 = 1797517353; // 2026-12-17 14:22:33 UTC

TEST_F(Records, DefaultNameIsSafeAndInTheCurrentDirectory)
{
    // A slash, blank, control byte or non-ASCII byte becomes one underscore each, so the two bytes
    // of the accented letter give "__". A dot is replaced only where it would open the file name:
    // ".r" becomes "_r", but the label ".hidden" stays as it is behind "r6-". An empty label takes
    // its dash with it.
    struct {
        const char *command;
        const char *label;
        time_t when;
        const char *name;
    } cases[] = {
        {"r1", "core", kDec17, "r1-core-20261217-142233.log"},
        {"r1", "", kDec17, "r1-20261217-142233.log"},
        {"r2", "edge", 1798859045, "r2-edge-20270102-030405.log"},
        {"r3", "v1.2+x_y-Z", kDec17, "r3-v1.2+x_y-Z-20261217-142233.log"},
        {"r4", "a/b c\td\x01", kDec17, "r4-a_b_c_d_-20261217-142233.log"},
        {"r5", "../../etc/x", kDec17, "r5-.._.._etc_x-20261217-142233.log"},
        {"r6", ".hidden", kDec17, "r6-.hidden-20261217-142233.log"},
        {".r", "x", kDec17, "_r-x-20261217-142233.log"},
        {"r/7", "", kDec17, "r_7-20261217-142233.log"},
        {"r8", "caf\xc3\xa9", kDec17, "r8-caf__-20261217-142233.log"},
    };
    int slot = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(start_default(slot, c.command, c.label, c.when)) << answer_;
        EXPECT_EQ(std::string(answer_),
                  "log of session " + std::to_string(slot) + " goes to " + c.name);
        struct stat st;
        // lstat does not follow links, so this checks that the name itself is a regular file in
        // the current directory.
        EXPECT_EQ(lstat(c.name, &st), 0) << listing();
        EXPECT_TRUE(S_ISREG(st.st_mode));
        ASSERT_TRUE(record_stop(slot, nullptr, 0));
        // The record was stopped just above, so the slot is free again if the table wraps round.
        slot = (slot + 1) % RECORD_SLOTS;
    }
}

TEST_F(Records, DefaultNameNeverWritesOverAFile)
{
    // The plain name and "-2" are taken beforehand. The first record therefore gets "-1", the
    // second finds "-1" in use and "-2" taken and gets "-3", and the third gets "-4".
    write_file("r1-core-20261217-142233.log", "older\n");
    write_file("r1-core-20261217-142233-2.log", "older 2\n");
    const char *expect[] = {"r1-core-20261217-142233-1.log", "r1-core-20261217-142233-3.log",
                            "r1-core-20261217-142233-4.log"};
    // All three records stay open together, so each start also has to step round the files made by
    // the earlier ones.
    for (int slot = 0; slot < 3; slot++) {
        ASSERT_TRUE(start_default(slot, "r1", "core", kDec17)) << answer_;
        EXPECT_EQ(std::string(answer_),
                  "log of session " + std::to_string(slot) + " goes to " + expect[slot]);
        feed(slot, "new " + std::to_string(slot));
    }
    // The few bytes fed are still waiting in memory; stopping writes them before the files are
    // read.
    record_stop_all();
    EXPECT_EQ(file_text("r1-core-20261217-142233.log"), "older\n");
    EXPECT_EQ(file_text("r1-core-20261217-142233-2.log"), "older 2\n");
    for (int slot = 0; slot < 3; slot++)
        EXPECT_EQ(file_text(expect[slot]), "new " + std::to_string(slot));
}

TEST_F(Records, NewFilesArePrivateWhateverTheUmask)
{
    // With mask 0000 nothing is taken away from the mode, so 0600 must be what the record asks for
    // itself. The numbers in the file names are decimal: mask 0022 gives "named-18".
    for (mode_t mask : {0000, 0022, 0077, 0002}) {
        SCOPED_TRACE(mask);
        umask(mask);
        std::string named = "named-" + std::to_string(mask);
        ASSERT_TRUE(start(1, named)) << answer_;
        ASSERT_TRUE(start_default(2, "r2", std::to_string(mask).c_str(), kDec17)) << answer_;
        std::string made = "r2-" + std::to_string(mask) + "-20261217-142233.log";
        for (const std::string &f : {named, made}) {
            struct stat st;
            // The file type bits are masked off, but set-id and sticky bits are kept in the
            // comparison.
            ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
        }
        record_stop_all();
    }
}

TEST_F(Records, NamedFileIsAppendedToNeverTruncated)
{
    write_file("console.txt", "before\n");
    ASSERT_TRUE(start(4, "console.txt")) << answer_;
    EXPECT_STREQ(answer_, "log of session 4 goes to console.txt");
    feed(4, "after\n");
    ASSERT_TRUE(record_stop(4, nullptr, 0));
    ASSERT_TRUE(start(4, "console.txt")) << answer_;
    feed(4, "again\n");
    ASSERT_TRUE(record_stop(4, answer_, sizeof answer_));
    // The count covers this record alone: the 6 bytes of "again\n", not the 19 that the file holds
    // by then.
    EXPECT_STREQ(answer_, "log of session 4 (console.txt) ended, 6 bytes");
    EXPECT_EQ(file_text("console.txt"), "before\nafter\nagain\n");
}

TEST_F(Records, BytesReachTheFileExactlyAcrossFeedsAndFlushes)
{
    const std::string data = pattern(5 * 1024 * 1024 + 123);
    // The sizes lie just below, at and above 4096 and 65536, where an error at a buffer's edge
    // would show. One round of nine feeds is 404810 bytes, so the data goes through more than
    // twelve rounds.
    const size_t sizes[] = {1, 7, 4095, 4096, 65535, 65536, 65537, 200000, 3};
    ASSERT_TRUE(start(6, "exact.log")) << answer_;
    long now = 1000;
    size_t at = 0;
    for (int k = 0; at < data.size(); k++) {
        size_t n = std::min(sizes[k % 9], data.size() - at);
        record_feed(6, data.data() + at, static_cast<int>(n));
        at += n;
        // Flushing only after every third feed lets some pieces pile up and be written together
        // with later ones.
        if (k % 3 == 0) {
            now += 7;
            record_flush(now);
        }
        struct stat st;
        ASSERT_EQ(stat("exact.log", &st), 0);
        // record_bytes counts what has reached the file, not what was fed, so it must match the
        // file's size at each step.
        ASSERT_EQ(record_bytes(6), st.st_size);
        // The buffer never keeps a full write's worth back.
        ASSERT_LT(static_cast<long long>(at) - st.st_size, RECORD_WRITE_AT);
    }
    ASSERT_TRUE(record_stop(6, nullptr, 0));
    std::string got = file_text("exact.log");
    ASSERT_EQ(got.size(), data.size());
    // The strings are compared inside EXPECT_TRUE so that a failure reports one offset instead of
    // printing megabytes. The sizes were asserted equal first, which keeps std::mismatch within
    // both strings.
    EXPECT_TRUE(got == data) << "first difference at "
                             << std::mismatch(got.begin(), got.end(), data.begin()).first -
                                    got.begin();
}

// Fewer bytes than a write's worth wait until they are due; a write's worth
// goes at once. The loop is told how long it may sleep.
TEST_F(Records, SmallPiecesWaitForTheirTime)
{
    ASSERT_TRUE(start(2, "slow.log")) << answer_;
    EXPECT_FALSE(record_pending());
    // -1 means that no record has anything waiting, so there is no time limit on the sleep.
    EXPECT_EQ(record_wait_ms(1000), -1);
    feed(2, "prompt> ");
    EXPECT_TRUE(record_pending());
    EXPECT_EQ(record_wait_ms(1000), RECORD_DELAY_MS);
    // record_feed is given no time, so the delay can only begin at a later call that is. Here it
    // runs from 1000, and at 1005 there are RECORD_DELAY_MS - 5 left.
    record_flush(1000);
    EXPECT_EQ(file_text("slow.log"), "");
    EXPECT_EQ(record_wait_ms(1005), RECORD_DELAY_MS - 5);
    // One millisecond before the bytes are due nothing may be written yet.
    record_flush(1000 + RECORD_DELAY_MS - 1);
    EXPECT_EQ(file_text("slow.log"), "");
    // Once the time has passed the wait is 0, never negative, as a negative number would mean an
    // endless sleep.
    EXPECT_EQ(record_wait_ms(2000), 0);
    record_flush(1000 + RECORD_DELAY_MS);
    EXPECT_EQ(file_text("slow.log"), "prompt> ");
    EXPECT_FALSE(record_pending());
    EXPECT_EQ(record_wait_ms(2000), -1);

    // A write's worth goes at once, with what waited before it; what comes
    // after it waits its own full delay.
    feed(2, "a");
    record_flush(3000);
    const std::string big = pattern(RECORD_WRITE_AT);
    feed(2, big);
    EXPECT_EQ(file_text("slow.log"), "prompt> a" + big);
    EXPECT_FALSE(record_pending());
    feed(2, "b");
    // At this moment the delay of "a" would have run out. "b" must not inherit it: this flush is
    // the first to see "b" and starts its delay, so it is written one RECORD_DELAY_MS later.
    record_flush(3000 + RECORD_DELAY_MS);
    EXPECT_EQ(file_text("slow.log"), "prompt> a" + big);
    record_flush(3000 + 2 * RECORD_DELAY_MS);
    EXPECT_EQ(file_text("slow.log"), "prompt> a" + big + "b");
}

TEST_F(Records, StopWritesEverythingPendingAndCloses)
{
    ASSERT_TRUE(start(3, "stop.log")) << answer_;
    ASSERT_TRUE(start(5, "other.log")) << answer_;
    // One byte short of what sets off a write, so the whole of it is still in memory when the
    // record is stopped.
    const std::string data = pattern(RECORD_WRITE_AT - 1);
    feed(3, data);
    feed(5, "x");
    EXPECT_EQ(file_text("stop.log"), "");
    ASSERT_TRUE(record_stop(3, answer_, sizeof answer_));
    EXPECT_EQ(std::string(answer_),
              "log of session 3 (stop.log) ended, " + std::to_string(data.size()) + " bytes");
    EXPECT_TRUE(file_text("stop.log") == data);
    EXPECT_FALSE(record_on[3]);
    // -1 marks a slot without a record, as distinct from 0 for a record that has written nothing
    // yet.
    EXPECT_EQ(record_bytes(3), -1);
    // Feeding a slot whose record has ended is allowed and does nothing; the file is compared
    // again below.
    feed(3, "after the end");
    EXPECT_FALSE(record_stop(3, answer_, sizeof answer_));
    EXPECT_STREQ(answer_, "session 3 is not logged");
    EXPECT_TRUE(file_text("stop.log") == data);
    // The other record is untouched, and program end writes what it holds.
    EXPECT_TRUE(record_on[5]);
    record_stop_all();
    EXPECT_EQ(file_text("other.log"), "x");
    // Records ended on request leave no notice.
    EXPECT_EQ(notices(), "");
}

TEST_F(Records, ListShowsTheRecordsInProgress)
{
    char list[RECORD_LIST_BUF];
    // record_list fills the buffer while the arguments are evaluated, before the string is built
    // from it, so the returned length fits the text.
    EXPECT_EQ(std::string(list, static_cast<size_t>(record_list(list, sizeof list))),
              "\n\nsid      bytes      file\n");
    ASSERT_TRUE(start(7, "b.log")) << answer_;
    ASSERT_TRUE(start_default(1, "r1", "core", kDec17)) << answer_;
    // The list shows 66536 bytes, which is RECORD_WRITE_AT + 1000: a feed that passes the
    // threshold is written whole and its tail is not held back. The 12 bytes for session 7 are
    // still waiting and count as 0.
    feed(1, pattern(RECORD_WRITE_AT + 1000));
    feed(7, "pending only");
    EXPECT_EQ(std::string(list, static_cast<size_t>(record_list(list, sizeof list))),
              "\n\nsid      bytes      file\n"
              "  1      66536      r1-core-20261217-142233.log\n"
              "  7          0      b.log\n");
    // A short buffer gets a cut text, never more than it holds.
    char small[30];
    int n = record_list(small, sizeof small);
    // 29 characters and the terminating zero fill the 30 bytes.
    EXPECT_EQ(n, 29);
    EXPECT_EQ(strlen(small), 29u);
}

TEST_F(Records, StartsThatAreRefused)
{
    // Opening a pipe for writing normally blocks until a reader comes. The refusal expected below
    // is the error that a non-blocking open gives when there is none.
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    ASSERT_TRUE(start(1, "busy.log")) << answer_;
    struct {
        int slot;
        const char *file; // nullptr: the default name
        const char *answer;
    } cases[] = {
        {1, "other.log", "session 1 is logged already, to busy.log"},
        {1, nullptr, "session 1 is logged already, to busy.log"},
        {2, "nodir/x.log", "cannot log session 2 to nodir/x.log: No such file or directory"},
        {2, ".", "cannot log session 2 to .: Is a directory"},
        // A named pipe nobody reads would hold the console: refused at once.
        {2, "fifo", "cannot log session 2 to fifo: No such device or address"},
        {10, "x.log", "bad session number"},
        {-1, nullptr, "bad session number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        bool ok = c.file != nullptr ? start(c.slot, c.file) : start_default(c.slot, "r", "", 0);
        EXPECT_FALSE(ok);
        EXPECT_STREQ(answer_, c.answer);
        // A failed start must leave the slot free.
        if (c.slot == 2) {
            EXPECT_FALSE(record_on[2]);
        }
    }
    // This is one character too long for a path buffer with its terminating zero. The answer shows
    // the end of the name and drops its first character, hence substr(1).
    const std::string long_name(RECORD_PATH_BUF, 'x');
    EXPECT_FALSE(start(2, long_name));
    EXPECT_EQ(std::string(answer_),
              "cannot log session 2 to " + long_name.substr(1) + ": File name too long");
    // Refused starts create nothing: neither "other.log" nor "x.log" is there.
    EXPECT_EQ(listing(), "busy.log\nfifo\n");
    // Without write permission on the directory no file can be made in it. The mode is put back
    // before anything is checked, so that TearDown can remove the files. Root is not held by the
    // mode, so the outcome is checked only for other users.
    chmod(".", 0500);
    bool ok = start_default(3, "r3", "", kDec17);
    chmod(".", 0700);
    if (geteuid() != 0) {
        EXPECT_FALSE(ok);
        EXPECT_STREQ(answer_, "cannot log session 3 to r3-20261217-142233.log: Permission denied");
    }
}

// A file that takes bytes more slowly than the session writes them: a pipe
// whose reader does not read. The record stops with a notice; the file
// holds the output up to a point, exactly; another record goes on.
TEST_F(Records, FallingBehindStopsThatRecordOnly)
{
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    // The reading end is opened first, and without blocking, because the start of the record is
    // refused while the pipe has no reader.
    int reader = open("fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(start(4, "fifo")) << answer_;
    ASSERT_TRUE(start(5, "fast.log")) << answer_;
    const std::string data = pattern(2 * 1024 * 1024);
    const size_t chunk = 16 * 1024;
    long now = 1000;
    // 128 passes of 16 KiB, 30 ms apart on the test's own clock. The pipe and the record's buffer
    // together must be too small for the 2 MiB.
    for (size_t at = 0; at < data.size(); at += chunk) {
        record_feed(4, data.data() + at, static_cast<int>(chunk));
        record_feed(5, data.data() + at, static_cast<int>(chunk));
        record_flush(now += 30);
    }
    EXPECT_FALSE(record_on[4]);
    EXPECT_EQ(notices(), "log of session 4 (fifo) stopped: the file fell behind\n");
    // A record that fell behind is reported once, not again for each later feed.
    EXPECT_EQ(notices(), "");
    std::string got;
    char buf[65536];
    ssize_t n;
    // The stopped record has closed its end, so after the bytes left in the pipe the read returns
    // 0 and the loop ends.
    while ((n = read(reader, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    close(reader);
    // Without this check an empty result would pass the next one, as "" is the start of any data.
    EXPECT_GT(got.size(), 0u);
    EXPECT_TRUE(got == data.substr(0, got.size()));
    EXPECT_TRUE(record_on[5]);
    ASSERT_TRUE(record_stop(5, nullptr, 0));
    EXPECT_TRUE(file_text("fast.log") == data);
}

// A file that takes part of each write (a pipe of one page whose reader
// reads between the loop's passes) but keeps up: every byte arrives, in order.
TEST_F(Records, AFileThatTakesPartOfEachWriteGetsEveryByte)
{
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    int reader = open("fifo", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // F_SETPIPE_SZ returns the size really set, which the kernel may round up. The test needs
    // exactly 4096 bytes, so that larger writes are taken only in part.
    ASSERT_EQ(fcntl(reader, F_SETPIPE_SZ, 4096), 4096);
    ASSERT_TRUE(start(4, "fifo")) << answer_;
    const std::string data = pattern(600 * 1000);
    std::string got;
    // Empties the pipe. While the writer is open an empty pipe gives an error instead of blocking,
    // and that ends the loop.
    auto take = [&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(reader, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
    };
    long now = 1000;
    for (size_t at = 0; at < data.size(); at += 3000) {
        feed(4, data.substr(at, 3000));
        // Flushing after every other feed makes about 6000 bytes wait for a pipe of 4096, so a
        // rest must be kept and sent first next time.
        if (at % 6000 == 0)
            record_flush(now += RECORD_DELAY_MS);
        take();
    }
    // Each pass can move no more than the pipe holds. The limit on passes turns a record that
    // never gets done into a failed test instead of a hang.
    for (int pass = 0; pass < 1000 && record_pending(); pass++) {
        record_flush(now += RECORD_DELAY_MS);
        take();
    }
    EXPECT_EQ(notices(), "");
    ASSERT_TRUE(record_stop(4, nullptr, 0));
    take();
    close(reader);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

// A file that refuses writes (/dev/full: no space left on the device) ends
// its record alone, at whichever write finds out, with a line that names
// the record and the reason.
TEST_F(Records, AWriteErrorEndsThatRecordOnly)
{
    // The ways in which the failing write can come about: a feed large enough to write at once, a
    // flush when the bytes are due, a stop with an answer buffer, and a stop without one.
    enum {
        BY_FEED,
        BY_FLUSH,
        BY_STOP_ANSWER,
        BY_STOP_ALL
    } cases[] = {BY_FEED, BY_FLUSH, BY_STOP_ANSWER, BY_STOP_ALL};
    const char *stopped = "log of session 1 (/dev/full) stopped: No space left on device";
    for (auto how : cases) {
        SCOPED_TRACE(how);
        // Named files are appended to, so the bytes of the previous round would still be there.
        unlink("ok.log");
        ASSERT_TRUE(start(1, "/dev/full")) << answer_;
        ASSERT_TRUE(start(8, "ok.log")) << answer_;
        // A full RECORD_WRITE_AT is written, and fails, within the feed. The ten bytes of the
        // short text wait, which leaves the error to be found by the flush or the stop.
        std::string data = how == BY_FEED ? pattern(RECORD_WRITE_AT) : "show run\r\n";
        feed(1, data);
        feed(8, data);
        if (how == BY_FLUSH) {
            // The first flush starts the delay and the second one finds it over.
            record_flush(1000);
            record_flush(1000 + RECORD_DELAY_MS);
        }
        // Cleared because it still holds the answer to the start of session 8.
        answer_[0] = 0;
        if (how == BY_STOP_ANSWER) {
            // The stop returns true although its last write failed, since there was a record to
            // end; the failure is told in the answer.
            EXPECT_TRUE(record_stop(1, answer_, sizeof answer_));
        }
        if (how == BY_STOP_ALL)
            record_stop(1, nullptr, 0);
        EXPECT_FALSE(record_on[1]);
        if (how == BY_STOP_ANSWER) {
            EXPECT_STREQ(answer_, stopped);
            // The reason is reported in one place only: in the answer if the caller gave a buffer,
            // otherwise as a notice.
            EXPECT_EQ(notices(), "");
        } else {
            EXPECT_EQ(notices(), std::string(stopped) + "\n");
        }
        // The other record goes on and has every byte.
        EXPECT_TRUE(record_on[8]);
        feed(8, "more");
        ASSERT_TRUE(record_stop(8, nullptr, 0));
        EXPECT_TRUE(file_text("ok.log") == data + "more");
    }
}

// Past the size limit of files, a write fails with EFBIG instead of the
// program being killed: the record ends, the program goes on.
TEST(RecordLimits, FileTooLargeEndsTheRecordNotTheProgram)
{
    char tmpl[] = "/tmp/twik-record-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/big.log";
    // The limit is set in a child because a lowered hard limit cannot be raised again without
    // privilege, and because the signal sent for passing it would otherwise kill the whole test
    // run.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // This has to come before the writes: by default the SIGXFSZ that goes with passing the
        // limit ends the process before write can return EFBIG.
        record_init();
        rlimit lim = {10000, 10000};
        setrlimit(RLIMIT_FSIZE, &lim);
        char answer[RECORD_TEXT_BUF];
        // The child reports through its exit code: 2 if the record did not start, 3 if it did not
        // end with the expected notice, 0 if all went well. _exit keeps it from running the exit
        // handlers copied from the parent.
        if (!record_start_file(0, path.data(), static_cast<int>(path.size()), answer,
                               sizeof answer))
            _exit(2);
        std::string data = pattern(3 * RECORD_WRITE_AT);
        record_feed(0, data.data(), static_cast<int>(data.size()));
        // The record has ended by now, so this second feed must neither write nor add another
        // notice.
        record_feed(0, data.data(), static_cast<int>(data.size()));
        char text[RECORD_NOTICE_BUF];
        record_take_notices(text, sizeof text);
        std::string expect = "log of session 0 (" + path + ") stopped: File too large\n";
        _exit(!record_on[0] && expect == text ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    // The write that crosses the limit is cut short at it, so the file keeps exactly the first
    // 10000 bytes.
    EXPECT_EQ(st.st_size, 10000);
    // The file and directory are removed before the assertion below, which would leave the test
    // early if the child was killed.
    unlink(path.c_str());
    rmdir(tmpl);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RecordFeed, SlotsWithoutARecordAreLeftAlone)
{
    // -1, 10 and 1000 lie outside the table, while 0 and 9 are valid slots with no record. None of
    // them may leave bytes waiting. There is no fixture here, so this relies on earlier tests
    // having stopped their records.
    for (int slot : {-1, 0, 9, 10, 1000}) {
        record_feed(slot, "abc", 3);
        EXPECT_FALSE(record_pending()) << slot;
    }
}

} // namespace
