// The terminal is given back on every way out, a signal that ends the process included:
// from the moment the screen is taken until it is given back, the bytes that leave the
// picker's modes and the terminal's settings from before stand ready for a signal handler.
#include "ui/terminal.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <langinfo.h>
#include <string_view>
#include <termios.h>
#include <unistd.h>
#include <vector>
#include <wchar.h>

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <term.h>

#include "ui/tui.h"

namespace {

// How long an Escape waits for the rest of a key's sequence: short enough to feel at once,
// long enough for a sequence that a slow link splits.
constexpr int kEscapeDelayMs = 25;

// What a signal handler needs to give the terminal back, set before the handlers are
// installed and left alone while they are: the terminal, its settings from before the
// picker, and the bytes that end the picker's modes (attributes, cursor, keypad, the
// alternate screen), padding already expanded. A signal handler can reach no object.
struct SignalRestore {
    int fd = -1;
    bool has_settings = false;
    struct termios settings {};
    char reset[512] = {};
    size_t reset_length = 0;
};
SignalRestore signal_restore;

// The signals whose default action ends the process and that come from outside it (a
// hang-up, kill, a time limit). Faults are left to their own handlers (the sanitizers').
constexpr int kEndingSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGALRM,   SIGUSR1,
                                  SIGUSR2, SIGPIPE, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF};
static_assert(std::size(kEndingSignals) == kEndingSignalCount);

// Only what is safe in a handler: write(2), tcsetattr (at once: waiting for the output to
// drain could wait for ever on a terminal that reads no more) and sigaction; then the
// signal again with its default action, which ends the process once the handler returns.
void give_back_on_signal(int signal) {
    const SignalRestore& restore = signal_restore;
    if (restore.fd >= 0) {
        for (size_t written = 0; written < restore.reset_length;) {
            ssize_t n = write(restore.fd, restore.reset + written, restore.reset_length - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            written += static_cast<size_t>(n);
        }
        if (restore.has_settings) tcsetattr(restore.fd, TCSANOW, &restore.settings);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

int append_reset_byte(int byte) {
    SignalRestore& restore = signal_restore;
    if (restore.reset_length < sizeof restore.reset) restore.reset[restore.reset_length++] = static_cast<char>(byte);
    return byte;
}

void append_capability(const char* name) {
    char* value = tigetstr(name);
    // (char*)-1: no string capability of that name; null: the terminal has none.
    if (value && value != reinterpret_cast<char*>(-1)) tputs(value, 1, append_reset_byte);
}

bool has_capability(const char* name) {
    char* value = tigetstr(name);
    return value && value != reinterpret_cast<char*>(-1);
}

// `text` for a message: printable ASCII as it is, any other byte as \xNN, at most 64 bytes.
std::string quoted_for_message(std::string_view text) {
    constexpr size_t kMost = 64;
    std::string out = "'";
    for (size_t i = 0; i < text.size() && i < kMost; i++) {
        unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            out += static_cast<char>(byte);
        } else {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            out += escaped;
        }
    }
    if (text.size() > kMost) out += "...";
    return out + "'";
}

sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kEndingSignals) sigaddset(&set, signal);
    return set;
}

// Holds the ending signals back for its lifetime; one that came meanwhile is delivered at
// its end.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t set = ending_signals();
        sigprocmask(SIG_BLOCK, &set, &before_);
    }
    ~SignalsHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t before_;
};

// Home and End as terminals send them whatever their description says (tmux sends the
// first pair under any TERM); unknown, their escape would end the picker.
constexpr struct {
    const char* sequence;
    int key;
} kMoreKeys[] = {
    {"\033[1~", KEY_HOME}, {"\033[4~", KEY_END}, {"\033[H", KEY_HOME}, {"\033[F", KEY_END},
    {"\033OH", KEY_HOME},  {"\033OF", KEY_END},  {"\033[7~", KEY_HOME}, {"\033[8~", KEY_END},
};

// One key from curses' reader; none when it failed or, with `wait` false, none was waiting.
std::optional<CursesKey> read_one(bool wait) {
    wint_t key = 0;
    if (!wait) wtimeout(stdscr, 0);
    int status = wget_wch(stdscr, &key);
    if (!wait) wtimeout(stdscr, -1);
    if (status == ERR) return std::nullopt;
    return CursesKey{status, static_cast<uint32_t>(key)};
}

}  // namespace

UserLocale::UserLocale() {
    if (const char* current = setlocale(LC_ALL, nullptr)) saved_ = current;
    setlocale(LC_ALL, "");
}

UserLocale::~UserLocale() { setlocale(LC_ALL, saved_.c_str()); }

TextMode UserLocale::mode() const {
    const char* codeset = nl_langinfo(CODESET);
    return codeset && std::string_view(codeset) == "UTF-8" ? TextMode::kUtf8 : TextMode::kBytes;
}

bool Terminal::take(std::string* err) {
    stream_ = fopen("/dev/tty", "r+");
    if (!stream_) {
        *err = std::string("Cannot open the terminal for the picker: /dev/tty: ") + strerror(errno);
        return false;
    }
    int fd = fileno(stream_);
    {
        // From curses' first byte until the handlers are in place, a signal waits.
        SignalsHeld held;
        for (size_t i = 0; i < std::size(kEndingSignals); i++) sigaction(kEndingSignals[i], nullptr, &before_[i]);
        actions_saved_ = true;
        SignalRestore& restore = signal_restore;
        restore = SignalRestore{};
        restore.has_settings = tcgetattr(fd, &restore.settings) == 0;
        const char* term = getenv("TERM");
        std::string type;
        for (const std::string& candidate : tui_terminal_types(term)) {
            screen_ = newterm(candidate.c_str(), stream_, stream_);
            if (screen_) {
                type = candidate;
                break;
            }
        }
        if (!screen_) {
            *err = term && *term ? "Cannot draw the picker: the terminal type " + quoted_for_message(term) +
                                       " is not known, nor are xterm-256color and vt100"
                                 : "Cannot draw the picker: TERM is not set, and neither xterm-256color nor vt100 "
                                   "is known";
            return false;
        }
        set_term(screen_);
        // A known type that cannot place the cursor ("dumb", an editor's shell buffer) is
        // no terminal to draw on, and another type would fill it with escapes.
        if (!has_capability("cup")) {
            give_back();
            *err = "Cannot draw the picker: the terminal type " + quoted_for_message(type) + " cannot move the cursor";
            return false;
        }
        for (const char* name : {"sgr0", "op", "cnorm", "rmkx", "rmcup"}) append_capability(name);
        restore.fd = fd;
        catch_signals();
    }
    // raw rather than cbreak: Ctrl+C then arrives as a key and the picker leaves cleanly,
    // where the terminal's interrupt would kill the process with a failure status.
    raw();
    noecho();
    keypad(stdscr, TRUE);
    for (const auto& more : kMoreKeys) {
        if (key_defined(more.sequence) == 0) define_key(more.sequence, more.key);
    }
    curs_set(1);
    // Escape on its own leaves at once; the user's ESCDELAY, where set, is kept.
    if (!getenv("ESCDELAY")) set_escdelay(kEscapeDelayMs);
    return true;
}

void Terminal::give_back() {
    if (screen_) {
        endwin();
        delscreen(screen_);
        screen_ = nullptr;
    }
    // Once the screen is given back; before the terminal is closed, whose descriptor a
    // handler would otherwise write to.
    release_signals();
    if (stream_) {
        fclose(stream_);
        stream_ = nullptr;
    }
}

KeyRead Terminal::read_key(bool wait) {
    KeyRead read;
    read.key = read_one(wait);
    if (read.key && read.key->status == OK && read.key->code == kKeyEscape) {
        // Alt+key arrives as Escape with the key right behind it, in the same write; an
        // Escape with nothing behind it is the Escape key.
        read.behind = read_one(false);
    }
    return read;
}

// Signals left at their default action get the handler; one the process ignores (a
// hang-up under nohup) stays ignored. curses catches SIGINT and SIGTERM itself, in a
// handler that is not safe and ends with exit(1): this one replaces it.
void Terminal::catch_signals() {
    struct sigaction handler {};
    handler.sa_handler = give_back_on_signal;
    handler.sa_mask = ending_signals();
    for (size_t i = 0; i < std::size(kEndingSignals); i++) {
        if (before_[i].sa_handler == SIG_DFL) sigaction(kEndingSignals[i], &handler, nullptr);
    }
}

// Every signal gets back the action it had before curses started, which also takes
// curses' own handlers away.
void Terminal::release_signals() {
    if (!actions_saved_) return;
    for (size_t i = 0; i < std::size(kEndingSignals); i++) sigaction(kEndingSignals[i], &before_[i], nullptr);
    actions_saved_ = false;
    signal_restore.fd = -1;
}

std::vector<std::string> tui_terminal_types(const char* term) {
    std::vector<std::string> types;
    if (term && *term) types.emplace_back(term);
    for (const char* fallback : {"xterm-256color", "vt100"}) {
        if (types.empty() || types.front() != fallback) types.emplace_back(fallback);
    }
    return types;
}
