// What each key does is the controller's (picker_controller.h): this module draws its
// state, reads a key and applies the effects it returns, every search in run_search and
// every erase in erase_rows. Nothing reaches the terminal but what this module draws while
// the screen is taken: the picker's state is drawn whole after every key, a search failure
// goes to the status line, and the terminal is given back before the pick or any message
// is written. It is given back on every way out, a signal that ends the process included:
// from the moment the screen is taken until it is given back, the bytes that leave the
// picker's modes and the terminal's settings from before stand ready for a signal handler.
#include "ui/tui.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <optional>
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

#include "ui/output.h"
#include "ui/picker_controller.h"
#include "search/rank.h"
#include "utils.h"

namespace {

// wget_wch fails at once, again and again, once the terminal has gone away.
constexpr int kMaxFailedReads = 100;
// How long an Escape waits for the rest of a key's sequence: short enough to feel at once,
// long enough for a sequence that a slow link splits.
constexpr int kEscapeDelayMs = 25;

constexpr uint32_t kKeyEscape = 27;
constexpr uint32_t kKeyDelete = 127;
constexpr uint32_t kKeyEnter = 10;
constexpr uint32_t kKeyReturn = 13;

constexpr uint32_t ctrl(char letter) { return static_cast<uint32_t>(letter - 'A' + 1); }

// The keys typed with Ctrl, as the terminal sends them in raw mode.
constexpr struct {
    uint32_t code;
    PickerKey key;
} kControlKeys[] = {
    {ctrl('C'), PickerKey::kLeave},       {ctrl('G'), PickerKey::kLeave},      {ctrl('P'), PickerKey::kUp},
    {ctrl('N'), PickerKey::kDown},        {ctrl('A'), PickerKey::kHome},       {ctrl('E'), PickerKey::kEnd},
    {ctrl('U'), PickerKey::kClearQuery},  {ctrl('W'), PickerKey::kDeleteWord}, {ctrl('R'), PickerKey::kCycleScope},
    {ctrl('T'), PickerKey::kToggleUnique}, {ctrl('O'), PickerKey::kToggleOrder}, {ctrl('F'), PickerKey::kToggleMatch},
    {ctrl('D'), PickerKey::kDelete},
};

constexpr short kPairCommand = 1;
constexpr short kPairSelected = 2;
constexpr short kPairMatch = 3;
constexpr short kPairSelectedMatch = 4;
constexpr short kPairError = 5;
constexpr short kPairSelectedError = 6;

// The environment variable through which a shell's hook hands over its edit line: unlike
// an argument, no other user can read it.
constexpr const char* kQueryVariable = "TARVIK_QUERY";

// The keys that change the search first, then the rest as far as the row has room.
constexpr const char* kHelp =
    "^R scope  ^T one per command  ^O order  ^F fuzzy  words match in order  ^U clear  ^W word  "
    "^D delete  PgUp/PgDn  Enter pick  Esc leave";
constexpr const char* kEmptyHistory = "No history yet. Import your shell's with: tarvik import auto";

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
                std::string mark = text_byte_mark(static_cast<unsigned char>(text[k]));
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
// `after_character`: a character was drawn just before glyph `from`.
int append_glyphs(const std::vector<Glyph>& glyphs, size_t from, size_t to, int width, std::wstring* out,
                  bool after_character = false) {
    int used = 0;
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

// One run of a row drawn in one colour.
struct Segment {
    std::wstring text;
    attr_t attributes = A_NORMAL;
};

// The screen's attributes for the parts of a row; chosen once the colours are known.
struct Look {
    bool colours = false;
    attr_t text(bool selected) const {
        if (!colours) return selected ? A_REVERSE : A_NORMAL;
        return COLOR_PAIR(selected ? kPairSelected : kPairCommand);
    }
    attr_t plain(bool selected) const {
        if (!colours) return selected ? A_REVERSE : A_NORMAL;
        return selected ? COLOR_PAIR(kPairSelected) : A_NORMAL;
    }
    attr_t match(bool selected) const {
        attr_t base = colours ? COLOR_PAIR(selected ? kPairSelectedMatch : kPairMatch) : A_UNDERLINE;
        return base | A_BOLD | (!colours && selected ? A_REVERSE : A_NORMAL);
    }
    attr_t error(bool selected) const {
        if (!colours) return A_BOLD | (selected ? A_REVERSE : A_NORMAL);
        return COLOR_PAIR(selected ? kPairSelectedError : kPairError);
    }
};

std::wstring ellipsis(TextMode mode) { return mode == TextMode::kUtf8 ? L"\u2026" : L"..."; }
std::wstring unknown(TextMode mode) { return mode == TextMode::kUtf8 ? L"\u2013" : L"-"; }

int width_of(const std::wstring& text) {
    int cells = wcswidth(text.c_str(), text.size());
    return cells < 0 ? static_cast<int>(text.size()) : cells;
}

// `text` in at most `width` cells, ending in an ellipsis where it had to be cut.
std::wstring cut(std::string_view text, int width, TextMode mode) {
    if (width <= 0) return {};
    std::vector<Glyph> glyphs = glyphs_of(text, mode, width + 1);
    if (cells_of(glyphs, 0, glyphs.size()) <= width && glyphs.size() == glyphs_of(text, mode).size()) {
        std::wstring all;
        append_glyphs(glyphs, 0, glyphs.size(), width, &all);
        return all;
    }
    std::wstring mark = ellipsis(mode);
    std::wstring shown;
    append_glyphs(glyphs, 0, glyphs.size(), width - width_of(mark), &shown);
    return shown + mark;
}

// The command of a row in `width` cells, its matched characters marked. A command longer
// than the row is cut with an ellipsis; one whose first match lies beyond the row starts
// with one too, scrolled so that the match shows with a little of what precedes it.
std::vector<Segment> command_segments(const Entry& entry, const std::string& query, TextMode mode, int width,
                                      const Look& look, bool selected, bool fuzzy) {
    std::vector<Segment> segments;
    if (width <= 0) return segments;
    std::vector<Glyph> glyphs = glyphs_of(entry.command, mode);
    std::vector<std::pair<size_t, size_t>> matches;
    if (!fuzzy) {
        matches = picker_matches(entry.command, query);
    } else if (std::optional<FuzzyMatch> found = fuzzy_match(query, entry.command)) {
        // Each matched character on its own.
        for (size_t at : found->positions) {
            matches.emplace_back(at, at + std::max<size_t>(utf8_step(entry.command, at), 1));
        }
    }
    const std::wstring mark = ellipsis(mode);
    const int mark_cells = width_of(mark);
    // Glyph i covers the bytes [start(i), glyphs[i].end).
    auto start_of = [&](size_t i) { return i == 0 ? size_t{0} : glyphs[i - 1].end; };
    size_t first = 0;
    if (!matches.empty()) {
        size_t match_first = 0, match_last = 0;
        while (match_first < glyphs.size() && glyphs[match_first].end <= matches[0].first) match_first++;
        match_last = match_first;
        while (match_last < glyphs.size() && glyphs[match_last].end < matches[0].second) match_last++;
        if (cells_of(glyphs, 0, match_last + 1) > width - mark_cells) {
            constexpr int kContext = 8;
            first = match_first;
            int room = width - 2 * mark_cells - cells_of(glyphs, match_first, match_last + 1);
            int context = room < kContext ? room : kContext;
            while (first > 0 && glyphs[first - 1].cells <= context) {
                context -= glyphs[first - 1].cells;
                first--;
            }
            // Near the end of the command, the row is filled from the end instead.
            while (first > 0 && mark_cells + cells_of(glyphs, first - 1, glyphs.size()) <= width) first--;
            // A character takes its combining marks along.
            while (first < match_first && glyphs[first].cells == 0) first++;
        }
    }
    int room = width - (first > 0 ? mark_cells : 0);
    bool cut_at_end = cells_of(glyphs, first, glyphs.size()) > room;
    if (cut_at_end) room -= mark_cells;
    if (first > 0) segments.push_back({mark, look.text(selected)});
    size_t span = 0;
    for (size_t i = first; i < glyphs.size() && room > 0; i++) {
        std::wstring drawn;
        int cells = append_glyphs(glyphs, i, i + 1, room, &drawn, i > first && glyphs[i - 1].character);
        if (drawn.empty()) break;
        room -= cells;
        size_t begin = start_of(i);
        while (span < matches.size() && matches[span].second <= begin) span++;
        bool matched = span < matches.size() && matches[span].first < glyphs[i].end;
        attr_t attributes = matched ? look.match(selected) : look.text(selected);
        if (segments.empty() || segments.back().attributes != attributes) segments.push_back({L"", attributes});
        segments.back().text += drawn;
    }
    if (cut_at_end) segments.push_back({mark, look.text(selected)});
    return segments;
}

void draw_segments(int row, int column, const std::vector<Segment>& segments) {
    move(row, column);
    for (const Segment& segment : segments) {
        attrset(segment.attributes);
        addwstr(segment.text.c_str());
    }
    attrset(A_NORMAL);
}

std::wstring widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// A row: the command, then, ending in the last column but one, a failed command's exit
// status in the error colour and the duration. The selected row is highlighted whole.
void draw_entry(const Entry& entry, const PickerState& state, int row, int cols, bool selected, const Look& look) {
    std::wstring duration = picker_duration_known(entry) ? widen(picker_duration(entry.duration)) : unknown(state.mode);
    std::wstring status = entry.exit_code != 0 ? widen(std::to_string(entry.exit_code)) + L" " : L"";
    // With one row per command, how often it ran.
    std::wstring runs = entry.runs > 0 ? widen(std::to_string(entry.runs)) + L"x " : L"";
    int right = width_of(runs) + width_of(status) + width_of(duration);
    if (selected) {
        attrset(look.plain(true));
        mvhline(row, 0, ' ', cols);
    }
    // Leave one blank before the right cell so the two never touch.
    draw_segments(row, 0, command_segments(entry, state.query, state.mode, cols - right - 2, look, selected, state.fuzzy));
    if (cols - right - 1 >= 0) {
        draw_segments(row, cols - right - 1,
                      {{runs, look.plain(selected)}, {status, look.error(selected)}, {duration, look.plain(selected)}});
    }
}

// The directory with the home directory as "~".
std::string shown_directory(const std::string& cwd) {
    const char* home = getenv("HOME");
    if (home && *home && std::string_view(home) != "/") {
        std::string_view base(home);
        if (cwd == base) return "~";
        if (cwd.size() > base.size() && cwd.compare(0, base.size(), base) == 0 && cwd[base.size()] == '/') {
            return "~" + cwd.substr(base.size());
        }
    }
    return cwd;
}

// The selected row's details (directory, exit status, duration, how long ago, host), or
// the failed search's message, on the left; the count on the right.
void draw_status(const PickerState& state, int row, int cols, const Look& look, const std::string& settings) {
    // A failed search has no count to show, only its message.
    // Nor a question or a notice: they take the whole line.
    std::wstring count = state.error.empty() && state.question.empty() && state.notice.empty()
                             ? widen(settings + "  " + picker_count_line(state))
                             : L"";
    int count_cells = width_of(count);
    int room = cols - 1 - count_cells - 2;
    if (room < 0) {
        count.clear();
        room = cols - 1;
    }
    if (!state.question.empty() || !state.notice.empty()) {
        // A question waits for its answer, in the colour of a failure.
        const std::string& text = state.question.empty() ? state.notice : state.question;
        draw_segments(row, 0, {{cut(text, room, state.mode), state.question.empty() ? A_NORMAL : look.error(false)}});
    } else if (!state.error.empty()) {
        draw_segments(row, 0, {{cut(state.error, room, state.mode), A_NORMAL}});
    } else if (state.selection >= 0 && state.selection < static_cast<int32_t>(state.rows.size())) {
        const Entry& entry = state.rows[state.selection];
        const std::wstring none = unknown(state.mode);
        std::vector<Segment> parts;
        int used = 0;
        // Each part in as much room as is left, the directory first: it is the longest.
        auto add = [&](std::wstring text, attr_t attributes) {
            if (used >= room) return;
            if (!parts.empty()) {
                parts.push_back({L"  ", A_NORMAL});
                used += 2;
            }
            parts.push_back({std::move(text), attributes});
            used += width_of(parts.back().text);
        };
        int directory_room = room - 40 > 12 ? room - 40 : (room < 12 ? room : 12);
        add(picker_cwd_known(entry) ? cut(shown_directory(entry.cwd), directory_room, state.mode) : none, A_NORMAL);
        add(L"exit " + widen(std::to_string(entry.exit_code)), entry.exit_code != 0 ? look.error(false) : A_NORMAL);
        add(picker_duration_known(entry) ? widen(picker_duration(entry.duration)) : none, A_NORMAL);
        add(picker_time_known(entry) ? widen(picker_ago(entry.timestamp, static_cast<int64_t>(time(nullptr))))
                                     : none,
            A_NORMAL);
        add(entry.hostname.empty() ? none : tui_visible_text(entry.hostname, room, state.mode), A_NORMAL);
        // What does not fit is cut at the edge.
        std::vector<Segment> fitted;
        int left = room;
        for (Segment& part : parts) {
            if (left <= 0) break;
            int cells = width_of(part.text);
            if (cells > left) {
                std::wstring shortened;
                for (wchar_t c : part.text) {
                    int w = wcwidth(c);
                    if (w < 0) w = 1;
                    if (width_of(shortened) + w > left) break;
                    shortened += c;
                }
                part.text = shortened;
                cells = width_of(shortened);
            }
            left -= cells;
            fitted.push_back(std::move(part));
        }
        draw_segments(row, 0, fitted);
    }
    if (!count.empty()) draw_segments(row, cols - 1 - count_cells, {{count, A_NORMAL}});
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

// From the top: the rows, the help line, the status line, the query. A short window gives
// up the help line first, then the status line. `settings` names the scope and the ways
// that are not the defaults, before the count.
void draw(PickerState* state, bool history_empty, const Look& look, const std::string& settings,
          const std::string& help_text) {
    wclear(stdscr);
    int rows = getmaxy(stdscr);
    int cols = getmaxx(stdscr);
    int cursor_column = draw_query(*state, rows - 1, cols);
    bool status = rows >= 4;
    bool help = rows >= 6;
    int visible = rows - 1 - (status ? 1 : 0) - (help ? 1 : 0);
    picker_fit(state, visible);
    int count = static_cast<int>(state->rows.size());
    if (state->error.empty() && count == 0) {
        mvaddwstr(0, 0, cut(history_empty ? kEmptyHistory : "No results.", cols - 1,
                            state->mode)
                            .c_str());
    }
    for (int i = state->top; i < count && i - state->top < visible; i++) {
        draw_entry(state->rows[i], *state, i - state->top, cols, i == state->selection, look);
    }
    if (help) draw_segments(rows - 3, 0, {{cut(help_text, cols - 1, state->mode), A_DIM}});
    if (status) {
        draw_status(*state, rows - 2, cols, look, settings);
    } else if ((!state->error.empty() || !state->question.empty()) && rows >= 2) {
        const std::string& line = state->question.empty() ? state->error : state->question;
        mvaddwstr(rows - 2, 0, cut(line, cols - 1, state->mode).c_str());
    }
    move(rows - 1, cursor_column < cols ? cursor_column : cols - 1);
    wrefresh(stdscr);
}

// A delete in the picker waits this long for another process's write lock (a record
// holds it for milliseconds, an import for long): then it says so and deletes nothing.
constexpr int kPickerLockWaitMs = 1000;

// Every search the picker makes runs here: its own on the connection that keeps what each
// search read for the next (`kept`), the others (whether any row exists, the runs a delete
// takes) on their own.
PickerFound run_search(const Store& store, const PickerEffect& effect, SearchKept* kept) {
    PickerFound found;
    found.ok = effect.kept ? search_run_kept(store, effect.request, kept, &found.rows, &found.err)
                           : search_run(store, effect.request, &found.rows, &found.err);
    // found.note: what the status line should say of how the rows were read.
    return found;
}

// Every erase the picker makes runs here.
PickerErased erase_rows(Store& store, const std::vector<int64_t>& ids, const std::vector<ErasePurge>& purges) {
    EraseReport report;
    PickerErased erased;
    erased.ok = store.erase(ids, kPickerLockWaitMs, purges, &report, &erased.said);
    erased.removed = report.removed;
    return erased;
}

// Applies `effect`, and each effect that follows from it, until what is left is drawing,
// a pick or leaving.
PickerEffect apply(Store& store, const std::vector<ErasePurge>& purges, SearchKept* kept, PickerController* controller,
                   PickerEffect effect) {
    for (;;) {
        switch (effect.kind) {
        case PickerEffect::Kind::kSearch:
            effect = controller_found(controller, run_search(store, effect, kept));
            break;
        case PickerEffect::Kind::kErase:
            effect = controller_erased(controller, erase_rows(store, effect.ids, purges));
            break;
        case PickerEffect::Kind::kRedraw:
        case PickerEffect::Kind::kPick:
        case PickerEffect::Kind::kLeave:
            return effect;
        }
    }
}

}  // namespace

std::wstring tui_visible_text(std::string_view text, int width, TextMode mode) {
    std::wstring shown;
    std::vector<Glyph> glyphs = glyphs_of(text, mode, width);
    append_glyphs(glyphs, 0, glyphs.size(), width, &shown);
    return shown;
}

std::optional<PickerInput> tui_key(int status, uint32_t key, TextMode mode, bool alt) {
    if (alt) {
        // Alt+Backspace, whichever code the terminal's backspace sends.
        bool backspace = (status == KEY_CODE_YES && key == KEY_BACKSPACE) ||
                         (status == OK && (key == kKeyDelete || key == ctrl('H')));
        if (backspace) return PickerInput{PickerKey::kDeleteWord, {}};
        return std::nullopt;
    }
    if (status == KEY_CODE_YES) {
        switch (key) {
        case KEY_UP: return PickerInput{PickerKey::kUp, {}};
        case KEY_DOWN: return PickerInput{PickerKey::kDown, {}};
        case KEY_PPAGE: return PickerInput{PickerKey::kPageUp, {}};
        case KEY_NPAGE: return PickerInput{PickerKey::kPageDown, {}};
        case KEY_LEFT: return PickerInput{PickerKey::kLeft, {}};
        case KEY_RIGHT: return PickerInput{PickerKey::kRight, {}};
        case KEY_HOME: return PickerInput{PickerKey::kHome, {}};
        case KEY_END: return PickerInput{PickerKey::kEnd, {}};
        case KEY_BACKSPACE: return PickerInput{PickerKey::kBackspace, {}};
        case KEY_ENTER: return PickerInput{PickerKey::kEnter, {}};
        default: return std::nullopt;
        }
    }
    if (status != OK) return std::nullopt;
    if (key == kKeyEscape) return PickerInput{PickerKey::kLeave, {}};
    if (key == kKeyDelete) return PickerInput{PickerKey::kBackspace, {}};
    if (key == kKeyEnter || key == kKeyReturn) return PickerInput{PickerKey::kEnter, {}};
    for (const auto& control : kControlKeys) {
        if (control.code == key) return PickerInput{control.key, {}};
    }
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

PickerEnd tui_start(Store& store, const SearchRequest& request, const std::vector<ErasePurge>& purges,
                    std::string* err) {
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
    // Escape on its own leaves at once; the user's ESCDELAY, where set, is kept.
    if (!getenv("ESCDELAY")) set_escdelay(kEscapeDelayMs);
    Look look;
    look.colours = has_colors();
    if (look.colours) {
        start_color();
        // The terminal's own colours where the picker sets none (-1).
        use_default_colors();
        init_pair(kPairCommand, COLOR_GREEN, -1);
        init_pair(kPairSelected, COLOR_BLACK, COLOR_WHITE);
        init_pair(kPairMatch, COLOR_YELLOW, -1);
        init_pair(kPairSelectedMatch, COLOR_BLUE, COLOR_WHITE);
        init_pair(kPairError, COLOR_RED, -1);
        init_pair(kPairSelectedError, COLOR_RED, COLOR_WHITE);
    }

    // What one key's search leaves for the next: the picker's own connection reads it all.
    SearchKept kept;
    // The shell's edit line, handed over by the hook, where no query was given.
    std::string query = request.query;
    if (const char* line = getenv(kQueryVariable); line && query.empty()) query = line;
    PickerController controller = controller_open(request, std::move(query), locale.mode());
    const SearchRequest& view = controller.view;
    // "scope: host", then the ways the rows differ from every run newest first, then what
    // the last search said of how it read them.
    auto settings_line = [&] {
        std::string line = std::string("scope: ") + search_scope_name(view.scope);
        if (view.unique) line += "  one per command";
        if (view.order == SearchOrder::kContext) line += "  by context";
        if (view.match == SearchMatch::kFuzzy) line += "  fuzzy";
        // The file waits for its migration (another process held the lock).
        if (kept.plain) line += "  plain search: older schema";
        if (!controller.state.note.empty()) line += "  " + controller.state.note;
        return line;
    };
    // The ranked orders look at the newest matches only (kContextCandidates), a fuzzy match
    // among the newest rows only (kFuzzyWindow): the help line says so while one is on.
    auto help_line = [&] {
        if (view.order == SearchOrder::kNewest && view.match == SearchMatch::kSubstring) {
            return std::string(kHelp);
        }
        std::string among = view.match == SearchMatch::kFuzzy
                                ? " of the newest " + picker_count(static_cast<int64_t>(kFuzzyWindow)) + " rows"
                                : "";
        return "ranks the newest " + picker_count(static_cast<int64_t>(kContextCandidates)) + " matches" + among +
               "  " + kHelp;
    };
    apply(store, purges, &kept, &controller, controller_begin(&controller));
    PickerState& state = controller.state;
    int failed_reads = 0;
    for (;;) {
        draw(&state, controller.history_empty, look, settings_line(), help_line());
        wint_t key = 0;
        int status = ERR;
        if (controller_idle_work(controller)) {
            // The count waits until no key does: typing never waits for it.
            wtimeout(stdscr, 0);
            status = wget_wch(stdscr, &key);
            wtimeout(stdscr, -1);
            if (status == ERR) {
                apply(store, purges, &kept, &controller, controller_idle(&controller));
                continue;
            }
        } else {
            status = wget_wch(stdscr, &key);
        }
        if (status == ERR) {
            if (++failed_reads >= kMaxFailedReads) break;
            continue;
        }
        failed_reads = 0;
        std::optional<PickerInput> input;
        if (status == OK && key == kKeyEscape) {
            // Alt+key arrives as Escape with the key right behind it, in the same write;
            // an Escape with nothing behind it is the Escape key.
            wtimeout(stdscr, 0);
            wint_t next = 0;
            int next_status = wget_wch(stdscr, &next);
            wtimeout(stdscr, -1);
            if (next_status != ERR) {
                // Any other key behind it leaves as the Escape did.
                input = tui_key(next_status, static_cast<uint32_t>(next), state.mode, true);
            }
        }
        if (!input) input = tui_key(status, static_cast<uint32_t>(key), state.mode);
        if (!input) continue;
        PickerEffect effect = apply(store, purges, &kept, &controller, controller_key(&controller, *input));
        if (effect.kind == PickerEffect::Kind::kLeave) break;
        if (effect.kind == PickerEffect::Kind::kPick) {
            terminal.give_back();
            // The hook reads the pick through a pipe, as stored; a terminal sees it marked.
            std::string shown = StdoutText()(effect.command);
            fwrite(shown.data(), 1, shown.size(), stdout);
            *err = controller.failure;
            return PickerEnd::kPicked;
        }
    }
    terminal.give_back();
    *err = controller.failure;
    return PickerEnd::kLeft;
}
