// The launcher up to the fork: the start line's word and label, the entry the
// word selects and the slot the session would take, on a varied command table.
//  - The word is the line's first word, the label its second, cut to 127
//    characters; a line without words starts nothing.
//  - The entry is the first, in table order (cmd_p entries at most), whose type
//    is 1 and whose key agrees with the word over the shorter of the two.
//  - The slot is the first whose fd is -1 and pid is 0.
// The line and every table stay as they were.
//
// The command line never holds a tab (the key is swallowed in command mode), so
// lines with tabs are only checked for staying in bounds.
//
// Input: cmd_p (mod 13), one byte per entry (bits 0-1 type: 1, 1, 0, 2; bit 2
// key from a field, else the default "rN"), one byte per slot (bit 0 fd set,
// bit 1 pid set), then zero-separated fields: the line (cut to 1023 characters),
// then the keys in entry order. A key field of 32 bytes or more fills the key
// without a terminator.
#include "fuzz_check.h"
#include "tty/pump.h"
#include "tty/session.h"
#include "tty/state.h"
#include "tty/view.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace
{

int reference_entry(const std::string &word)
{
    for (int i = 0; i < cmd_p && i < CMD_CAPACITY; i++) {
        std::string key(cmd[i].key, strnlen(cmd[i].key, KEY_FIELD));
        size_t n = std::min(word.size(), key.size());
        if (cmd[i].type == 1 && word.compare(0, n, key, 0, n) == 0)
            return i;
    }
    return -1;
}

int reference_free_slot()
{
    for (int j = 0; j < SLOT_COUNT; j++) {
        if (fd[j] == -1 && pid[j] == 0)
            return j;
    }
    return -1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    constexpr size_t HEADER = 1 + CMD_CAPACITY + SLOT_COUNT;
    uint8_t head[HEADER] = {};
    memcpy(head, data, size < HEADER ? size : HEADER);
    Fields fields(reinterpret_cast<const char *>(data) + (size < HEADER ? size : HEADER),
                  size < HEADER ? 0 : size - HEADER);

    reset_state();
    cmd_p = head[0] % 13;
    std::string line = fields.next();
    if (line.size() >= TEXT_BUF)
        line.resize(TEXT_BUF - 1);
    for (int i = 0; i < CMD_CAPACITY; i++) {
        uint8_t b = head[1 + i];
        const int types[] = {1, 1, 0, 2};
        cmd[i].type = types[b & 3];
        if ((b & 4) != 0) {
            std::string key = fields.next();
            memset(cmd[i].key, 0, sizeof cmd[i].key);
            memcpy(cmd[i].key, key.data(), std::min(key.size(), sizeof cmd[i].key));
        }
    }
    for (int j = 0; j < SLOT_COUNT; j++) {
        uint8_t b = head[1 + CMD_CAPACITY + j];
        fd[j] = (b & 1) != 0 ? 7 : -1;
        pid[j] = (b & 2) != 0 ? 4242 : 0;
    }

    // Exactly the line's bytes on the heap, and exactly a label's room.
    std::unique_ptr<char[]> text(new char[line.size() + 1]);
    memcpy(text.get(), line.c_str(), line.size() + 1);
    std::unique_ptr<char[]> name(new char[LABEL_BUF]);
    memset(name.get(), 0x55, LABEL_BUF);
    SCMD cmd_before[CMD_CAPACITY];
    memcpy(cmd_before, cmd, sizeof cmd);
    int fd_before[SLOT_COUNT];
    memcpy(fd_before, fd, sizeof fd);
    pid_t pid_before[SLOT_COUNT];
    memcpy(pid_before, pid, sizeof pid);
    int cmd_p_before = cmd_p;

    const char *word = nullptr;
    bool ok = parse_start_line(text.get(), &word, name.get());

    FUZZ_CHECK(memchr(name.get(), 0, LABEL_BUF) != nullptr);
    std::string label(name.get());
    if (line.find('\t') == std::string::npos) {
        std::vector<std::string> words = reference_words(line);
        FUZZ_CHECK(ok == !words.empty());
        if (ok) {
            FUZZ_CHECK(std::string(word) == words[0]);
            FUZZ_CHECK(label == (words.size() > 1 ? words[1].substr(0, LABEL_BUF - 1) : ""));
        }
    }
    if (ok) {
        std::string w(word);
        FUZZ_CHECK(!w.empty());
        FUZZ_CHECK(match_entry(word) == reference_entry(w));
    }
    FUZZ_CHECK(first_free_slot() == reference_free_slot());

    FUZZ_CHECK(memcmp(text.get(), line.c_str(), line.size() + 1) == 0);
    FUZZ_CHECK(memcmp(cmd_before, cmd, sizeof cmd) == 0);
    FUZZ_CHECK(memcmp(fd_before, fd, sizeof fd) == 0);
    FUZZ_CHECK(memcmp(pid_before, pid, sizeof pid) == 0);
    FUZZ_CHECK(cmd_p == cmd_p_before);
    return 0;
}
