#include "ui/draw.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <wchar.h>

#define NCURSES_WIDECHAR 1
#include <curses.h>

#include "search/rank.h"
#include "text.h"
#include "ui/tui.h"
#include "utils.h"

namespace {

constexpr short kPairCommand = 1;
constexpr short kPairSelected = 2;
constexpr short kPairMatch = 3;
constexpr short kPairSelectedMatch = 4;
constexpr short kPairError = 5;
constexpr short kPairSelectedError = 6;

// The keys that change the search first, then the rest as far as the row has room.
constexpr const char* kHelp =
    "^R scope  ^T one per command  ^O order  ^F fuzzy  words match in order  ^U clear  ^W word  "
    "^D delete  PgUp/PgDn  Enter pick  Esc leave";
constexpr const char* kEmptyHistory = "No history yet. Import your shell's with: tarvik import auto";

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

// The most of a command a row looks at: far more than any terminal's row shows, and a
// bound on the work of a draw, whatever the history holds (a row of 50 MB drew in seconds;
// bench/results.md). A match beyond it is not marked.
constexpr size_t kDrawnCommandBytes = size_t{64} << 10;

// The start of `text` a row draws, cut before a character that would not fit whole.
std::string_view drawn_part(std::string_view text) {
    if (text.size() <= kDrawnCommandBytes) return text;
    size_t end = kDrawnCommandBytes;
    for (size_t back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; back++) end--;
    return text.substr(0, end);
}

// The command of a row in `width` cells, its matched characters marked. A command longer
// than the row is cut with an ellipsis; one whose first match lies beyond the row starts
// with one too, scrolled so that the match shows with a little of what precedes it.
std::vector<Segment> command_segments(const Entry& entry, const std::string& query, TextMode mode, int width,
                                      const Look& look, bool selected, bool fuzzy) {
    std::vector<Segment> segments;
    if (width <= 0) return segments;
    const std::string_view command = drawn_part(entry.command);
    std::vector<Glyph> glyphs = glyphs_of(command, mode);
    std::vector<std::pair<size_t, size_t>> matches;
    if (!fuzzy) {
        matches = picker_matches(command, query);
    } else if (std::optional<FuzzyMatch> found = fuzzy_match(query, command)) {
        // Each matched character on its own.
        for (size_t at : found->positions) {
            matches.emplace_back(at, at + std::max<size_t>(utf8_step(command, at), 1));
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
    std::wstring status = picker_exit_known(entry) && entry.exit_code != 0 ? widen(std::to_string(entry.exit_code)) + L" " : L"";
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
            // Appended rather than "~" + substr, which GCC 12 takes for an overlapping copy (-Wrestrict).
            return std::string("~").append(cwd, base.size());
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
        add(L"exit " + (picker_exit_known(entry) ? widen(std::to_string(entry.exit_code)) : none),
            picker_exit_known(entry) && entry.exit_code != 0 ? look.error(false) : A_NORMAL);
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

// "scope: host", then the ways the rows differ from every run newest first, then what the
// last search said of how it read them.
std::string settings_line(const PickerController& controller) {
    const SearchRequest& view = controller.view;
    std::string line = std::string("scope: ") + search_scope_name(view.scope);
    if (view.unique) line += "  one per command";
    if (view.order == SearchOrder::kContext) line += "  by context";
    if (view.match == SearchMatch::kFuzzy) line += "  fuzzy";
    if (!controller.state.note.empty()) line += "  " + controller.state.note;
    return line;
}

// The ranked orders look at the newest matches only (kContextCandidates), a fuzzy match
// among the newest rows only (kFuzzyWindow): the help line says so while one is on.
std::string help_line(const SearchRequest& view) {
    if (view.order == SearchOrder::kNewest && view.match == SearchMatch::kSubstring) {
        return std::string(kHelp);
    }
    std::string among = view.match == SearchMatch::kFuzzy
                            ? " of the newest " + picker_count(static_cast<int64_t>(kFuzzyWindow)) + " rows"
                            : "";
    return "ranks the newest " + picker_count(static_cast<int64_t>(kContextCandidates)) + " matches" + among + "  " +
           kHelp;
}

}  // namespace

bool draw_start_colours() {
    if (!has_colors()) return false;
    start_color();
    // The terminal's own colours where the picker sets none (-1).
    use_default_colors();
    init_pair(kPairCommand, COLOR_GREEN, -1);
    init_pair(kPairSelected, COLOR_BLACK, COLOR_WHITE);
    init_pair(kPairMatch, COLOR_YELLOW, -1);
    init_pair(kPairSelectedMatch, COLOR_BLUE, COLOR_WHITE);
    init_pair(kPairError, COLOR_RED, -1);
    init_pair(kPairSelectedError, COLOR_RED, COLOR_WHITE);
    return true;
}

void draw_picker(PickerController* controller, bool colours) {
    Look look;
    look.colours = colours;
    draw(&controller->state, controller->history_empty, look, settings_line(*controller), help_line(controller->view));
}

std::wstring tui_visible_text(std::string_view text, int width, TextMode mode) {
    std::wstring shown;
    std::vector<Glyph> glyphs = glyphs_of(text, mode, width);
    append_glyphs(glyphs, 0, glyphs.size(), width, &shown);
    return shown;
}
