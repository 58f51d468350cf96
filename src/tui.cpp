// Nothing reaches the terminal but what this module draws while the screen is taken: the
// picker's state is drawn whole after every key, a search failure goes to the status
// line, and the terminal is given back before the pick or any message is written. It is
// given back on every way out, a signal that ends the process included: from the moment
// the screen is taken until it is given back, the bytes that leave the picker's modes
// and the terminal's settings from before stand ready for a signal handler.
#include "tui.h"

#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <langinfo.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <wchar.h>

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <term.h>

#include "output.h"

namespace {

constexpr int32_t kPickerLimit = 100;
// wget_wch fails at once, again and again, once the terminal has gone away.
constexpr int kMaxFailedReads = 100;

constexpr uint32_t kKeyEscape = 27;
constexpr uint32_t kKeyDelete = 127;
constexpr uint32_t kKeyEnter = 10;
constexpr uint32_t kKeyInterrupt = 3;
constexpr uint32_t kKeyCtrlR = 18;
constexpr uint32_t kKeyCtrlT = 20;

constexpr short kPairUnused = 1;
constexpr short kPairCommand = 2;
constexpr short kPairSelected = 3;

// The user's locale while the picker runs; the one before it afterwards.
class UserLocale {
public:
    UserLocale() {
        if (const char* current = setlocale(LC_ALL, nullptr)) saved_ = current;
        setlocale(LC_ALL, "");
    }
    ~UserLocale() { setlocale(LC_ALL, saved_.c_str()); }
    UserLocale(const UserLocale&) = delete;
    UserLocale& operator=(const UserLocale&) = delete;
    TextMode mode() const {
        const char* codeset = nl_langinfo(CODESET);
        return codeset && std::string_view(codeset) == "UTF-8" ? TextMode::kUtf8 : TextMode::kBytes;
    }

private:
    std::string saved_ = "C";
};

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

// Gives the terminal back on every way out of the picker.
class Terminal {
public:
    Terminal() = default;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal() { give_back(); }
    // False with `err` saying why when there is no terminal or no type to draw it with.
    bool take(std::string* err) {
        stream_ = fopen("/dev/tty", "r+");
        if (!stream_) {
            *err = std::string("Cannot open the terminal for the picker: /dev/tty: ") + strerror(errno);
            return false;
        }
        int fd = fileno(stream_);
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
        return true;
    }
    void give_back() {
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

private:
    // Signals left at their default action get the handler; one the process ignores (a
    // hang-up under nohup) stays ignored. curses catches SIGINT and SIGTERM itself, in a
    // handler that is not safe and ends with exit(1): this one replaces it.
    void catch_signals() {
        struct sigaction handler {};
        handler.sa_handler = give_back_on_signal;
        handler.sa_mask = ending_signals();
        for (size_t i = 0; i < std::size(kEndingSignals); i++) {
            if (before_[i].sa_handler == SIG_DFL) sigaction(kEndingSignals[i], &handler, nullptr);
        }
    }
    // Every signal gets back the action it had before curses started, which also takes
    // curses' own handlers away.
    void release_signals() {
        if (!actions_saved_) return;
        for (size_t i = 0; i < std::size(kEndingSignals); i++) sigaction(kEndingSignals[i], &before_[i], nullptr);
        actions_saved_ = false;
        signal_restore.fd = -1;
    }

    FILE* stream_ = nullptr;
    SCREEN* screen_ = nullptr;
    // The actions from before curses set its own.
    struct sigaction before_[std::size(kEndingSignals)] {};
    bool actions_saved_ = false;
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

// One character of a text as drawn: itself, or the marks of its bytes.
struct Glyph {
    std::wstring drawn;
    int cells = 0;
    bool character = false;  // drawn as itself, so a combining mark after it may join it
    size_t end = 0;          // the byte after it
};

// The glyphs of `text`, up to the first one that ends beyond `cells` (a row is cut there,
// however long the command).
std::vector<Glyph> glyphs_of(std::string_view text, TextMode mode, int cells = INT32_MAX) {
    std::vector<Glyph> glyphs;
    int64_t taken = 0;
    for (size_t at = 0; at < text.size() && taken <= cells;) {
        Glyph glyph;
        glyph.end = at + text_char_length(text, at, mode);
        int32_t code = text_code_point(text, at, mode);
        int width = -1;
        if (code >= 0x20 && code < 0x7f) {
            width = 1;
        } else if (code >= 0x80 && iswprint(static_cast<wint_t>(code))) {
            width = wcwidth(static_cast<wchar_t>(code));
        }
        if (width >= 0) {
            glyph.drawn = static_cast<wchar_t>(code);
            glyph.cells = width;
            glyph.character = true;
        } else {
            // The marks are ASCII, so each byte of them is one wide character.
            for (size_t k = at; k < glyph.end; k++) {
                std::string mark = output_byte_mark(static_cast<unsigned char>(text[k]));
                glyph.drawn.append(mark.begin(), mark.end());
            }
            glyph.cells = static_cast<int>(glyph.drawn.size());
        }
        taken += glyph.cells;
        glyphs.push_back(std::move(glyph));
        at = glyphs.back().end;
    }
    return glyphs;
}

// Glyphs [from, to) as far as they fit in `width` cells whole; returns the cells taken.
int append_glyphs(const std::vector<Glyph>& glyphs, size_t from, size_t to, int width, std::wstring* out) {
    int used = 0;
    bool after_character = false;
    for (size_t i = from; i < to && i < glyphs.size(); i++) {
        const Glyph& glyph = glyphs[i];
        int cells = glyph.cells;
        // A combining mark with no character of its own to join is drawn on a blank.
        bool on_blank = glyph.character && cells == 0 && !after_character;
        if (on_blank) cells = 1;
        if (used + cells > width) break;
        if (on_blank) *out += L' ';
        *out += glyph.drawn;
        used += cells;
        after_character = glyph.character;
    }
    return used;
}

int cells_of(const std::vector<Glyph>& glyphs, size_t from, size_t to) {
    std::wstring ignored;
    return append_glyphs(glyphs, from, to, INT32_MAX, &ignored);
}

void draw_entry(const Entry& entry, TextMode mode, int row, int cols, bool selected) {
    std::wstring duration = std::to_wstring(entry.duration) + L"ms";
    int duration_length = static_cast<int>(duration.size());
    // Leave one blank before the duration so the two never touch.
    std::wstring text = tui_visible_text(entry.command, cols - duration_length - 2, mode);
    attr_t colour = COLOR_PAIR(selected ? kPairSelected : kPairCommand);
    attron(colour);
    if (selected) mvhline(row, 0, ' ', cols);
    mvaddwstr(row, 0, text.c_str());
    attroff(colour);
    if (cols - duration_length - 1 >= 0) mvaddwstr(row, cols - duration_length - 1, duration.c_str());
}

// The query on the last row after "> ", scrolled so that the cursor stays on the screen,
// with the last column left for the cursor; returns the cursor's column.
int draw_query(const PickerState& state, int row, int cols) {
    std::vector<Glyph> glyphs = glyphs_of(state.query, state.mode);
    size_t cursor = 0;
    while (cursor < glyphs.size() && glyphs[cursor].end <= state.cursor) cursor++;
    int room = cols - 3 > 0 ? cols - 3 : 0;
    int64_t before_cursor = 0;
    for (size_t i = 0; i < cursor; i++) before_cursor += glyphs[i].cells;
    // Scrolled off, a character takes its combining marks along.
    size_t first = 0;
    while (first < cursor && (before_cursor > room || (first > 0 && glyphs[first].cells == 0))) {
        before_cursor -= glyphs[first].cells;
        first++;
    }
    std::wstring line = L"> ";
    append_glyphs(glyphs, first, glyphs.size(), room, &line);
    mvaddwstr(row, 0, line.c_str());
    return 2 + cells_of(glyphs, first, cursor);
}

// The line above the query when no search failed: "scope: host  42 matches", with
// "one per command" when the rows are.
void draw(PickerState* state, const std::string& status) {
    wclear(stdscr);
    int rows = getmaxy(stdscr);
    int cols = getmaxx(stdscr);
    int cursor_column = draw_query(*state, rows - 1, cols);
    int visible = rows - 2;
    picker_fit(state, visible);
    int count = static_cast<int>(state->rows.size());
    if (!state->error.empty()) {
        if (rows >= 2) mvaddwstr(rows - 2, 0, tui_visible_text(state->error, cols - 1, state->mode).c_str());
    } else {
        if (rows >= 2) mvaddwstr(rows - 2, 0, tui_visible_text(status, cols - 1, state->mode).c_str());
        if (count == 0) mvaddstr(0, 0, "No results.");
    }
    for (int i = state->top; i < count && i - state->top < visible; i++) {
        draw_entry(state->rows[i], state->mode, i - state->top, cols, i == state->selection);
    }
    move(rows - 1, cursor_column < cols ? cursor_column : cols - 1);
    wrefresh(stdscr);
}

}  // namespace

std::wstring tui_visible_text(std::string_view text, int width, TextMode mode) {
    std::wstring shown;
    std::vector<Glyph> glyphs = glyphs_of(text, mode, width);
    append_glyphs(glyphs, 0, glyphs.size(), width, &shown);
    return shown;
}

std::optional<PickerInput> tui_key(int status, uint32_t key, TextMode mode) {
    if (status == KEY_CODE_YES) {
        switch (key) {
        case KEY_UP: return PickerInput{PickerKey::kUp, {}};
        case KEY_DOWN: return PickerInput{PickerKey::kDown, {}};
        case KEY_LEFT: return PickerInput{PickerKey::kLeft, {}};
        case KEY_RIGHT: return PickerInput{PickerKey::kRight, {}};
        case KEY_HOME: return PickerInput{PickerKey::kHome, {}};
        case KEY_END: return PickerInput{PickerKey::kEnd, {}};
        case KEY_BACKSPACE: return PickerInput{PickerKey::kBackspace, {}};
        default: return std::nullopt;
        }
    }
    if (status != OK) return std::nullopt;
    if (key == kKeyEscape || key == kKeyInterrupt) return PickerInput{PickerKey::kLeave, {}};
    if (key == kKeyDelete) return PickerInput{PickerKey::kBackspace, {}};
    if (key == kKeyEnter) return PickerInput{PickerKey::kEnter, {}};
    if (key == kKeyCtrlR) return PickerInput{PickerKey::kCycleScope, {}};
    if (key == kKeyCtrlT) return PickerInput{PickerKey::kToggleUnique, {}};
    bool printable = mode == TextMode::kUtf8 ? key >= 0x20 && iswprint(static_cast<wint_t>(key))
                                             : key < 0x80 && isprint(static_cast<int>(key));
    if (!printable) return std::nullopt;
    std::string text = text_from_code_point(key);
    if (text.empty()) return std::nullopt;
    return PickerInput{PickerKey::kInsert, std::move(text)};
}

std::vector<std::string> tui_terminal_types(const char* term) {
    std::vector<std::string> types;
    if (term && *term) types.emplace_back(term);
    for (const char* fallback : {"xterm-256color", "vt100"}) {
        if (types.empty() || types.front() != fallback) types.emplace_back(fallback);
    }
    return types;
}

PickerEnd tui_start(const Store& store, const SearchRequest& request, std::string* err) {
    UserLocale locale;
    Terminal terminal;
    if (!terminal.take(err)) return PickerEnd::kNoTerminal;
    // raw rather than cbreak: Ctrl+C then arrives as a key and the picker leaves cleanly,
    // where the terminal's interrupt would kill the process with a failure status.
    raw();
    noecho();
    keypad(stdscr, TRUE);
    for (const auto& more : kMoreKeys) {
        if (key_defined(more.sequence) == 0) define_key(more.sequence, more.key);
    }
    curs_set(1);
    start_color();
    init_pair(kPairUnused, COLOR_CYAN, COLOR_BLACK);
    init_pair(kPairCommand, COLOR_GREEN, COLOR_BLACK);
    init_pair(kPairSelected, COLOR_BLACK, COLOR_WHITE);

    SearchRequest working = request;
    // One row more than is shown tells whether there are more matches than rows.
    working.limit = kPickerLimit + 1;
    bool more = false;
    PickerSearch search = [&](const std::string& query, std::vector<Entry>* rows, std::string* search_err) {
        working.query = query;
        if (!search_run(store, working, rows, search_err)) return false;
        more = rows->size() > static_cast<size_t>(kPickerLimit);
        if (more) rows->resize(kPickerLimit);
        return true;
    };
    auto status = [&](const PickerState& shown) {
        std::string line = std::string("scope: ") + search_scope_name(working.scope) + "  " +
                           std::to_string(shown.rows.size()) + (more ? "+" : "") +
                           (shown.rows.size() == 1 && !more ? " match" : " matches");
        return working.unique ? line + "  one per command" : line;
    };
    PickerState state = picker_open(request.query, locale.mode());
    picker_search(&state, search);
    // The last failure is reported even when a later search worked: the screen has gone.
    std::string failure = state.error;
    int failed_reads = 0;
    for (;;) {
        draw(&state, status(state));
        wint_t key = 0;
        int status = wget_wch(stdscr, &key);
        if (status == ERR) {
            if (++failed_reads >= kMaxFailedReads) break;
            continue;
        }
        failed_reads = 0;
        std::optional<PickerInput> input = tui_key(status, static_cast<uint32_t>(key), state.mode);
        if (!input) continue;
        // The scope and one row per command are the request's, which this loop holds.
        if (input->key == PickerKey::kCycleScope || input->key == PickerKey::kToggleUnique) {
            if (input->key == PickerKey::kCycleScope) working.scope = search_scope_next(working.scope);
            if (input->key == PickerKey::kToggleUnique) working.unique = !working.unique;
            state.selection = 0;
            state.top = 0;
            picker_search(&state, search);
            if (!state.error.empty()) failure = state.error;
            continue;
        }
        PickerEffect effect = picker_step(&state, *input, search);
        if (!state.error.empty()) failure = state.error;
        if (effect == PickerEffect::kLeave) break;
        if (effect == PickerEffect::kPick) {
            std::string picked = std::move(state.rows[state.selection].command);
            terminal.give_back();
            // The hook reads the pick through a pipe, as stored; a terminal sees it marked.
            std::string shown = StdoutText()(picked);
            fwrite(shown.data(), 1, shown.size(), stdout);
            *err = failure;
            return PickerEnd::kPicked;
        }
    }
    terminal.give_back();
    *err = failure;
    return PickerEnd::kLeft;
}
