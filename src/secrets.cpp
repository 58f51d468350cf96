// A command is kept out when any rule finds a secret in it, so a rule that finds too much
// costs a stored command and one that finds too little stores a secret. Each built-in rule
// is therefore narrow: a token format with its fixed prefix and length, or a password in
// the few places where a command line gives one (an option, a variable, a URL, a client's
// own flag), and a value that the shell would expand (`$PASS`, `$(pass show db)`) is no
// secret of the command's. Every rule names lower-case anchors, literal texts without which
// it cannot match: the rule's expression is compiled and run only where one of them appears,
// so that the cost of a record stays that of a few substring searches.
#include "secrets.h"

#include <regex.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>

namespace {

constexpr const char* kMask = "****";

// A compiled expression, freed with it; `ok` false when it did not compile.
class Regex {
public:
    Regex(const char* pattern, int flags) : ok_(regcomp(&re_, pattern, REG_EXTENDED | flags) == 0) {}
    ~Regex() {
        if (ok_) regfree(&re_);
    }
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    bool ok() const { return ok_; }
    // The first match in text[from, end) (the bytes before `from` still count as context
    // for "^" and the boundaries); false when there is none.
    bool search(std::string_view text, size_t from, regmatch_t* groups, size_t count) const {
        if (!ok_ || from > text.size()) return false;
        groups[0].rm_so = static_cast<regoff_t>(from);
        groups[0].rm_eo = static_cast<regoff_t>(text.size());
        return regexec(&re_, text.data(), count, groups, REG_STARTEND) == 0;
    }

private:
    regex_t re_;
    bool ok_;
};

constexpr size_t kMaxGroups = 10;

// What a rule's check sees: the command and the groups of one match; it may narrow
// [*begin, *end), the secret, and returns false when the match holds no secret after all.
using Check = bool (*)(std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end);

struct Rule {
    const char* name;
    const char* catches;
    std::vector<const char*> anchors;  // lower case; none: `prefilter` decides
    const char* pattern;
    // The pattern is written in lower case and runs on the command in lower case (its
    // offsets are the command's): letters in either case, at the cost of one copy per
    // command, where true would fold the rest of the command again at every search.
    bool folded;
    int group;  // the subexpression that is the secret
    Check check = nullptr;
    bool (*prefilter)(std::string_view lower) = nullptr;
};

// A shell word as the rules take one: unquoted characters and quoted stretches.
#define WORD "(([^[:space:]\"';&|<>()]|\"[^\"]*\"|'[^']*')+)"

std::string_view part(std::string_view text, size_t begin, size_t end) { return text.substr(begin, end - begin); }
std::string_view group_text(std::string_view text, const regmatch_t& group) {
    if (group.rm_so < 0) return {};
    return part(text, static_cast<size_t>(group.rm_so), static_cast<size_t>(group.rm_eo));
}

std::string lower_case(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return lower;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// A word the shell takes as it stands, with the bounds of its text inside the quotes that
// enclose it whole. A word that starts with an expansion ($VAR, $(...), `...`), unquoted
// or in double quotes, is the shell's to fill in: no secret of the command.
bool literal_word(std::string_view text, size_t* begin, size_t* end) {
    std::string_view word = part(text, *begin, *end);
    if (word.empty()) return false;
    char quote = word.front();
    if (is_quote(quote) && word.size() >= 2 && word.back() == quote &&
        word.find(quote, 1) == word.size() - 1) {
        ++*begin;
        --*end;
        word = word.substr(1, word.size() - 2);
    } else {
        quote = 0;
    }
    // No password starts with a blank: `grep "password=" src/` searches for the name.
    if (word.empty() || isspace(static_cast<unsigned char>(word.front()))) return false;
    if (is_quote(word.front()) && word.size() > 1 && isspace(static_cast<unsigned char>(word[1]))) return false;
    if (quote != '\'' && (word.front() == '$' || word.front() == '`')) return false;
    if (quote == 0 && word.front() == '"' && word.size() > 1 && (word[1] == '$' || word[1] == '`')) return false;
    // Already masked, or a placeholder of stars.
    if (word.find_first_not_of('*') == std::string_view::npos) return false;
    // A switch's value, not a password: PASS=1, USE_TOKEN=yes.
    static const char* const kSwitches[] = {"0", "1", "true", "false", "yes", "no", "on", "off"};
    std::string lower = lower_case(word);
    return std::none_of(std::begin(kSwitches), std::end(kSwitches), [&](const char* s) { return lower == s; });
}

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A token's value: literal, at least 8 bytes, not a number (a count, a time).
bool token_word(std::string_view text, size_t* begin, size_t* end) {
    if (!literal_word(text, begin, end)) return false;
    std::string_view word = part(text, *begin, *end);
    return word.size() >= 8 && !all_digits(word);
}

// What a random string has and a word does not: at least two of lower case, upper case
// and digits, and some length ("Bearer YOUR_TOKEN" is an example, not a token).
bool random_looking(std::string_view word) {
    bool lower = false, upper = false, digit = false;
    for (char c : word) {
        lower |= c >= 'a' && c <= 'z';
        upper |= c >= 'A' && c <= 'Z';
        digit |= c >= '0' && c <= '9';
    }
    return word.size() >= 8 && lower + upper + digit >= 2;
}

bool is_base64(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='; }

// How far back the words of an option's command are looked for: no command word stands
// further before its option, and the bound keeps a huge command with many options linear.
constexpr size_t kLookBack = 4096;

// Where the simple command that holds `pos` starts: after the last separator before it.
size_t command_start(std::string_view text, size_t pos) {
    size_t floor = pos > kLookBack ? pos - kLookBack : 0;
    for (size_t at = pos; at > floor; at--) {
        char c = text[at - 1];
        if (c == ';' || c == '&' || c == '|' || c == '\n' || c == '(') return at;
    }
    return floor;
}

// Whether the simple command before `pos` holds `name` at all: the quick test before its
// words are taken apart.
bool mentions(std::string_view text, size_t pos, std::string_view name) {
    return part(text, command_start(text, pos), pos).find(name) != std::string_view::npos;
}

// The words of the simple command that holds `pos`, before it (after the last separator),
// each a program's name without its directory.
std::vector<std::string_view> words_before(std::string_view text, size_t pos) {
    size_t at = command_start(text, pos);
    std::vector<std::string_view> words;
    while (at < pos) {
        size_t word_end = std::min(pos, text.find_first_of(" \t", at));
        std::string_view word = part(text, at, word_end);
        if (size_t slash = word.rfind('/'); slash != std::string_view::npos && slash + 1 < word.size()) {
            word = word.substr(slash + 1);
        }
        if (!word.empty()) words.push_back(word);
        at = word_end + 1;
    }
    return words;
}

bool is_mysql_client(std::string_view word) {
    return word.substr(0, 5) == "mysql" || word.substr(0, 7) == "mariadb";
}

// Whether the simple command before `pos` runs one of `programs`.
bool runs_any(std::string_view text, size_t pos, std::initializer_list<std::string_view> programs) {
    if (std::none_of(programs.begin(), programs.end(), [&](std::string_view p) { return mentions(text, pos, p); })) {
        return false;
    }
    for (std::string_view word : words_before(text, pos)) {
        if (std::find(programs.begin(), programs.end(), word) != programs.end()) return true;
    }
    return false;
}

// Whether a word of the simple command before `pos` is one of the mysql-like clients,
// whose --password takes its value only after "=" (a word after it is the database).
bool after_mysql_client(std::string_view text, size_t pos) {
    if (!mentions(text, pos, "mysql") && !mentions(text, pos, "mariadb")) return false;
    std::vector<std::string_view> words = words_before(text, pos);
    return std::any_of(words.begin(), words.end(), is_mysql_client);
}

size_t match_start(const regmatch_t* groups) { return static_cast<size_t>(groups[0].rm_so); }

// The first word of an option's name, for the flags that take no value: --no-password,
// --ask-password, --show-token.
bool names_a_flag(std::string_view name) {
    static const char* const kFlagWords[] = {"no",   "ask",  "prompt", "random", "generate", "change", "reset",
                                             "show", "force", "skip",  "stdin",  "empty",    "require", "read",
                                             "with", "use",  "print"};
    std::string lower = lower_case(name.substr(0, name.find_first_of("-_")));
    if (lower.size() == name.size()) return false;
    return std::any_of(std::begin(kFlagWords), std::end(kFlagWords), [&](const char* w) { return lower == w; });
}

// An option's value (group 6), after its name (group 2) and "=" or blanks (group 5). A value
// after blanks that is another option is none.
bool option_value(std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end, bool token) {
    bool spaced = group_text(text, groups[5]) != "=";
    if (spaced && (text[*begin] == '-' || names_a_flag(group_text(text, groups[2])))) return false;
    return token ? token_word(text, begin, end) : literal_word(text, begin, end);
}

// The text as the shell reads its words: quotes removed, a backslash-newline joined, a
// backslash's character taken as it stands; raw[i] is where byte i of it is in `text`, so
// that a secret found in it is masked in the text, and close[i] where the quotes that hold
// it close (0 for a byte outside quotes). An empty pair of quotes stays: it is a word of its
// own (ssh-keygen -N ''), and without it the word after would take its place.
std::string shell_words(std::string_view text, std::vector<size_t>* raw, std::vector<size_t>* close) {
    std::string out;
    raw->clear();
    close->clear();
    size_t opened = 0;  // where in `out` the open quotes' text starts
    auto take = [&](size_t at) {
        out += text[at];
        raw->push_back(at);
        close->push_back(0);
    };
    auto closes = [&](size_t at) {
        for (size_t i = opened; i < close->size(); i++) (*close)[i] = at;
    };
    char quote = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (quote == '\'') {
            if (c == '\'') {
                quote = 0;
                closes(i);
            } else {
                take(i);
            }
        } else if (c == '\\' && i + 1 < text.size()) {
            char next = text[i + 1];
            if (next == '\n') {
                i++;
            } else if (quote == 0 || next == '"' || next == '\\' || next == '$' || next == '`') {
                take(++i);
            } else {
                take(i);
            }
        } else if (quote == '"') {
            if (c == '"') {
                quote = 0;
                closes(i);
            } else {
                take(i);
            }
        } else if (is_quote(c)) {
            if (i + 1 < text.size() && text[i + 1] == c) {
                take(i);
                take(++i);
            } else {
                quote = c;
                opened = out.size();
            }
        } else {
            take(i);
        }
    }
    if (quote) closes(text.size());
    return out;
}

// Whether the shell reads `text` other than as it stands (a quote, a joined line): only
// then are the rules run on its words too, which doubles their cost for such a command
// (bench/results.md, "The rules on the shell's words").
bool needs_shell_words(std::string_view text) {
    return text.find_first_of("\"'") != std::string_view::npos || text.find("\\\n") != std::string_view::npos;
}

// The words after the program word that ends at `pos`, up to the end of its simple
// command: [begin, end) of each, quotes and all.
std::vector<std::pair<size_t, size_t>> words_after(std::string_view text, size_t pos) {
    std::vector<std::pair<size_t, size_t>> words;
    size_t at = pos;
    while (at < text.size()) {
        while (at < text.size() && text[at] != '\n' && isspace(static_cast<unsigned char>(text[at]))) at++;
        if (at == text.size() || strchr(";&|<>()\n", text[at])) break;
        size_t begin = at;
        char quote = 0;
        for (; at < text.size(); at++) {
            char c = text[at];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (is_quote(c)) {
                quote = c;
            } else if (isspace(static_cast<unsigned char>(c)) || strchr(";&|<>()", c)) {
                break;
            }
        }
        words.emplace_back(begin, at);
    }
    return words;
}

// A value after an option of a program that takes one in the next word or attached
// (-pSECRET, -p SECRET): literal and no other option.
bool program_value(std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end,
                   std::initializer_list<std::string_view> programs) {
    if (text[*begin] == '-') return false;
    return runs_any(text, match_start(groups), programs) && literal_word(text, begin, end);
}

// What a base62 token has that a name does not: a capital and a digit among its letters.
bool mixed_token(std::string_view text, const regmatch_t*, size_t* begin, size_t* end) {
    std::string_view word = part(text, *begin, *end);
    bool upper = false, digit = false;
    for (char c : word.substr(word.find('.') + 1)) {
        upper |= c >= 'A' && c <= 'Z';
        digit |= c >= '0' && c <= '9';
    }
    return upper && digit;
}

const std::vector<Rule>& rules() {
    static const std::vector<Rule> table = {
        {"private-key", "a private key block: -----BEGIN ... PRIVATE KEY----- and the key after it",
         {"private key"}, "-----BEGIN[ A-Z0-9]*PRIVATE KEY( BLOCK)?-----", false, 0,
         // The secret is the key itself, up to its END line or the end of the command; the
         // marker alone (grep -- '-----BEGIN RSA PRIVATE KEY-----') holds none.
         [](std::string_view text, const regmatch_t*, size_t* begin, size_t* end) {
             *begin = *end;
             size_t stop = text.find("-----END", *begin);
             *end = stop == std::string_view::npos ? text.size() : stop;
             size_t run = 0;
             for (size_t i = *begin; i < *end; i++) {
                 run = is_base64(text[i]) ? run + 1 : 0;
                 if (run >= 32) return true;
             }
             return false;
         }},
        {"aws-access-key-id", "AWS access key ids: AKIA or ASIA and 16 capitals or digits", {"akia", "asia"},
         "(^|[^A-Za-z0-9])((AKIA|ASIA)[A-Z0-9]{16})([^A-Za-z0-9]|$)", false, 2},
        {"aws-secret-access-key", "the value of aws_secret_access_key or aws_session_token (= or a blank before it)",
         {"aws_secret_access_key", "aws_session_token"},
         "(aws_secret_access_key|aws_session_token)[\"']?([[:space:]]*[=:][[:space:]]*|[[:space:]]+)" WORD, true, 3,
         [](std::string_view text, const regmatch_t*, size_t* begin, size_t* end) {
             if (!literal_word(text, begin, end)) return false;
             std::string_view word = part(text, *begin, *end);
             return word.size() >= 20 && std::all_of(word.begin(), word.end(), is_base64);
         }},
        {"google-api-key", "Google API keys: AIza and 35 more characters", {"aiza"},
         "(^|[^A-Za-z0-9_-])(AIza[0-9A-Za-z_-]{35})", false, 2},
        {"azure-storage-key", "AccountKey= and SharedAccessKey= in Azure connection strings",
         {"accountkey=", "sharedaccesskey="}, "(accountkey|sharedaccesskey)=([a-z0-9+/]{20}[a-z0-9+/]*={0,2})",
         true, 2},
        {"url-signature", "the signature of a signed URL: sig=, signature=, X-Amz-Signature=, X-Goog-Signature=",
         {"sig=", "signature="}, "[?&](sig|signature|x-amz-signature|x-goog-signature)=([a-z0-9%+/=_-]{20}[a-z0-9%+/=_-]*)",
         true, 2},
        {"github-token", "GitHub tokens: ghp_, gho_, ghu_, ghs_, ghr_ and 36 letters or digits, github_pat_",
         {"ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_"},
         "(^|[^A-Za-z0-9_])(gh[pousr]_[A-Za-z0-9]{36}[A-Za-z0-9]*|github_pat_[A-Za-z0-9_]{22}[A-Za-z0-9_]*)", false, 2},
        {"gitlab-token", "GitLab personal access tokens: glpat- and 20 or more characters", {"glpat-"},
         "(^|[^A-Za-z0-9_-])(glpat-[A-Za-z0-9_-]{20}[A-Za-z0-9_-]*)", false, 2},
        {"slack-token", "Slack tokens: xoxb-, xoxp-, xoxa-, xoxe-, xoxo-, xoxr-, xoxs- and numbered parts", {"xox"},
         "(^|[^A-Za-z0-9])(xox[abeoprs]-[0-9]+-[0-9A-Za-z-]{10}[0-9A-Za-z-]*)", false, 2},
        {"slack-webhook", "Slack webhook URLs: the path after hooks.slack.com/services/ (or workflows, triggers)",
         {"hooks.slack.com/"}, "hooks\\.slack\\.com/(services|workflows|triggers)/([A-Za-z0-9_/+-]{20}[A-Za-z0-9_/+-]*)", false,
         2},
        {"discord-bot-token", "Discord bot tokens: three dotted parts of 24 or more, 6, and 27 or more characters", {},
         "(^|[^A-Za-z0-9_-])([MNO][A-Za-z0-9_-]{23}[A-Za-z0-9_-]*\\.[A-Za-z0-9_-]{6}\\.[A-Za-z0-9_-]{27}[A-Za-z0-9_-]*)",
         false, 2, nullptr,
         // No literal anchors the format: a run of 24 token characters before a dot.
         [](std::string_view lower) {
             size_t run = 0;
             for (char c : lower) {
                 if (c == '.' && run >= 24) return true;
                 run = isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ? run + 1 : 0;
             }
             return false;
         }},
        {"discord-webhook", "Discord webhook URLs: the token after /api/webhooks/ID/", {"/api/webhooks/"},
         "discord(app)?\\.com/api/webhooks/[0-9]+/([A-Za-z0-9_-]{20}[A-Za-z0-9_-]*)", false, 2},
        {"stripe-secret-key", "Stripe secret and restricted keys, live and test (sk_live_, rk_live_, sk_test_, rk_test_), and webhook secrets (whsec_)",
         {"sk_live_", "rk_live_", "sk_test_", "rk_test_", "whsec_"},
         "(^|[^A-Za-z0-9_])(([sr]k_(live|test)|whsec)_[0-9A-Za-z]{16}[0-9A-Za-z]*)", false, 2},
        {"vault-token", "HashiCorp Vault tokens: s. and 24 letters or digits, hvs. or hvb. and 24 or more", {},
         "(^|[^A-Za-z0-9_.-])(s\\.[A-Za-z0-9]{24}|hv[sb]\\.[A-Za-z0-9_-]{24}[A-Za-z0-9_-]*)([^A-Za-z0-9_.-]|$)", false, 2,
         mixed_token,
         // "s." alone is in every other file name: the run of 24 after it first.
         [](std::string_view lower) {
             for (size_t at = lower.find("s."); at != std::string_view::npos; at = lower.find("s.", at + 1)) {
                 size_t run = 0;
                 while (run < 24 && at + 2 + run < lower.size() && isalnum(static_cast<unsigned char>(lower[at + 2 + run]))) run++;
                 if (run >= 24) return true;
             }
             return false;
         }},
        {"jwt", "JSON web tokens: eyJ...eyJ... in three dotted parts, anywhere (an Authorization header, --token, a URL)",
         {"eyj"}, "(^|[^A-Za-z0-9_-])(eyJ[A-Za-z0-9_-]{8}[A-Za-z0-9_-]*\\.eyJ[A-Za-z0-9_-]*\\.[A-Za-z0-9_-]*)", false, 2},
        {"authorization-header", "the credentials of an Authorization: Bearer, Basic, Token or Bot header",
         {"authorization"}, "authorization:[[:space:]]*(bearer|basic|token|bot)[[:space:]]+([a-z0-9._~+/=-]+)",
         true, 2,
         [](std::string_view text, const regmatch_t*, size_t* begin, size_t* end) {
             return random_looking(part(text, *begin, *end));
         }},
        {"api-key-header", "the value of an X-Api-Key, Api-Key, Private-Token, X-Auth-Token or X-Access-Token header",
         {"api-key", "apikey", "private-token", "auth-token", "access-token"},
         "(x-api-key|api-key|apikey|private-token|x-auth-token|auth-token|x-access-token|access-token)[[:space:]]*:[[:space:]]*"
         "([a-z0-9._~+/=-]+)",
         true, 2,
         [](std::string_view text, const regmatch_t*, size_t* begin, size_t* end) {
             return random_looking(part(text, *begin, *end));
         }},
        {"password-option", "--password=VALUE, --password VALUE (also --passwd, --passphrase, --db-password, ...)",
         {"pass"}, "(^|[[:space:]])--?(([a-z0-9]+[-_])*(password|passwd|passphrase))(=|[[:space:]]+)" WORD, true, 6,
         [](std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end) {
             if (group_text(text, groups[5]) != "=" && after_mysql_client(text, *begin)) return false;
             return option_value(text, groups, begin, end, false);
         }},
        {"token-option", "--token, --api-key, --access-key, --secret-key, --client-secret, --account-key with a value of 8 or more",
         {"token", "key", "secret"},
         "(^|[[:space:]])--?(([a-z0-9]+[-_])*(token|api[-_]?key|access[-_]?key|secret[-_]?key|client[-_]?secret|account[-_]?key))"
         "(=|[[:space:]]+)" WORD,
         true, 6,
         [](std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end) {
             return option_value(text, groups, begin, end, true);
         }},
        {"password-variable", "NAME=VALUE where NAME ends in PASSWORD, PASSWD, PASSPHRASE, _PASS or _PWD (PGPASSWORD, MYSQL_PWD, SSHPASS, -Ddb.password=)",
         {"pass", "pwd"},
         "(^|[^a-z0-9_.])(([a-z0-9_.]*(password|passwd|passphrase|_pass|_pwd))|pass|sshpass|rediscli_auth)=" WORD, true,
         5,
         [](std::string_view text, const regmatch_t*, size_t* begin, size_t* end) {
             return literal_word(text, begin, end);
         }},
        {"token-variable", "NAME=VALUE of 8 or more where NAME is or ends in TOKEN, SECRET, API_KEY, SECRET_KEY, ACCESS_KEY, PRIVATE_KEY, CLIENT_SECRET",
         {"token", "secret", "key"},
         "(^|[^a-z0-9_.])([a-z0-9_.]*[_.](token|auth_?token|secret|api_?key|secret_?key|access_?key|private_?key|client_?secret)|token|secret|"
         "api_?key|apikey)=" WORD,
         true, 4,
         [](std::string_view text, const regmatch_t*, size_t* begin, size_t* end) {
             return token_word(text, begin, end);
         }},
        {"url-password", "the password of a URL: scheme://user:PASSWORD@host", {"://"},
         "[a-z][a-z0-9+.-]*://[^/?#[:space:]@:\"']*:([^/?#[:space:]\"']+)@", true, 1,
         [](std::string_view text, const regmatch_t*, size_t* begin, size_t* end) {
             return literal_word(text, begin, end);
         }},
        {"mysql-password", "-pPASSWORD of mysql, mysqldump, mysqladmin and the other mysql and mariadb clients",
         {"mysql", "mariadb"}, "(^|[[:space:]])-p" WORD, false, 2,
         [](std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end) {
             return after_mysql_client(text, match_start(groups)) && literal_word(text, begin, end);
         }},
        {"redis-password", "redis-cli -a PASSWORD, --pass PASSWORD", {"redis-cli"},
         "(^|[[:space:]])(-a|--pass)[[:space:]]+" WORD, false, 3,
         [](std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end) {
             return runs_any(text, match_start(groups), {"redis-cli"}) && literal_word(text, begin, end);
         }},
        {"sshpass-password", "sshpass -p PASSWORD", {"sshpass"}, "(^|[[:space:]])-p[[:space:]]*" WORD, false, 2,
         // Only options stand between sshpass and its -p: a later -p is the command's own
         // (ssh -p 2222).
         [](std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end) {
             if (!mentions(text, match_start(groups), "sshpass")) return false;
             std::vector<std::string_view> words = words_before(text, match_start(groups));
             auto program = std::find(words.rbegin(), words.rend(), "sshpass");
             if (program == words.rend() || text[*begin] == '-') return false;
             if (!std::all_of(words.rbegin(), program, [](std::string_view w) { return w.front() == '-'; })) return false;
             return literal_word(text, begin, end);
         }},
        {"login-password", "login -p PASSWORD of docker, podman, nerdctl, buildah, skopeo, oras, helm, cf, oc, crane, regctl, az",
         {"login"}, "(^|[[:space:]])-p[[:space:]]*" WORD, false, 2,
         [](std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end) {
             static constexpr std::string_view kTools[] = {"docker", "podman", "nerdctl", "buildah", "skopeo", "oras",
                                                           "helm",   "cf",     "oc",      "crane",   "regctl", "az"};
             if (!mentions(text, match_start(groups), "login")) return false;
             std::vector<std::string_view> words = words_before(text, match_start(groups));
             auto login = std::find(words.begin(), words.end(), "login");
             if (login == words.end() || text[*begin] == '-') return false;
             bool tool = std::any_of(words.begin(), login, [](std::string_view w) {
                 return std::find(std::begin(kTools), std::end(kTools), w) != std::end(kTools);
             });
             // az login --service-principal -p takes a certificate's file as well.
             std::string_view value = part(text, *begin, *end);
             if (words.front() == "az" && (value.find('/') != std::string_view::npos || value.ends_with(".pem"))) return false;
             return tool && literal_word(text, begin, end);
         }},
        {"curl-user", "curl -u USER:PASSWORD, --user USER:PASSWORD", {"curl"},
         "(^|[[:space:]])(-u[[:space:]]*|--user[[:space:]]+|--user=)[\"']?[^[:space:]:\"']*:([^[:space:]\"';&|]+)", false, 3,
         [](std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end) {
             return runs_any(text, match_start(groups), {"curl"}) && literal_word(text, begin, end);
         }},
        {"openssl-password", "pass:PASSWORD after openssl's -pass, -passin, -passout", {"pass:"},
         "(^|[[:space:]])-[a-z]*pass[a-z]*[[:space:]]+[\"']?pass:([^[:space:]\"';&|]+)", false, 2,
         [](std::string_view text, const regmatch_t*, size_t* begin, size_t* end) {
             return literal_word(text, begin, end);
         }},
        {"keytool-password", "keytool's and jarsigner's -storepass, -keypass, -srcstorepass, -deststorepass, ...",
         {"storepass", "keypass"}, "(^|[[:space:]])-(src|dest)?(store|key)pass[[:space:]]+" WORD, 0, 4,
         [](std::string_view text, const regmatch_t*, size_t* begin, size_t* end) {
             return literal_word(text, begin, end);
         }},
        {"zip-password", "zip -P PASSWORD, unzip -P PASSWORD", {"zip"}, "(^|[[:space:]])-P[[:space:]]*" WORD, false, 2,
         [](std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end) {
             return program_value(text, groups, begin, end, {"zip", "unzip"});
         }},
        {"7z-password", "-pPASSWORD of 7z, 7za, 7zr, 7zz (-p alone prompts)", {"7z"}, "(^|[[:space:]])-p" WORD, false, 2,
         [](std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end) {
             return program_value(text, groups, begin, end, {"7z", "7za", "7zr", "7zz"});
         }},
        {"smb-user", "-U user%PASSWORD, --user=user%PASSWORD of smbclient, rpcclient, smbcacls, smbget",
         {"smbclient", "rpcclient", "smbcacls", "smbget"},
         "(^|[[:space:]])(-U[[:space:]]*|--user[[:space:]]+|--user=)[\"']?[^[:space:]%\"']*%([^[:space:]\"';&|]+)", false, 3,
         [](std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end) {
             return runs_any(text, match_start(groups), {"smbclient", "rpcclient", "smbcacls", "smbget"}) &&
                    literal_word(text, begin, end);
         }},
        {"lftp-user", "lftp -u user,PASSWORD", {"lftp"},
         "(^|[[:space:]])(-u[[:space:]]*|--user[[:space:]]+)[\"']?[^[:space:],\"']*,([^[:space:]\"';&|]+)", false, 3,
         [](std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end) {
             return runs_any(text, match_start(groups), {"lftp"}) && literal_word(text, begin, end);
         }},
        // An empty passphrase (-N '') is no secret: there is nothing in it to keep out.
        {"ssh-keygen-passphrase", "ssh-keygen -N PASSPHRASE, -P PASSPHRASE (not an empty one)", {"ssh-keygen"},
         "(^|[[:space:]])-[NP][[:space:]]*" WORD, false, 2,
         [](std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end) {
             return program_value(text, groups, begin, end, {"ssh-keygen"});
         }},
        {"mongo-password", "-p PASSWORD of mongo, mongosh and the other mongo tools (-p alone prompts)", {"mongo"},
         "(^|[[:space:]])-p[[:space:]]*" WORD, false, 2,
         [](std::string_view text, const regmatch_t* groups, size_t* begin, size_t* end) {
             return program_value(text, groups, begin, end,
                                  {"mongo", "mongosh", "mongodump", "mongorestore", "mongoexport", "mongoimport",
                                   "mongostat", "mongotop", "mongofiles"});
         }},
        {"htpasswd-password", "the password of htpasswd -b (htpasswd -b FILE USER PASSWORD, -nb USER PASSWORD)",
         {"htpasswd"}, "(^|[[:space:]/])htpasswd([[:space:]]|$)", false, 0,
         // The password is the last word that -b takes: after the file and the user, or
         // after the user alone with -n.
         [](std::string_view text, const regmatch_t*, size_t* begin, size_t* end) {
             bool batch = false, no_file = false;
             std::vector<std::pair<size_t, size_t>> args;
             for (auto [word_begin, word_end] : words_after(text, *end)) {
                 std::string_view word = part(text, word_begin, word_end);
                 if (args.empty() && word.size() > 1 && word[0] == '-') {
                     batch |= word.find('b') != std::string_view::npos;
                     no_file |= word.find('n') != std::string_view::npos;
                 } else {
                     args.emplace_back(word_begin, word_end);
                 }
             }
             size_t at = no_file ? 1 : 2;
             if (!batch || args.size() <= at) return false;
             *begin = args[at].first;
             *end = args[at].second;
             return literal_word(text, begin, end);
         }},
    };
    return table;
}

#undef WORD

bool anchored(const Rule& rule, std::string_view lower) {
    if (rule.prefilter) return rule.prefilter(lower);
    return std::any_of(rule.anchors.begin(), rule.anchors.end(),
                       [&](const char* anchor) { return lower.find(anchor) != std::string_view::npos; });
}

// Joins overlapping spans, in order of their start.
void join(std::vector<SecretSpan>* spans) {
    std::stable_sort(spans->begin(), spans->end(), [](const SecretSpan& a, const SecretSpan& b) { return a.begin < b.begin; });
    std::vector<SecretSpan> joined;
    for (SecretSpan& span : *spans) {
        if (!joined.empty() && span.begin < joined.back().end) {
            joined.back().end = std::max(joined.back().end, span.end);
        } else {
            joined.push_back(std::move(span));
        }
    }
    *spans = std::move(joined);
}

}  // namespace

// The expressions compiled so far: built-in rules by their index, the user's by theirs.
struct SecretFilter::Compiled {
    std::vector<std::string> secret_patterns, ignore;
    std::vector<std::unique_ptr<Regex>> builtin;
    std::vector<std::unique_ptr<Regex>> user_secrets, user_ignore;
    bool user_compiled = false;

    const Regex& builtin_rule(size_t index) {
        if (!builtin[index]) builtin[index] = std::make_unique<Regex>(rules()[index].pattern, 0);
        return *builtin[index];
    }
    void compile_user() {
        if (user_compiled) return;
        user_compiled = true;
        for (const std::string& pattern : secret_patterns) user_secrets.push_back(std::make_unique<Regex>(pattern.c_str(), 0));
        for (const std::string& pattern : ignore) user_ignore.push_back(std::make_unique<Regex>(pattern.c_str(), REG_NOSUB));
    }

    // The spans of every rule in `text` and in its words as the shell reads them (mapped
    // back to the text's bytes), or the first span found when `first` is set.
    std::vector<SecretSpan> find(std::string_view text, bool first) {
        std::vector<SecretSpan> spans;
        if (find_in(text, first, &spans) && first) return spans;
        if (needs_shell_words(text)) {
            std::vector<size_t> raw, close;
            std::string words = shell_words(text, &raw, &close);
            std::vector<SecretSpan> found;
            find_in(words, first, &found);
            for (SecretSpan& span : found) {
                size_t end = raw[span.end - 1] + 1;
                // A blank in quotes ends no word: "-pcorrect horse" is masked to its quote.
                if (span.end < words.size() && close[span.end] != 0 &&
                    isspace(static_cast<unsigned char>(words[span.end]))) {
                    end = close[span.end];
                }
                spans.push_back({raw[span.begin], end, std::move(span.rule)});
                if (first) return spans;
            }
        }
        join(&spans);
        return spans;
    }

    // Adds the spans of every rule in `text` to `spans`; true when it stopped at the first.
    bool find_in(std::string_view text, bool first, std::vector<SecretSpan>* out) {
        std::vector<SecretSpan>& spans = *out;
        std::string lower = lower_case(text);
        regmatch_t groups[kMaxGroups];
        for (size_t index = 0; index < rules().size(); index++) {
            const Rule& rule = rules()[index];
            if (!anchored(rule, lower)) continue;
            const Regex& regex = builtin_rule(index);
            std::string_view searched = rule.folded ? std::string_view(lower) : text;
            size_t from = 0;
            while (regex.search(searched, from, groups, kMaxGroups)) {
                const regmatch_t& secret = groups[rule.group];
                size_t start = static_cast<size_t>(groups[0].rm_so);
                size_t begin = static_cast<size_t>(secret.rm_so), end = static_cast<size_t>(secret.rm_eo);
                if (secret.rm_so >= 0 && (!rule.check || rule.check(text, groups, &begin, &end)) && end > begin) {
                    spans.push_back({begin, end, rule.name});
                    if (first) return true;
                    from = std::max(end, start + 1);
                } else {
                    from = start + 1;
                }
            }
        }
        compile_user();
        for (size_t index = 0; index < user_secrets.size(); index++) {
            size_t from = 0;
            while (user_secrets[index]->search(text, from, groups, 1)) {
                size_t begin = static_cast<size_t>(groups[0].rm_so), end = static_cast<size_t>(groups[0].rm_eo);
                if (end > begin) {
                    spans.push_back({begin, end, "secret_patterns entry " + std::to_string(index + 1)});
                    if (first) return true;
                }
                from = std::max(end, begin + 1);
            }
        }
        return false;
    }
};

const std::vector<SecretRuleInfo>& secret_rules() {
    static const std::vector<SecretRuleInfo> infos = [] {
        std::vector<SecretRuleInfo> list;
        for (const Rule& rule : rules()) list.push_back({rule.name, rule.catches});
        return list;
    }();
    return infos;
}

SecretFilter::SecretFilter() : SecretFilter({}, {}) {}

SecretFilter::SecretFilter(std::vector<std::string> secret_patterns, std::vector<std::string> ignore)
    : compiled_(std::make_unique<Compiled>()) {
    compiled_->secret_patterns = std::move(secret_patterns);
    compiled_->ignore = std::move(ignore);
    compiled_->builtin.resize(rules().size());
}

SecretFilter::SecretFilter(SecretFilter&&) noexcept = default;
SecretFilter& SecretFilter::operator=(SecretFilter&&) noexcept = default;
SecretFilter::~SecretFilter() = default;

std::vector<SecretSpan> SecretFilter::find(std::string_view command) { return compiled_->find(command, false); }

Verdict SecretFilter::verdict(std::string_view command) {
    compiled_->compile_user();
    regmatch_t whole[1];
    for (const std::unique_ptr<Regex>& regex : compiled_->user_ignore) {
        if (regex->search(command, 0, whole, 1)) return Verdict::kIgnored;
    }
    return compiled_->find(command, true).empty() ? Verdict::kKeep : Verdict::kSecret;
}

std::string SecretFilter::mask(std::string_view command) { return secrets_mask(command, find(command)); }

std::string secrets_mask(std::string_view command, const std::vector<SecretSpan>& spans) {
    std::string masked;
    size_t at = 0;
    for (const SecretSpan& span : spans) {
        if (span.begin < at || span.end > command.size()) continue;
        masked.append(command.substr(at, span.begin - at));
        masked += kMask;
        at = span.end;
    }
    masked.append(command.substr(at));
    return masked;
}

std::string secret_pattern_error(const std::string& pattern) {
    regex_t re;
    int code = regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
    if (code == 0) {
        regfree(&re);
        return "";
    }
    char message[256];
    regerror(code, &re, message, sizeof message);
    return message;
}
