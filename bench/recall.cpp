// The recall benchmark: how many keys it takes to get a command back from the picker. It
// generates a history with the structure real ones have, replays it in order, and for each
// command that ran before, finds the cheapest way to recall it: open the picker, type the
// first k characters of one of the command's first five words (or nothing), press Down
// rank-1 times and Enter: k + rank keys, or the command's length + 1 (typing it) when it is
// not among the first 20 rows for any k. The picker's lists are simulated in memory with
// the rules of tarvik's search (LIKE: letters in either case for ASCII, % and _ wildcards,
// query words in order) and with src/rank.* for the fuzzy and the context orders; the context
// order ranks, as the picker does, the newest kContextCandidates matching rows of the scope.
//
//   recall_bench [--commands N] [--seed S] [--projects P] [--days D] [--setting I]
// (--setting measures only the I-th setting of the table, from 1)
// (build it with `cmake --build build --target recall_bench`; about 3 minutes at 20,000).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/rank.h"
#include "store/store.h"
#include "utils.h"

namespace {

struct GeneratorParams {
    uint64_t seed = 1;
    int commands = 20000;
    int projects = 8;
    int days = 60;
    double mean_session = 25;  // commands per shell session, geometric
    double build_failure = 0.3;
    double typo = 0.02;
};

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double real() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
    bool chance(double p) { return real() < p; }
    int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
    // Index i with weight 1/(i+1): a few favourites, a long tail.
    int zipf(int n) {
        double total = 0;
        for (int i = 0; i < n; i++) total += 1.0 / (i + 1);
        double x = real() * total;
        for (int i = 0; i < n; i++) {
            x -= 1.0 / (i + 1);
            if (x <= 0) return i;
        }
        return n - 1;
    }
    template <typename T>
    const T& pick(const std::vector<T>& list) { return list[static_cast<size_t>(below(static_cast<int>(list.size())))]; }

private:
    uint64_t state_;
};

struct Project {
    std::string dir;
    std::vector<std::string> builds;  // favourite first
    std::vector<std::string> files;   // hot file first
};

const std::vector<std::vector<std::string>> kBuildKinds = {
    {"make test", "make test -j8", "make", "make -j8", "make clean", "make install PREFIX=/tmp/t"},
    {"cargo test", "cargo build", "cargo run", "cargo clippy", "cargo test -- --nocapture"},
    {"npm test", "npm run dev", "npm run build", "npm run lint", "npm install"},
    {"pytest -x", "pytest", "pytest tests/test_api.py", "python3 manage.py runserver",
     "pip install -r requirements.txt"},
    {"go test ./...", "go build ./...", "go vet ./...", "go run .", "go test -run TestParse ./parser"},
};
const std::vector<std::string> kExtensions = {"cpp", "rs", "ts", "py", "go"};
const std::vector<std::string> kWords = {"main",  "parser", "store",  "config", "search", "util",
                                         "index", "server", "client", "render", "table",  "auth",
                                         "cache", "queue",  "schema", "report", "api",    "picker"};
const std::vector<std::string> kProjectNames = {"tarvik", "webshop", "infra",  "notes",  "dotfiles",
                                                "mlexp",  "blog",    "apisrv", "scraper", "game"};
const std::vector<std::string> kOps = {
    "docker ps", "htop", "df -h", "docker compose up -d", "kubectl get pods -n prod", "ssh db-prod-2",
    "tail -f /var/log/syslog", "sudo apt update", "free -m", "docker compose logs -f web",
    "kubectl logs -f deploy/api -n prod", "ssh build-1", "systemctl status nginx", "ip a",
    "journalctl -u nginx --since today", "sudo apt upgrade", "docker system prune", "uptime",
    "ping -c 3 example.org", "kubectl get svc -A", "watch -n1 nvidia-smi", "du -sh *",
    "tmux attach -t main", "brew update", "ssh-add ~/.ssh/id_ed25519", "history | tail",
    "curl -I https://example.org", "nslookup example.org", "top", "ps aux | grep python"};

std::string typo_of(const std::string& command, Random& random) {
    std::string out = command;
    if (out.size() < 3) return out + "x";
    size_t at = 1 + static_cast<size_t>(random.below(static_cast<int>(out.size()) - 2));
    std::swap(out[at], out[at - 1]);
    return out;
}

// A history of shell sessions, each in one project: edit-build loops that repeat one build
// command and its variants, git chains (status, diff, add, commit, push), moving between
// directories, a pool of operations commands reused across projects, and one-off commands.
std::vector<Entry> generate_history(const GeneratorParams& params) {
    Random random(params.seed);
    std::vector<Project> projects;
    for (int p = 0; p < params.projects; p++) {
        Project project;
        project.dir = "/home/ada/src/" + kProjectNames[static_cast<size_t>(p) % kProjectNames.size()] +
                      (p >= static_cast<int>(kProjectNames.size()) ? std::to_string(p) : "");
        size_t kind = static_cast<size_t>(p) % kBuildKinds.size();
        project.builds = kBuildKinds[kind];
        for (int f = 0; f < 8; f++) {
            project.files.push_back("src/" + kWords[static_cast<size_t>(random.below(static_cast<int>(kWords.size())))] +
                                    std::to_string(f) + "." + kExtensions[kind]);
        }
        projects.push_back(project);
    }
    std::vector<Entry> history;
    int64_t now = 1'780'000'000;
    const int64_t span = static_cast<int64_t>(params.days) * 86400;
    const double sessions = params.commands / params.mean_session;
    const double mean_gap = static_cast<double>(span) / sessions;
    int session_number = 0, unique_number = 0;
    while (static_cast<int>(history.size()) < params.commands) {
        session_number++;
        now += static_cast<int64_t>(-std::log(1 - random.real()) * mean_gap) + 60;
        const Project* project = &projects[static_cast<size_t>(random.zipf(params.projects))];
        std::string cwd = project->dir;
        std::string session = "s" + std::to_string(session_number);
        int length = 1 + static_cast<int>(-std::log(1 - random.real()) * params.mean_session);
        size_t build = static_cast<size_t>(random.zipf(static_cast<int>(project->builds.size())));
        std::string branch = "main";
        auto emit = [&](std::string command, int32_t exit_code = 0) {
            if (random.chance(params.typo)) {
                command = typo_of(command, random);
                exit_code = 127;
            }
            Entry e;
            e.id = static_cast<int64_t>(history.size()) + 1;
            e.command = std::move(command);
            e.cwd = cwd;
            e.exit_code = exit_code;
            e.session = session;
            e.hostname = "laptop";
            now += 5 + random.below(90);
            e.timestamp = now;
            history.push_back(std::move(e));
            length--;
        };
        if (random.chance(0.3)) emit("git pull");
        while (length > 0 && static_cast<int>(history.size()) < params.commands) {
            double activity = random.real();
            if (activity < 0.45) {
                const std::string& file =
                    project->files[static_cast<size_t>(random.zipf(static_cast<int>(project->files.size())))];
                if (random.chance(0.2)) build = static_cast<size_t>(random.zipf(static_cast<int>(project->builds.size())));
                for (int round = 0; round < 4; round++) {
                    emit("vim " + file);
                    bool failed = random.chance(params.build_failure);
                    emit(project->builds[build % project->builds.size()], failed ? 2 : 0);
                    if (!failed) break;
                }
            } else if (activity < 0.65) {
                if (random.chance(0.8)) emit("git status");
                if (random.chance(0.5)) emit("git diff");
                if (random.chance(0.15)) emit("git log --oneline -5");
                if (random.chance(0.1)) {
                    branch = "feature-" + std::to_string(++unique_number);
                    emit("git checkout -b " + branch);
                }
                emit(random.chance(0.5) ? "git add ." : "git add " + project->files[static_cast<size_t>(random.zipf(8))]);
                emit("git commit -m \"" + kWords[static_cast<size_t>(random.below(static_cast<int>(kWords.size())))] +
                     ": change " + std::to_string(++unique_number) + "\"");
                if (random.chance(0.6)) emit(branch == "main" ? "git push" : "git push origin " + branch);
            } else if (activity < 0.77) {
                double move = random.real();
                if (move < 0.4) {
                    emit(random.chance(0.6) ? "ls" : "ls -la");
                } else if (move < 0.7) {
                    emit("cd src");
                    cwd = project->dir + "/src";
                    emit("ls");
                    emit("cd ..");
                    cwd = project->dir;
                } else {
                    project = &projects[static_cast<size_t>(random.zipf(params.projects))];
                    emit("cd " + project->dir);
                    cwd = project->dir;
                }
            } else if (activity < 0.9) {
                emit(kOps[static_cast<size_t>(random.zipf(static_cast<int>(kOps.size())))]);
            } else {
                int kind = random.below(4);
                std::string word = random.pick(kWords);
                if (kind == 0) emit("grep -rn " + word + std::to_string(++unique_number) + " .");
                if (kind == 1) emit("man " + random.pick(std::vector<std::string>{"tar", "rsync", "find", "git-rebase", "bash"}));
                if (kind == 2) emit("curl -s https://api.example.org/v1/items/" + std::to_string(++unique_number));
                if (kind == 3) emit("python3 -c 'print(" + std::to_string(++unique_number) + ")'");
            }
        }
    }
    return history;
}

// SQLite's LIKE over one character: ASCII letters in either case, any other byte as is.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

bool like_at(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern[0] == '%') {
        std::string_view rest = pattern.substr(1);
        if (rest.empty()) return true;
        for (size_t at = 0; at <= text.size(); at += std::max<size_t>(1, utf8_step(text, at))) {
            if (like_at(rest, text.substr(at))) return true;
            if (at == text.size()) break;
        }
        return false;
    }
    if (text.empty()) return false;
    size_t pattern_step = utf8_step(pattern, 0), text_step = utf8_step(text, 0);
    if (pattern[0] == '_') return like_at(pattern.substr(1), text.substr(text_step));
    if (pattern_step != text_step) return false;
    if (pattern_step == 1) {
        if (fold(static_cast<unsigned char>(pattern[0])) != fold(static_cast<unsigned char>(text[0]))) return false;
    } else if (pattern.substr(0, pattern_step) != text.substr(0, text_step)) {
        return false;
    }
    return like_at(pattern.substr(pattern_step), text.substr(text_step));
}

// The query as tarvik's search takes it: words at blanks, each in turn, `%w1%w2%`.
std::string like_pattern(std::string_view query) {
    std::string pattern = "%";
    for (size_t at = 0; at < query.size(); at++) {
        if (query[at] == ' ') {
            if (pattern.back() != '%') pattern += '%';
            continue;
        }
        pattern += query[at];
    }
    if (pattern.back() != '%') pattern += '%';
    return pattern;
}

// The queries a user may type to recall `command`: the first k characters of each of its
// first five words, shortest first, per word.
std::vector<std::vector<std::string>> prefix_queries(const std::string& command) {
    std::vector<std::vector<std::string>> words;
    size_t at = 0;
    while (at < command.size() && words.size() < 5) {
        while (at < command.size() && command[at] == ' ') at++;
        size_t end = at;
        while (end < command.size() && command[end] != ' ') end++;
        if (end > at) {
            std::vector<std::string> prefixes;
            for (size_t k = at; k < end;) {
                k += utf8_step(command, k);
                prefixes.push_back(command.substr(at, k - at));
            }
            words.push_back(std::move(prefixes));
        }
        at = end;
    }
    return words;
}

enum class Order { kNewest, kContext };
enum class Match { kSubstring, kFuzzy };
enum class Scope { kAll, kDirectory, kSession };

struct Setting {
    const char* name;
    bool unique;
    Order order;
    Match match;
    Scope scope;
};

const Setting kSettings[] = {
    {"every run, newest first, substring (today's picker)", false, Order::kNewest, Match::kSubstring, Scope::kAll},
    {"one row per command, newest first, substring", true, Order::kNewest, Match::kSubstring, Scope::kAll},
    {"one row per command, context order, substring", true, Order::kContext, Match::kSubstring, Scope::kAll},
    {"one row per command, newest first, fuzzy", true, Order::kNewest, Match::kFuzzy, Scope::kAll},
    {"one row per command, context order, fuzzy", true, Order::kContext, Match::kFuzzy, Scope::kAll},
    {"scope directory, one row per command, context order, substring", true, Order::kContext, Match::kSubstring,
     Scope::kDirectory},
    {"scope session, one row per command, context order, substring", true, Order::kContext, Match::kSubstring,
     Scope::kSession},
};
constexpr size_t kSettingCount = sizeof(kSettings) / sizeof(kSettings[0]);
constexpr int kVisibleRows = 20;

// What the replay knows of one distinct command so far.
struct Known {
    std::string command;
    int64_t last_index = -1;  // its newest run's place in the history
    CommandStats stats;
    std::unordered_map<std::string, CommandStats> by_dir, by_session;
};

class Replay {
public:
    // Measures the settings whose flag in `measured` is set (kSettings' order).
    Replay(const std::vector<Entry>& history, std::vector<bool> measured)
        : history_(history), measured_(std::move(measured)) {}

    void run() {
        for (size_t t = 0; t < history_.size(); t++) {
            const Entry& e = history_[t];
            auto known = index_.find(e.command);
            if (known != index_.end()) measure(t, known->second);
            add(t);
        }
    }

    size_t recalls() const { return recalls_; }
    double mean(size_t setting) const { return recalls_ ? total_[setting] / static_cast<double>(recalls_) : 0; }
    double first_at_once(size_t setting) const {
        return recalls_ ? static_cast<double>(at_once_[setting]) / static_cast<double>(recalls_) : 0;
    }
    double typed_out(size_t setting) const {
        return recalls_ ? static_cast<double>(typed_out_[setting]) / static_cast<double>(recalls_) : 0;
    }
    size_t distinct() const { return known_.size(); }

private:
    void add(size_t t) {
        const Entry& e = history_[t];
        auto [it, added] = index_.try_emplace(e.command, known_.size());
        if (added) known_.push_back({e.command, -1, {}, {}, {}});
        Known& k = known_[it->second];
        k.last_index = static_cast<int64_t>(t);
        command_stats_add(k.stats, e.timestamp, e.exit_code, false, false);
        command_stats_add(k.by_dir[e.cwd], e.timestamp, e.exit_code, true, false);
        command_stats_add(k.by_session[e.session], e.timestamp, e.exit_code, false, true);
        auto previous = last_of_session_.find(e.session);
        std::string before;
        if (previous != last_of_session_.end()) {
            Followers& f = followers_[command_stem(previous->second.previous)];
            f.counts[e.command]++;
            f.total++;
            before = previous->second.previous;
        }
        last_of_session_[e.session] = {e.command, std::move(before)};
    }

    // The stats a setting's candidates give for command k: the rows in its scope only.
    std::optional<CommandStats> stats_in_scope(const Known& k, const Setting& setting, const Entry& e) const {
        auto pick = [](const std::unordered_map<std::string, CommandStats>& map, const std::string& key)
            -> std::optional<CommandStats> {
            auto it = map.find(key);
            if (it == map.end()) return std::nullopt;
            return it->second;
        };
        // Runs both here and in this session are not counted apart: the smaller count stands in.
        std::optional<CommandStats> here = pick(k.by_dir, e.cwd);
        std::optional<CommandStats> session = pick(k.by_session, e.session);
        if (setting.scope == Scope::kDirectory) {
            if (here) here->runs_session = session ? std::min(here->runs, session->runs) : 0;
            return here;
        }
        if (setting.scope == Scope::kSession) {
            if (session) session->runs_here = here ? std::min(here->runs, session->runs) : 0;
            return session;
        }
        CommandStats stats = k.stats;
        stats.runs_here = here ? here->runs : 0;
        stats.runs_session = session ? session->runs : 0;
        return stats;
    }

    void measure(size_t t, size_t target) {
        const Entry& e = history_[t];
        recalls_++;
        // The context at this point: scores of every known command in each scope, once.
        RankContext here{"", e.cwd, e.timestamp, e.session};
        static const Followers kNone;
        const Followers* followers = &kNone;
        auto previous = last_of_session_.find(e.session);
        if (previous != last_of_session_.end()) {
            here.previous_command = previous->second.previous;
            here.before_previous = previous->second.before_previous;
            auto f = followers_.find(command_stem(here.previous_command));
            if (f != followers_.end()) followers = &f->second;
        }
        std::vector<std::vector<double>> context(kSettingCount);
        std::vector<std::vector<char>> eligible(kSettingCount);
        for (size_t s = 0; s < kSettingCount; s++) {
            context[s].assign(known_.size(), 0);
            eligible[s].assign(known_.size(), 1);
            if (!measured_[s]) continue;
            if (kSettings[s].order != Order::kContext && kSettings[s].scope == Scope::kAll) continue;
            // The context order's scores come from its candidates (rank_among_candidates).
            if (kSettings[s].order == Order::kContext && kSettings[s].unique) continue;
            for (size_t i = 0; i < known_.size(); i++) {
                auto stats = stats_in_scope(known_[i], kSettings[s], e);
                if (!stats) {
                    eligible[s][i] = 0;
                    continue;
                }
                context[s][i] = context_score(known_[i].command, *stats, here, *followers);
            }
        }
        const std::string& command = known_[target].command;
        auto words = prefix_queries(command);
        for (size_t s = 0; s < kSettingCount; s++) {
            if (!measured_[s]) continue;
            int full = static_cast<int>(command.size()) + 1;
            int best = full;
            auto rank_for = [&](const std::string& query) {
                if (kSettings[s].order == Order::kContext && kSettings[s].unique) {
                    return rank_among_candidates(t, target, query, kSettings[s], here, *followers);
                }
                return rank_of(t, target, query, kSettings[s], context[s], eligible[s]);
            };
            if (eligible[s][target]) {
                int rank = rank_for("");
                if (rank > 0) best = std::min(best, rank);
                for (const auto& prefixes : words) {
                    for (size_t k = 1; k <= prefixes.size() && static_cast<int>(k) < best; k++) {
                        rank = rank_for(prefixes[k - 1]);
                        if (rank > 0) best = std::min(best, static_cast<int>(k) + rank);
                    }
                }
            }
            total_[s] += best;
            if (best == 1) at_once_[s]++;
            if (best == full) typed_out_[s]++;
        }
    }

    // The context order as the picker ranks it: the newest kContextCandidates rows of the scope
    // that match `query` (a fuzzy query: its characters in order), each command scored by its
    // runs among those rows alone, plus how well the query fits it. The target's row (from 1),
    // or 0 when it is not among them or beyond the first rows.
    int rank_among_candidates(size_t t, size_t target, const std::string& query, const Setting& setting,
                              const RankContext& here, const Followers& followers) {
        const Entry& e = history_[t];
        const bool fuzzy = setting.match == Match::kFuzzy;
        std::string spaced;
        if (fuzzy) {
            for (char c : query) {
                if (c == ' ') continue;
                if (!spaced.empty()) spaced += ' ';
                spaced += c;
            }
        }
        std::string pattern = like_pattern(fuzzy ? spaced : query);
        struct Candidate {
            std::string_view command;
            CommandStats stats;
        };
        std::vector<Candidate> candidates;  // in the order of their newest runs
        std::unordered_map<std::string_view, size_t> at;
        size_t found = 0;
        for (size_t r = t; r-- > 0 && found < kContextCandidates;) {
            const Entry& h = history_[r];
            if (setting.scope == Scope::kDirectory && h.cwd != e.cwd) continue;
            if (setting.scope == Scope::kSession && h.session != e.session) continue;
            if (!like_at(pattern, h.command)) continue;
            found++;
            auto [it, added] = at.try_emplace(h.command, candidates.size());
            if (added) candidates.push_back({h.command, {}});
            command_stats_add(candidates[it->second].stats, h.timestamp, h.exit_code, h.cwd == e.cwd,
                              h.session == e.session);
        }
        auto mine_at = at.find(known_[target].command);
        if (mine_at == at.end()) return 0;
        auto score_of = [&](const Candidate& c) -> std::optional<double> {
            double score = context_score(std::string(c.command), c.stats, here, followers);
            std::optional<double> relevance = typed_relevance(query, c.command);
            if (fuzzy && !relevance) return std::nullopt;
            if (relevance) score += *relevance;
            return score;
        };
        std::optional<double> mine = score_of(candidates[mine_at->second]);
        if (!mine) return 0;
        int ahead = 0;
        for (size_t i = 0; i < candidates.size(); i++) {
            if (i == mine_at->second) continue;
            std::optional<double> score = score_of(candidates[i]);
            if (!score) continue;
            // Equal scores keep the order of the newest runs.
            bool before = *score > *mine || (*score == *mine && i < mine_at->second);
            if (before && ++ahead >= kVisibleRows) return 0;
        }
        return ahead + 1;
    }

    // The target's row in the picker's list for `query` (from 1), or 0 beyond the first rows.
    int rank_of(size_t t, size_t target, const std::string& query, const Setting& setting,
                const std::vector<double>& context, const std::vector<char>& eligible) {
        std::string pattern = like_pattern(query);
        if (!setting.unique) {
            // Every run its own row: the matching rows newer than the target's newest run.
            int ahead = 0;
            for (size_t r = t; r-- > 0;) {
                if (static_cast<int64_t>(r) == known_[target].last_index) return ahead + 1;
                if (like_at(pattern, history_[r].command) && ++ahead >= kVisibleRows) return 0;
            }
            return 0;
        }
        const bool fuzzy = setting.match == Match::kFuzzy;
        auto score_of = [&](size_t i) -> std::optional<double> {
            if (!eligible[i]) return std::nullopt;
            double score = setting.order == Order::kContext ? context[i] : 0;
            if (fuzzy && setting.order == Order::kContext) {
                auto relevance = typed_relevance(query, known_[i].command);
                if (!relevance) return std::nullopt;
                score += *relevance;
            } else if (fuzzy) {
                // The newest order with fuzzy matching sorts by the match, ties newest first.
                auto match = fuzzy_match(query, known_[i].command);
                if (!match) return std::nullopt;
                score += static_cast<double>(match->score);
            } else if (!like_at(pattern, known_[i].command)) {
                return std::nullopt;
            } else if (setting.order == Order::kContext) {
                // How well the typed text matches (word starts, one run) counts in the context order.
                if (auto relevance = typed_relevance(query, known_[i].command)) score += *relevance;
            }
            return score;
        };
        std::optional<double> mine = score_of(target);
        if (!mine) return 0;
        int ahead = 0;
        for (size_t i = 0; i < known_.size(); i++) {
            if (i == target) continue;
            std::optional<double> score = score_of(i);
            if (!score) continue;
            bool before = *score > *mine || (*score == *mine && known_[i].last_index > known_[target].last_index);
            if (before && ++ahead >= kVisibleRows) return 0;
        }
        return ahead + 1;
    }

    const std::vector<Entry>& history_;
    std::vector<bool> measured_;
    std::vector<Known> known_;
    std::unordered_map<std::string, size_t> index_;
    // Each session's last two commands.
    struct Recent {
        std::string previous, before_previous;
    };
    std::unordered_map<std::string, Recent> last_of_session_;
    std::unordered_map<std::string, Followers> followers_;  // by the stem of the command before
    size_t recalls_ = 0;
    double total_[kSettingCount] = {};
    size_t at_once_[kSettingCount] = {}, typed_out_[kSettingCount] = {};
};

// The milliseconds one call of `work` takes, the best of a few.
template <typename Work>
double time_ms(Work work) {
    double best = 1e9;
    for (int i = 0; i < 5; i++) {
        auto start = std::chrono::steady_clock::now();
        work();
        std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    GeneratorParams params;
    std::vector<bool> measured(kSettingCount, true);
    for (int i = 1; i < argc; i++) {
        std::string name = argv[i];
        if (i + 1 >= argc) {
            fprintf(stderr, "no value after %s\n", name.c_str());
            return 2;
        }
        std::optional<int32_t> value = parse_int32(argv[++i]);
        if (!value || *value < 1) {
            fprintf(stderr, "cannot read %s %s\n", name.c_str(), argv[i]);
            return 2;
        }
        if (name == "--commands") params.commands = *value;
        else if (name == "--seed") params.seed = static_cast<uint64_t>(*value);
        else if (name == "--projects") params.projects = *value;
        else if (name == "--days") params.days = *value;
        else if (name == "--setting" && *value <= static_cast<int32_t>(kSettingCount)) {
            measured.assign(kSettingCount, false);
            measured[static_cast<size_t>(*value - 1)] = true;
        }
        else {
            fprintf(stderr, "unknown option %s\n", name.c_str());
            return 2;
        }
    }
    std::vector<Entry> history = generate_history(params);
    Replay replay(history, measured);
    replay.run();

    printf("Generated history: %d commands in %d projects over %d days, seed %llu; shell sessions of %.0f "
           "commands on average (geometric); builds fail %.0f%% of the time, %.0f%% of commands are typos "
           "(exit 127); %zu distinct commands, %zu recalls (runs of a command that ran before).\n\n",
           params.commands, params.projects, params.days, static_cast<unsigned long long>(params.seed),
           params.mean_session, params.build_failure * 100, params.typo * 100, replay.distinct(),
           replay.recalls());
    printf("| Picker setting | Mean keys | Picked at once (1 key) | Typed out (no pick among the first %d rows cheaper) |\n", kVisibleRows);
    printf("|---|---|---|---|\n");
    for (size_t s = 0; s < kSettingCount; s++) {
        if (!measured[s]) continue;
        printf("| %s | %.2f | %.1f%% | %.1f%% |\n", kSettings[s].name, replay.mean(s),
               replay.first_at_once(s) * 100, replay.typed_out(s) * 100);
    }

    // The cost of one key at the bound: the newest kContextCandidates rows ranked.
    std::vector<Entry> newest(history.end() - static_cast<std::ptrdiff_t>(std::min(history.size(), kContextCandidates)),
                              history.end());
    std::reverse(newest.begin(), newest.end());
    RankContext context{history.back().command, history.back().cwd, history.back().timestamp,
                        history.back().session};
    Followers followers = count_followers(history, context.previous_command);
    size_t kept = 0;
    double context_ms = time_ms([&] { kept = context_order(newest, context, followers).size(); });
    double fuzzy_ms = time_ms([&] { kept = fuzzy_order(newest, "gt").size(); });
    double both_ms = time_ms([&] { kept = context_order(newest, context, followers, "mkt", true).size(); });
    printf("\nOne key over the newest %zu rows: context order %.2f ms, fuzzy order (\"gt\") %.2f ms, "
           "context order with fuzzy \"mkt\" %.2f ms.\n",
           newest.size(), context_ms, fuzzy_ms, both_ms);
    return kept == static_cast<size_t>(-1);
}
