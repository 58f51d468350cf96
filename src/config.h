// The settings file, ~/.config/tarvik/config.toml: its keys, their defaults and allowed
// values, reading it, and every message about it. Callers get the settings in force and
// the messages; they decide where the messages go (stderr, or the failure log).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How far back the picker looks: the whole history, this host, this shell session, the
// current directory, or the current directory and below.
enum class Scope { kAll, kHost, kSession, kDirectory, kTree };
// The picker's order: newest first, or ranked by what is likely wanted now.
enum class Order { kNewest, kContext };
// How the query matches a command: its words as substrings in order, or fuzzily.
enum class Match { kSubstring, kFuzzy };

// The [picker] section: the picker's defaults, which its options override.
struct PickerSettings {
    Scope scope = Scope::kAll;
    bool unique = false;
    Order order = Order::kNewest;
    Match match = Match::kSubstring;
    // The time filters' WHEN texts (see when.h), read when the picker starts, so that "30
    // days ago" stays relative; "" for no bound.
    std::string after, before;
};

// The [record] section: what admission (admission.h) keeps out beside the built-in rules,
// each a POSIX extended regular expression; an entry that does not compile is reported and
// left out.
struct RecordSettings {
    std::vector<std::string> ignore;           // a command any of them matches is not stored
    std::vector<std::string> secret_patterns;  // the user's own secrets, masked like the built-in ones
};

// The [sync] section: the server's URL and how often a record starts a sync in the
// background ("" for either: none).
struct SyncSettings {
    std::string url;
    std::string interval;
};

struct Settings {
    PickerSettings picker;
    RecordSettings record;
    SyncSettings sync;
    // The keys ("picker.scope") whose value came from the file; the others hold their default.
    std::vector<std::string> from_file;

    bool is_from_file(std::string_view key) const;
};

// The words of the values, as the file and the options spell them ("all", "newest", ...).
const char* scope_name(Scope scope);
const char* order_name(Order order);
const char* match_name(Match match);

// $XDG_CONFIG_HOME/tarvik/config.toml or ~/.config/tarvik/config.toml (see config_dir);
// "" when there is neither.
std::string config_path();

// The settings in force for the file at `path`. A missing file (or "" for the path) gives
// the defaults and no message. Otherwise each problem adds one line to `messages`, each
// starting "FILE:LINE: " where a line is known: a file that cannot be read or does not
// parse (the defaults hold), an unknown key (ignored), a value of the wrong type or not
// among those allowed (its default holds), an entry of a list of patterns that is no
// string or no valid expression (left out), a file that others may read while it holds
// a password, and a file refused whole because someone else could change it (see
// config_refusal: the defaults hold).
Settings config_load_file(const std::string& path, std::vector<std::string>* messages);
// The same for config_path().
Settings config_load(std::vector<std::string>* messages);
// The line config_load_file gives when it refuses the file at `path` because someone else
// could change it (it, its directory or its link's target's is not this user's alone);
// "" when it is trusted or not there. A few stat calls; the file is not read.
std::string config_refusal(const std::string& path);

// Prints the settings in force as TOML, section by section, one `key = value` per line;
// a key the file does not set ends in "  # default". Values are masked (config_mask_url).
// The [record] section ends with the names of the built-in secret rules, always in force.
std::string config_render(const Settings& settings);

// A duration such as "30m", "2h", "1d", "1h30m" (units s, m, h, d, w) in seconds; none for
// any other text or for no time at all.
std::optional<int64_t> config_parse_duration(std::string_view text);

// `text` with every password in it replaced by "****": a URL's
// ("postgresql://user:secret@host/db" -> "postgresql://user:****@host/db") and the value of
// a password= parameter, of a URL's query or of a key=value connection string; any other
// text as it is.
std::string config_mask_url(std::string_view text);
// True when `text` holds a password config_mask_url masks.
bool config_url_has_password(std::string_view text);
// The warning for a settings file `path` of mode `mode` that holds the string values
// `strings`: "" unless its group or others may read it and one of them is a URL with a
// password. The warning names the file and the fix, never the password.
std::string config_exposure_warning(const std::string& path, unsigned mode, const std::vector<std::string>& strings);
