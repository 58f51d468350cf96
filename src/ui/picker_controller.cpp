// One effect is outstanding at a time: each returned search or erase is applied, and its
// result handed back, before the next key, so `awaiting` always names what the result
// answers. The ids a question asks about are found before it is asked and erased only on
// its yes; any other key, whatever it is, answers no and does nothing else.
#include "ui/picker_controller.h"

#include <climits>
#include <utility>

#include "utils.h"

namespace {

PickerEffect redraw(PickerController* controller) {
    controller->awaiting = PickerAwait::kNothing;
    return {};
}

// One of the picker's own searches: rows [first, first + limit) of its query.
PickerEffect own_search(PickerController* controller, PickerAwait awaiting, int32_t first, int32_t limit) {
    PickerEffect effect;
    effect.kind = PickerEffect::Kind::kSearch;
    effect.request = controller->view;
    effect.request.query = controller->state.query;
    effect.request.offset = controller->offset + first;
    effect.request.limit = limit;
    effect.kept = true;
    controller->awaiting = awaiting;
    return effect;
}

PickerEffect first_page(PickerController* controller) {
    return own_search(controller, PickerAwait::kFirstPage, 0, kPickerPage + 1);
}

PickerEffect next_page_or_redraw(PickerController* controller) {
    if (std::optional<int32_t> at = picker_next_page(controller->state)) {
        return own_search(controller, PickerAwait::kNextPage, *at, kPickerPage + 1);
    }
    return redraw(controller);
}

void note_failure(PickerController* controller) {
    if (!controller->state.error.empty()) controller->failure = controller->state.error;
}

// The scope, one row per command, the order and the matching: the view's, not the state's.
void change_setting(PickerController* controller, PickerKey key) {
    SearchRequest& view = controller->view;
    if (key == PickerKey::kCycleScope) view.scope = search_scope_next(view.scope);
    if (key == PickerKey::kToggleUnique) view.unique = !view.unique;
    if (key == PickerKey::kToggleOrder) {
        view.order = view.order == SearchOrder::kNewest ? SearchOrder::kContext : SearchOrder::kNewest;
    }
    if (key == PickerKey::kToggleMatch) {
        view.match = view.match == SearchMatch::kSubstring ? SearchMatch::kFuzzy : SearchMatch::kSubstring;
    }
    controller->state.fuzzy = view.match == SearchMatch::kFuzzy;
    controller->state.selection = 0;
    controller->state.top = 0;
}

// The question before a delete: the command as the screen shows it (its start), and in
// the view of one row per command how many runs go, within which scope.
std::string delete_question(const SearchRequest& view, const std::string& text, size_t count) {
    constexpr size_t kMostShown = 60;
    std::string command = text.substr(0, kMostShown);
    while (!command.empty() && !utf8_valid(command)) command.pop_back();
    if (command.size() < text.size()) command += "...";
    if (!view.unique) return "Delete '" + command + "'? y/N";
    std::string runs = count == 1 ? "its 1 run" : "all " + std::to_string(count) + " runs";
    return "Delete " + runs + " of '" + command + "' in scope " + search_scope_name(view.scope) + "? y/N";
}

// The ids a delete of the selected row removes: the row itself, or in the view of one row
// per command every run of its text that the view's scope and filters hold, which a
// search finds first.
PickerEffect start_delete(PickerController* controller) {
    const Entry& selected = controller->state.rows[controller->state.selection];
    controller->doomed.clear();
    controller->doomed_command = selected.command;
    if (!controller->view.unique) {
        controller->doomed.push_back(selected.id);
        picker_ask(&controller->state, delete_question(controller->view, selected.command, 1));
        return redraw(controller);
    }
    PickerEffect effect;
    effect.kind = PickerEffect::Kind::kSearch;
    effect.request = controller->view;
    effect.request.query = selected.command;
    effect.request.literal = true;
    effect.request.unique = false;
    effect.request.order = SearchOrder::kNewest;
    effect.request.match = SearchMatch::kSubstring;
    effect.request.limit = INT32_MAX;
    effect.request.offset = 0;
    controller->awaiting = PickerAwait::kRuns;
    return effect;
}

PickerEffect runs_found(PickerController* controller, const PickerFound& found) {
    PickerState& state = controller->state;
    if (!found.ok) {
        state.notice = found.err;
        return redraw(controller);
    }
    // The search finds the text as a part of longer commands too.
    for (const Entry& row : found.rows) {
        if (row.command == controller->doomed_command) controller->doomed.push_back(row.id);
    }
    if (controller->doomed.empty()) {
        state.notice = "No entry to delete.";
    } else {
        picker_ask(&state, delete_question(controller->view, controller->doomed_command, controller->doomed.size()));
    }
    return redraw(controller);
}

}  // namespace

PickerController controller_open(const SearchRequest& request, std::string query, TextMode mode) {
    PickerController controller;
    controller.view = request;
    controller.offset = request.offset;
    controller.state = picker_open(std::move(query), mode);
    controller.state.fuzzy = request.match == SearchMatch::kFuzzy;
    return controller;
}

PickerEffect controller_begin(PickerController* controller) {
    // Any row of the whole history, whatever the filters: for the hint on an empty screen.
    PickerEffect effect;
    effect.kind = PickerEffect::Kind::kSearch;
    effect.request.limit = 1;
    controller->awaiting = PickerAwait::kHistory;
    return effect;
}

PickerEffect controller_key(PickerController* controller, const PickerInput& input) {
    PickerState& state = controller->state;
    switch (picker_press(&state, input)) {
    case PickerChange::kQueryChanged:
        return first_page(controller);
    case PickerChange::kSearchKey:
        change_setting(controller, input.key);
        return first_page(controller);
    case PickerChange::kPick: {
        PickerEffect effect;
        effect.kind = PickerEffect::Kind::kPick;
        effect.command = state.rows[state.selection].command;
        controller->awaiting = PickerAwait::kNothing;
        return effect;
    }
    case PickerChange::kLeave: {
        PickerEffect effect;
        effect.kind = PickerEffect::Kind::kLeave;
        controller->awaiting = PickerAwait::kNothing;
        return effect;
    }
    case PickerChange::kDelete:
        return start_delete(controller);
    case PickerChange::kYes: {
        PickerEffect effect;
        effect.kind = PickerEffect::Kind::kErase;
        effect.ids = std::move(controller->doomed);
        controller->doomed.clear();
        controller->awaiting = PickerAwait::kErase;
        return effect;
    }
    case PickerChange::kNo:
        controller->doomed.clear();
        return next_page_or_redraw(controller);
    case PickerChange::kNone:
        return next_page_or_redraw(controller);
    }
    return redraw(controller);
}

bool controller_idle_work(const PickerController& controller) { return !controller.state.counted; }

PickerEffect controller_idle(PickerController* controller) {
    if (!controller_idle_work(*controller)) return redraw(controller);
    // Reading the rows costs far more than finding them; the bound keeps the count short in
    // a large history (bench/results.md), paid only while no key waits.
    return own_search(controller, PickerAwait::kCount, 0, kPickerCountBound + 1);
}

PickerEffect controller_found(PickerController* controller, PickerFound found) {
    PickerState& state = controller->state;
    switch (controller->awaiting) {
    case PickerAwait::kHistory:
        controller->history_empty = found.ok && found.rows.empty();
        return first_page(controller);
    case PickerAwait::kFirstPage:
        picker_take_first(&state, std::move(found));
        note_failure(controller);
        return next_page_or_redraw(controller);
    case PickerAwait::kNextPage:
        picker_take_page(&state, std::move(found));
        note_failure(controller);
        return redraw(controller);
    case PickerAwait::kCount:
        picker_take_count(&state, found);
        note_failure(controller);
        return redraw(controller);
    case PickerAwait::kRuns:
        return runs_found(controller, found);
    case PickerAwait::kNothing:
    case PickerAwait::kErase:
        break;
    }
    return redraw(controller);
}

PickerEffect controller_erased(PickerController* controller, const PickerErased& erased) {
    if (controller->awaiting != PickerAwait::kErase) return redraw(controller);
    PickerState& state = controller->state;
    if (!erased.ok) {
        state.notice = erased.said;
        return redraw(controller);
    }
    std::string deleted =
        "Deleted " + std::to_string(erased.removed) + (erased.removed == 1 ? " entry." : " entries.");
    state.notice = erased.said.empty() ? deleted : deleted + " " + erased.said;
    return first_page(controller);
}
