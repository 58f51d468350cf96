// What each key does is the controller's (picker_controller.h): this module runs the loop
// that draws its state (draw.h), reads a key (terminal.h, keys.h) and applies the effects it
// returns, every search in run_search and every erase in erase_rows. Nothing reaches the
// terminal but what is drawn while the screen is taken: the picker's state is drawn whole
// after every key, a search failure goes to the status line, and the terminal is given back
// before the pick or any message is written.
#include "ui/tui.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/draw.h"
#include "ui/keys.h"
#include "ui/output.h"
#include "ui/picker_controller.h"
#include "ui/terminal.h"

namespace {

// The terminal's reader fails at once, again and again, once the terminal has gone away.
constexpr int kMaxFailedReads = 100;

// The environment variable through which a shell's hook hands over its edit line: unlike
// an argument, no other user can read it.
constexpr const char* kQueryVariable = "TARVIK_QUERY";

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
    // A file that waits for its migration (another process held the lock) is read through
    // the plain statement: the status line says so until it is brought up to date.
    if (effect.kept && kept->plain) found.note = "plain search: older schema";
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

PickerEnd tui_start(Store& store, const SearchRequest& request, const std::vector<ErasePurge>& purges,
                    std::string* err) {
    UserLocale locale;
    Terminal terminal;
    if (!terminal.take(err)) return PickerEnd::kNoTerminal;
    bool colours = draw_start_colours();

    // What one key's search leaves for the next: the picker's own connection reads it all.
    SearchKept kept;
    // The shell's edit line, handed over by the hook, where no query was given.
    std::string query = request.query;
    if (const char* line = getenv(kQueryVariable); line && query.empty()) query = line;
    PickerController controller = controller_open(request, std::move(query), locale.mode());
    apply(store, purges, &kept, &controller, controller_begin(&controller));
    int failed_reads = 0;
    for (;;) {
        draw_picker(&controller, colours);
        // The count waits until no key does: typing never waits for it.
        bool idle_work = controller_idle_work(controller);
        KeyRead read = terminal.read_key(!idle_work);
        if (!read.key) {
            if (idle_work) {
                apply(store, purges, &kept, &controller, controller_idle(&controller));
                continue;
            }
            if (++failed_reads >= kMaxFailedReads) break;
            continue;
        }
        failed_reads = 0;
        std::optional<PickerInput> input = key_input(read, controller.state.mode);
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
