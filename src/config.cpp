// Every key the file may hold is one entry of kKeys below: reading, validating, the messages
// and `tarvik config`'s listing all go through that table, so a key (a later section's too)
// is described in one place. A problem in the file never stops a command: the key it
// concerns keeps its default (all of them, when the file cannot be read or parsed), and the
// problem becomes one message. No message of this file's own holds a value of the file,
// which may be a secret (toml++'s parse errors quote a few bytes of the line at fault).
#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "secrets.h"
#include "text.h"
#include "utils.h"
#include "when.h"

// toml++ from the distribution, compiled into this file alone (no shared library to ship),
// reporting parse errors as values rather than exceptions.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace {

constexpr const char* kFileName = "config.toml";

// One key of the file. A key with `choices` takes one of those words, in the order of its
// enum; a key without them takes true or false. Both travel through an int. A key with
// `patterns` takes a list of regular expressions instead (get and set unused). A key with
// `get_text` takes a string that `check_text` accepts (a time for when_parse). A later kind
// of value (a URL) gets its own accessors here, its check in read_value and its text in
// value_text, which masks passwords.
struct Key {
    const char* section;
    const char* name;
    std::vector<const char*> choices;
    int (*get)(const Settings&);
    void (*set)(Settings*, int);
    std::vector<std::string> RecordSettings::*patterns = nullptr;
    std::string (*get_text)(const Settings&) = nullptr;
    void (*set_text)(Settings*, std::string) = nullptr;
    bool (*check_text)(const std::string&) = nullptr;
    const char* text_allowed = nullptr;  // what check_text accepts, for its message
};

// A time the picker's time filters can read, now or at any later start.
bool is_when(const std::string& text) {
    return text.empty() || when_parse(text, wall_clock_ms(), nullptr).has_value();
}

constexpr const char* kWhenAllowed =
    "a time like \"2026-12-01\", \"2026-12-01 14:30\", \"yesterday\", \"30 days ago\" or \"2h\" (\"\": none)";

bool any_text(const std::string&) { return true; }

bool is_duration(const std::string& text) { return text.empty() || config_parse_duration(text).has_value(); }

constexpr const char* kDurationAllowed = "a duration such as \"30m\", \"2h\" or \"1d\" (\"\": none)";

const std::vector<Key>& keys() {
    static const std::vector<Key> table = {
        {"picker", "scope", {"all", "host", "session", "directory", "tree"},
         [](const Settings& s) { return static_cast<int>(s.picker.scope); },
         [](Settings* s, int value) { s->picker.scope = static_cast<Scope>(value); }},
        {"picker", "unique", {},
         [](const Settings& s) { return static_cast<int>(s.picker.unique); },
         [](Settings* s, int value) { s->picker.unique = value != 0; }},
        {"picker", "order", {"newest", "context"},
         [](const Settings& s) { return static_cast<int>(s.picker.order); },
         [](Settings* s, int value) { s->picker.order = static_cast<Order>(value); }},
        {"picker", "match", {"substring", "fuzzy"},
         [](const Settings& s) { return static_cast<int>(s.picker.match); },
         [](Settings* s, int value) { s->picker.match = static_cast<Match>(value); }},
        {"picker", "after", {}, nullptr, nullptr, nullptr,
         [](const Settings& s) { return s.picker.after; },
         [](Settings* s, std::string value) { s->picker.after = std::move(value); }, is_when, kWhenAllowed},
        {"picker", "before", {}, nullptr, nullptr, nullptr,
         [](const Settings& s) { return s.picker.before; },
         [](Settings* s, std::string value) { s->picker.before = std::move(value); }, is_when, kWhenAllowed},
        {"sync", "url", {}, nullptr, nullptr, nullptr, [](const Settings& s) { return s.sync.url; },
         [](Settings* s, std::string value) { s->sync.url = std::move(value); }, any_text, "a URL"},
        {"sync", "interval", {}, nullptr, nullptr, nullptr, [](const Settings& s) { return s.sync.interval; },
         [](Settings* s, std::string value) { s->sync.interval = std::move(value); }, is_duration, kDurationAllowed},
        {"record", "ignore", {}, nullptr, nullptr, &RecordSettings::ignore},
        {"record", "secret_patterns", {}, nullptr, nullptr, &RecordSettings::secret_patterns},
    };
    return table;
}

const Key& key_named(const char* section, const char* name) {
    for (const Key& key : keys()) {
        if (strcmp(key.section, section) == 0 && strcmp(key.name, name) == 0) return key;
    }
    abort();  // only this file asks, for names in the table
}

std::string full_name(const Key& key) { return std::string(key.section) + "." + key.name; }

// A string as TOML writes it, in quotes with its escapes.
std::string quoted(std::string_view text) {
    std::string out(1, '"');
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out += '"';
}

// The text of a key that takes a string.
std::string text_value(const Key& key, const Settings& settings) {
    return quoted(config_mask_url(key.get_text(settings)));
}

// The value as TOML writes it: "all" in quotes, true or false bare.
std::string value_text(const Key& key, int value) {
    if (key.choices.empty()) return value ? "true" : "false";
    std::string text(1, '"');
    text += config_mask_url(key.choices[static_cast<size_t>(value)]);
    return text += '"';
}

// A pattern as TOML writes it: a literal string where it can be one (no quote, no control
// character), which is how a regular expression reads best; otherwise a basic string.
std::string pattern_text(std::string_view pattern) {
    bool literal = std::none_of(pattern.begin(), pattern.end(), [](char c) {
        return c == '\'' || (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f;
    });
    if (literal) return "'" + config_mask_url(pattern) + "'";
    std::string text(1, '"');
    for (char c : config_mask_url(pattern)) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", byte);
            text += escape;
        } else {
            text += c;
        }
    }
    return text += '"';
}

std::string patterns_text(const std::vector<std::string>& patterns) {
    std::string text = "[";
    for (size_t i = 0; i < patterns.size(); i++) text += (i > 0 ? ", " : "") + pattern_text(patterns[i]);
    return text + "]";
}

// What a key allows, for its message: one of "a", "b" or "c" / true or false.
std::string allowed_text(const Key& key) {
    if (key.choices.empty()) return "true or false";
    std::string text = "one of ";
    for (size_t i = 0; i < key.choices.size(); i++) {
        if (i > 0) text += i + 1 == key.choices.size() ? " or " : ", ";
        text += std::string("\"") + key.choices[i] + "\"";
    }
    return text;
}

// A name of the file as it may be shown: the file is the user's, but its keys may hold
// any character, and the messages reach a terminal.
std::string shown(std::string_view name) { return text_marked(name, TextMode::kUtf8); }

// The messages about a parsed file with their lines: toml++ hands out a table's keys in
// the order of their names, the messages go out in the order of the file.
using Notes = std::vector<std::pair<toml::source_index, std::string>>;

void note(Notes* notes, const std::string& path, const toml::source_region& where, const std::string& text) {
    toml::source_index line = where.begin.line;
    notes->emplace_back(line, (line > 0 ? path + ":" + std::to_string(line) + ": " : path + ": ") + text);
}

// The key's value from `node`, or none after a message when it is not one the key allows.
std::optional<int> read_value(const Key& key, const toml::node& node, const std::string& path, Notes* notes) {
    if (key.get_text) {
        // The value itself travels through set_text; this says only whether it holds.
        const toml::value<std::string>* word = node.as_string();
        if (word && key.check_text(word->get())) return 0;
        note(notes, path, node.source(),
             full_name(key) + " must be " + key.text_allowed + "; it keeps its default " + text_value(key, Settings{}));
        return std::nullopt;
    }
    if (key.choices.empty()) {
        if (const toml::value<bool>* flag = node.as_boolean()) return flag->get() ? 1 : 0;
    } else if (const toml::value<std::string>* word = node.as_string()) {
        const std::string& text = word->get();
        for (size_t i = 0; i < key.choices.size(); i++) {
            if (text == key.choices[i]) return static_cast<int>(i);
        }
    }
    Settings defaults;
    note(notes, path, node.source(),
         full_name(key) + " must be " + allowed_text(key) + "; it keeps its default " + value_text(key, key.get(defaults)));
    return std::nullopt;
}

// The key's list of patterns from `node`, each entry checked on its own: one that is no
// string or does not compile is named (by its place, never its text) and left out. None
// when `node` is no list.
std::optional<std::vector<std::string>> read_patterns(const Key& key, const toml::node& node, const std::string& path,
                                                      Notes* notes) {
    const toml::array* array = node.as_array();
    if (!array) {
        note(notes, path, node.source(), full_name(key) + " must be a list of strings; it keeps its default []");
        return std::nullopt;
    }
    std::vector<std::string> patterns;
    for (size_t i = 0; i < array->size(); i++) {
        const toml::node& entry = *array->get(i);
        std::string which = full_name(key) + " entry " + std::to_string(i + 1);
        const toml::value<std::string>* text = entry.as_string();
        if (!text) {
            note(notes, path, entry.source(), which + " must be a string; it is left out");
        } else if (std::string error = secret_pattern_error(text->get()); !error.empty()) {
            note(notes, path, entry.source(),
                 which + " is not a valid regular expression (" + shown(error) + "); it is left out");
        } else {
            patterns.push_back(text->get());
        }
    }
    return patterns;
}

// Reads the keys of the section `name` from `table`; an unknown one is named and skipped.
void read_section(const std::string& name, const toml::table& table, const std::string& path, Settings* settings,
                  Notes* notes) {
    for (auto&& [word, node] : table) {
        const Key* known = nullptr;
        for (const Key& key : keys()) {
            if (key.section == name && key.name == word.str()) known = &key;
        }
        if (!known) {
            note(notes, path, word.source(), "unknown key " + shown(name + "." + std::string(word.str())) + ", ignored");
            continue;
        }
        if (known->patterns) {
            if (std::optional<std::vector<std::string>> patterns = read_patterns(*known, node, path, notes)) {
                settings->record.*known->patterns = std::move(*patterns);
                settings->from_file.push_back(full_name(*known));
            }
        } else if (std::optional<int> value = read_value(*known, node, path, notes)) {
            if (known->get_text) {
                known->set_text(settings, node.as_string()->get());
            } else {
                known->set(settings, *value);
            }
            settings->from_file.push_back(full_name(*known));
        }
    }
}

bool is_section(std::string_view name) {
    return std::any_of(keys().begin(), keys().end(), [name](const Key& key) { return key.section == name; });
}

// Every string value in the file, at any depth: a secret may sit under a key not known yet.
void collect_strings(const toml::node& node, std::vector<std::string>* strings) {
    if (const toml::value<std::string>* text = node.as_string()) {
        strings->push_back(text->get());
    } else if (const toml::table* table = node.as_table()) {
        for (auto&& [word, child] : *table) collect_strings(child, strings);
    } else if (const toml::array* array = node.as_array()) {
        for (const toml::node& child : *array) collect_strings(child, strings);
    }
}

std::string octal_mode(unsigned mode) {
    char octal[8];
    snprintf(octal, sizeof octal, "%04o", mode & 07777);
    return octal;
}

std::string parent_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why the directory that holds the settings file may not be trusted with it, as the data
// directory is not (see directory_trust_problem): "" when this user owns it and neither its
// group nor others may write to it, or only under the sticky bit, where they cannot
// replace a file of this user's.
std::string directory_problem(const std::string& directory) {
    struct stat info {};
    // The file was opened through it: a directory that cannot be looked at now has gone.
    if (stat(directory.c_str(), &info) != 0) return "";
    std::string said = "its directory " + directory;
    if (info.st_uid != geteuid()) {
        return said + " belongs to another user (uid " + std::to_string(info.st_uid) +
               "); the defaults hold until the file is in a directory of yours";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        return said + " may be written by its group or others (mode " + octal_mode(info.st_mode) +
               "); the defaults hold until chmod go-w " + directory;
    }
    return "";
}

// Why the settings file `path` (opened as `info`) may not be trusted: whoever may change it
// could keep every command out of the history. `target` is where a link at `path` leads
// ("" for no link).
std::string trust_problem(const std::string& path, const std::string& target, const struct stat& info) {
    std::string problem;
    if (info.st_uid != geteuid()) {
        problem = "it belongs to another user (uid " + std::to_string(info.st_uid) +
                  "); the defaults hold until it is removed or replaced by a file of yours";
    } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = "its group or others may write to it (mode " + octal_mode(info.st_mode) +
                  "); the defaults hold until chmod go-w " + (target.empty() ? path : target);
    } else if (problem = directory_problem(parent_of(path)); problem.empty() && !target.empty()) {
        problem = directory_problem(parent_of(target));
    }
    return problem.empty() ? "" : "Refusing the settings file " + path + ": " + problem;
}

}  // namespace

std::string config_refusal(const std::string& path) {
    struct stat info {}, link {};
    if (path.empty() || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
    std::string target;
    if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        char* real = realpath(path.c_str(), nullptr);
        if (!real) return "";
        target = real;
        free(real);
    }
    return trust_problem(path, target, info);
}

namespace {

// The file's bytes and mode; false after a message when it is there but cannot be read or
// trusted, false and no message when it is not there.
bool read_file(const std::string& path, std::string* text, unsigned* mode, std::vector<std::string>* messages) {
    // O_NONBLOCK: a FIFO in the file's place must not hold up a record. A link is followed
    // only after the real path is known, so that the directory of its target is checked too.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    std::string target;
    if (fd < 0 && errno == ELOOP) {
        if (char* real = realpath(path.c_str(), nullptr)) {
            target = real;
            free(real);
            fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        }
    }
    if (fd < 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            messages->push_back(path + ": cannot be read (" + strerror(errno) + "); the defaults hold");
        }
        return false;
    }
    struct stat info {};
    bool ok = fstat(fd, &info) == 0;
    if (ok && !S_ISREG(info.st_mode)) {
        messages->push_back(path + ": not a regular file; the defaults hold");
        ok = false;
    }
    if (std::string problem = ok ? trust_problem(path, target, info) : ""; !problem.empty()) {
        messages->push_back(problem);
        ok = false;
    }
    char buffer[8192];
    while (ok) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            messages->push_back(path + ": cannot be read (" + strerror(errno) + "); the defaults hold");
            ok = false;
            break;
        }
        text->append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    *mode = static_cast<unsigned>(info.st_mode & 07777);
    return ok;
}

// Where the authority of a URL starts (after "scheme://") and ends; false for other text.
bool authority_of(std::string_view text, size_t* begin, size_t* end) {
    size_t marker = text.find("://");
    if (marker == std::string_view::npos || marker == 0) return false;
    for (size_t i = 0; i < marker; i++) {
        char c = text[i];
        bool scheme_char = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!scheme_char) return false;
    }
    *begin = marker + 3;
    *end = text.find_first_of("/?#", *begin);
    if (*end == std::string_view::npos) *end = text.size();
    return true;
}

// Where the password of a URL lies in `text` (after "user:", before the last "@" of the
// authority); false when it has none or an empty one.
bool password_of(std::string_view text, size_t* begin, size_t* end) {
    size_t authority, authority_end;
    if (!authority_of(text, &authority, &authority_end)) return false;
    // The last "@": a password with a raw "@" in it is hidden whole.
    size_t at = text.rfind('@', authority_end - 1);
    if (at == std::string_view::npos || at < authority) return false;
    size_t colon = text.find(':', authority);
    if (colon == std::string_view::npos || colon >= at) return false;
    *begin = colon + 1;
    *end = at;
    return *end > *begin;
}

// Where the value of the next "password=" parameter from `from` on lies: in a URL's query
// (up to "&" or "#") or in a key=value connection string (up to a blank, or the closing
// quote of a quoted value); false when there is none.
bool password_parameter(std::string_view text, size_t from, size_t* begin, size_t* end) {
    constexpr std::string_view kName = "password=";
    for (size_t at = text.find(kName, from); at != std::string_view::npos; at = text.find(kName, at + 1)) {
        if (at > 0 && text[at - 1] != '?' && text[at - 1] != '&' && text[at - 1] != ' ') continue;
        *begin = at + kName.size();
        size_t stop = *begin;
        if (stop < text.size() && text[stop] == '\'') {
            for (stop++; stop < text.size() && text[stop] != '\''; stop++) {
                if (text[stop] == '\\') stop++;
            }
            stop = std::min(text.size(), stop + 1);
        } else {
            stop = text.find_first_of(" &#", *begin);
            if (stop == std::string_view::npos) stop = text.size();
        }
        *end = stop;
        if (*end > *begin) return true;
    }
    return false;
}

}  // namespace

bool Settings::is_from_file(std::string_view key) const {
    return std::find(from_file.begin(), from_file.end(), key) != from_file.end();
}

const char* scope_name(Scope scope) { return key_named("picker", "scope").choices[static_cast<size_t>(scope)]; }
const char* order_name(Order order) { return key_named("picker", "order").choices[static_cast<size_t>(order)]; }
const char* match_name(Match match) { return key_named("picker", "match").choices[static_cast<size_t>(match)]; }

std::string config_path() {
    std::optional<std::string> directory = config_dir();
    return directory ? join_path(*directory, kFileName) : "";
}

Settings config_load_file(const std::string& path, std::vector<std::string>* messages) {
    Settings settings;
    std::string text;
    unsigned mode = 0;
    if (path.empty() || !read_file(path, &text, &mode, messages)) return settings;
    toml::parse_result parsed = toml::parse(text, path);
    if (!parsed) {
        const toml::parse_error& error = parsed.error();
        messages->push_back(path + ":" + std::to_string(error.source().begin.line) + ": not valid TOML (" +
                            shown(error.description()) + "); the defaults hold");
        return settings;
    }
    const toml::table& root = parsed.table();
    Notes notes;
    for (auto&& [word, node] : root) {
        std::string name(word.str());
        if (!is_section(name)) {
            note(&notes, path, word.source(),
                 (node.is_table() ? "unknown section [" + shown(name) + "]" : "unknown key " + shown(name)) + ", ignored");
        } else if (const toml::table* section = node.as_table()) {
            read_section(name, *section, path, &settings, &notes);
        } else {
            note(&notes, path, node.source(),
                 shown(name) + " must be a section ([" + shown(name) + "]); its keys keep their defaults");
        }
    }
    std::stable_sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [line, text] : notes) messages->push_back(std::move(text));
    std::vector<std::string> strings;
    collect_strings(root, &strings);
    if (std::string warning = config_exposure_warning(path, mode, strings); !warning.empty()) {
        messages->push_back(warning);
    }
    return settings;
}

Settings config_load(std::vector<std::string>* messages) { return config_load_file(config_path(), messages); }

std::string config_render(const Settings& settings) {
    std::string text;
    const char* section = nullptr;
    for (const Key& key : keys()) {
        if (!section || strcmp(section, key.section) != 0) {
            if (section) text += "\n";
            section = key.section;
            text += std::string("[") + section + "]\n";
        }
        text += std::string(key.name) + " = " +
                (key.patterns    ? patterns_text(settings.record.*key.patterns)
                 : key.get_text ? text_value(key, settings)
                                : value_text(key, key.get(settings)));
        if (!settings.is_from_file(full_name(key))) text += "  # default";
        text += "\n";
    }
    // What no file can turn off, in lines of comment.
    std::string line = "# always in force, the built-in secret rules:";
    for (const SecretRuleInfo& rule : secret_rules()) {
        if (line.size() + 1 + strlen(rule.name) > 90) {
            text += line + "\n";
            line = "#";
        }
        line += std::string(" ") + rule.name;
    }
    return text += line + "\n";
}

std::optional<int64_t> config_parse_duration(std::string_view text) {
    int64_t total = 0;
    size_t at = 0;
    bool any = false;
    while (at < text.size()) {
        int64_t number = 0;
        size_t digits = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 9; at++, digits++) {
            number = number * 10 + (text[at] - '0');
        }
        if (digits == 0 || at >= text.size()) return std::nullopt;
        int64_t unit = 0;
        switch (text[at++]) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        case 'w': unit = 7 * 86400; break;
        default: return std::nullopt;
        }
        total += number * unit;
        any = true;
    }
    if (!any || total <= 0) return std::nullopt;
    return total;
}

std::string config_mask_url(std::string_view text) {
    std::string masked(text);
    size_t begin, end;
    if (password_of(masked, &begin, &end)) masked.replace(begin, end - begin, "****");
    size_t from = 0;
    while (password_parameter(masked, from, &begin, &end)) {
        masked.replace(begin, end - begin, "****");
        from = begin + 4;
    }
    return masked;
}

bool config_url_has_password(std::string_view text) {
    size_t begin, end;
    return password_of(text, &begin, &end) || password_parameter(text, 0, &begin, &end);
}

std::string config_exposure_warning(const std::string& path, unsigned mode, const std::vector<std::string>& strings) {
    if ((mode & 044) == 0) return "";
    if (std::none_of(strings.begin(), strings.end(), [](const std::string& text) { return config_url_has_password(text); })) {
        return "";
    }
    return path + ": others may read this file, and it holds a password; make it yours alone: chmod 600 " + path;
}
