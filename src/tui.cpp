#include "tui.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curses.h>

#include "utils.h"

namespace {

constexpr int kPickerLimit = 100;
constexpr int kQuerySize = 1024;
// wgetch fails at once, again and again, once the terminal has gone away.
constexpr int kMaxFailedReads = 100;

constexpr int kKeyEscape = 27;
constexpr int kKeyDelete = 127;
constexpr int kKeyEnter = 10;
constexpr int kKeyInterrupt = 3;

constexpr short kPairUnused = 1;
constexpr short kPairCommand = 2;
constexpr short kPairSelected = 3;

// Gives the terminal back on every way out of the picker.
struct Terminal {
    FILE* stream = nullptr;
    SCREEN* screen = nullptr;
    ~Terminal() {
        if (screen) {
            endwin();
            delscreen(screen);
        }
        if (stream) fclose(stream);
    }
};

struct Result {
    EntryList* list = nullptr;
    ~Result() { search_free_result(list); }
    void reset(EntryList* next) {
        search_free_result(list);
        list = next;
    }
    int count() const { return list ? list->count : 0; }
};

void draw_entry(const HistoryEntry* entry, int row, int cols, bool selected) {
    char duration[64];
    snprintf(duration, sizeof duration, "%dms", entry->duration);
    int duration_length = static_cast<int>(strlen(duration));
    // Leave one blank before the duration so the two never touch.
    int width = cols - duration_length - 2;
    std::string text = tui_visible_text(entry->command, width);
    attr_t colour = COLOR_PAIR(selected ? kPairSelected : kPairCommand);
    attron(colour);
    if (selected) mvhline(row, 0, ' ', cols);
    mvaddstr(row, 0, text.c_str());
    attroff(colour);
    if (cols - duration_length - 1 >= 0) mvaddstr(row, cols - duration_length - 1, duration);
}

}  // namespace

std::string tui_visible_text(const char* command, int width) {
    std::string text;
    size_t limit = width > 0 ? static_cast<size_t>(width) : 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(command); *p; p++) {
        const char* mark = unctrl(*p);
        size_t length = mark ? strlen(mark) : 0;
        if (text.size() + length > limit) break;
        text += mark ? mark : "";
    }
    return text;
}

int32_t tui_start(const SearchFilter* filter) {
    // Bring the substring index up to date before the screen is taken: after a large
    // import this is the one long step, and its progress line must not land on the screen.
    db_update_search_index();
    Terminal terminal;
    terminal.stream = fopen("/dev/tty", "r+");
    if (!terminal.stream) return 0;
    terminal.screen = newterm(nullptr, terminal.stream, terminal.stream);
    if (!terminal.screen) return 0;
    set_term(terminal.screen);
    // raw rather than cbreak: Ctrl+C then arrives as a key and the picker leaves cleanly,
    // where the terminal's interrupt would kill the process with a failure status.
    raw();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(1);
    start_color();
    init_pair(kPairUnused, COLOR_CYAN, COLOR_BLACK);
    init_pair(kPairCommand, COLOR_GREEN, COLOR_BLACK);
    init_pair(kPairSelected, COLOR_BLACK, COLOR_WHITE);

    char query[kQuerySize] = {};
    if (filter->query) snprintf(query, sizeof query, "%s", filter->query);
    int query_length = static_cast<int>(strlen(query));
    SearchFilter working = *filter;
    working.limit = kPickerLimit;
    int selection = 0;
    int top = 0;
    int failed_reads = 0;
    Result result;

    for (;;) {
        working.query = query;
        result.reset(nullptr);
        result.list = search_perform(&working);
        wclear(stdscr);
        int rows = getmaxy(stdscr);
        int cols = getmaxx(stdscr);
        mvprintw(rows - 1, 0, "> %s", query);
        int count = result.count();
        if (count > 0) {
            if (selection >= count) selection = count - 1;
            if (selection < 0) selection = 0;
            int visible = rows - 2;
            if (visible > 0) {
                // Scroll so that the selected entry is always one of the drawn rows.
                if (selection < top) top = selection;
                if (selection >= top + visible) top = selection - visible + 1;
                // A taller window fills its rows from above rather than leaving blanks below.
                if (top > count - visible) top = count - visible > 0 ? count - visible : 0;
                for (int i = top; i < count && i - top < visible; i++) {
                    draw_entry(result.list->items[i], i - top, cols, i == selection);
                }
            }
        } else {
            mvaddstr(0, 0, "No results.");
        }
        wrefresh(stdscr);

        int key = wgetch(stdscr);
        if (key == ERR) {
            if (++failed_reads >= kMaxFailedReads) return 0;
            continue;
        }
        failed_reads = 0;
        if (key == kKeyEscape) return 0;
        if (key == KEY_UP) {
            if (selection > 0) selection--;
        } else if (key == KEY_DOWN) {
            if (result.list && selection < count - 1) selection++;
        } else if (key == KEY_BACKSPACE || key == kKeyDelete) {
            if (query_length > 0) {
                query[--query_length] = '\0';
                selection = 0;
                top = 0;
            }
        } else if (key == kKeyEnter) {
            if (count > 0) {
                char* picked = strdup_safe(result.list->items[selection]->command);
                result.reset(nullptr);
                // The terminal is given back before anything is written.
                endwin();
                delscreen(terminal.screen);
                terminal.screen = nullptr;
                fclose(terminal.stream);
                terminal.stream = nullptr;
                if (!picked) return 0;
                printf("%s", picked);
                free(picked);
                return 1;
            }
        } else if (key >= 0 && key <= 255 && isprint(key)) {
            if (query_length <= kQuerySize - 2) {
                query[query_length++] = static_cast<char>(key);
                query[query_length] = '\0';
                selection = 0;
                top = 0;
            }
        } else if (key == kKeyInterrupt) {
            return 0;
        }
    }
}
