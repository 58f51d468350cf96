#!/usr/bin/python3
"""Writes a deterministic synthetic shell history of N entries into a directory:

  commands.txt  one command per line, oldest first (what grep reads)
  bash_history  the same commands, each after a "#<seconds>" line
  load.sql      the rows a bash import stores, as one transaction for the sqlite3 shell
  rows.tsv      every column of every entry (read by fill_db)

The mix: a weighted set of command words with their own argument shapes, a few hosts,
working directories and sessions, increasing timestamps with some equal neighbours, and
a small share of long pipelines, so that text lengths and word frequencies look like a
real user's history. The same seed always gives the same bytes.
"""
import os
import random
import sys

SEED = 20240611
HOSTS = ["laptop", "workstation", "build-01", "db-prod-2"]
DIRS = ["/home/user", "/home/user/src/tarvik", "/home/user/src/webapp", "/home/user/src/infra",
        "/home/user/notes", "/home/user/Downloads", "/tmp", "/etc/nginx", "/var/log",
        "/home/user/src/webapp/frontend", "/home/user/src/webapp/api", "/srv/data",
        "/home/user/.config", "/home/user/src/kernel", "/opt/tools"]
FILES = ["main.cpp", "README.md", "Makefile", "index.js", "app.py", "config.yaml", "notes.txt",
         "docker-compose.yml", "setup.py", "schema.sql", "server.go", "style.css", "test_app.py",
         "package.json", "Cargo.toml", "deploy.sh", "nginx.conf", "data.csv", "report.pdf",
         "utils.h", "db.cpp", "search.cpp", "history.log", ".bashrc", "requirements.txt"]
BRANCHES = ["main", "develop", "feature/search-index", "fix/login-timeout", "release/2.4",
            "feature/dark-mode", "hotfix/crash-on-start", "refactor/db-layer"]
WORDS = ["fix", "typo", "update", "docs", "add", "tests", "refactor", "search", "index",
         "login", "cleanup", "bump", "version", "handle", "errors", "speed", "up", "import",
         "parser", "config", "remove", "dead", "code", "support", "unicode", "picker"]
PACKAGES = ["curl", "htop", "jq", "ripgrep", "tmux", "postgresql-client", "build-essential",
            "python3-venv", "nodejs", "git-lfs", "strace", "valgrind", "ncdu", "tree"]
PODS = ["api", "web", "worker", "redis", "postgres", "ingress", "scheduler"]
NAMESPACES = ["default", "staging", "production", "monitoring"]
SCRIPTS = ["./scripts/run_tests.sh", "./scripts/run-tests.sh --fast", "./build.sh",
           "./scripts/deploy_staging.sh", "./configure --prefix=/usr/local"]
SEARCH_TERMS = ["TODO", "error", "timeout", "def main", "import os", "sqlite3_prepare",
                "password", "localhost:8080", "FIXME", "user_id"]


def pick(rng, items):
    return items[rng.randrange(len(items))]


def git(rng):
    sub = rng.random()
    if sub < 0.30:
        return "git status"
    if sub < 0.42:
        return "git diff" + pick(rng, ["", " --staged", " HEAD~1", " " + pick(rng, FILES)])
    if sub < 0.55:
        msg = " ".join(pick(rng, WORDS) for _ in range(rng.randint(2, 7)))
        return 'git commit -m "%s"' % msg
    if sub < 0.65:
        return "git add " + pick(rng, [".", "-p", pick(rng, FILES), "src/" + pick(rng, FILES)])
    if sub < 0.73:
        return "git log --oneline -" + str(rng.randint(5, 50))
    if sub < 0.80:
        return "git checkout " + pick(rng, ["-b ", ""]) + pick(rng, BRANCHES)
    if sub < 0.87:
        return "git push origin " + pick(rng, BRANCHES)
    if sub < 0.93:
        return "git pull --rebase"
    return "git stash" + pick(rng, ["", " pop", " list"])


def docker(rng):
    sub = rng.random()
    if sub < 0.4:
        return "docker ps" + pick(rng, ["", " -a"])
    if sub < 0.7:
        return "docker compose " + pick(rng, ["up -d", "down", "logs -f " + pick(rng, PODS), "build"])
    return "docker run --rm -it -v $PWD:/work -p %d:80 %s:%d.%d" % (
        rng.randint(3000, 9000), pick(rng, ["nginx", "python", "node", "postgres"]),
        rng.randint(1, 20), rng.randint(0, 9))


def kubectl(rng):
    verb = pick(rng, ["get pods", "get svc", "describe pod", "logs -f", "rollout restart deployment"])
    return "kubectl %s %s-%05x -n %s" % (verb, pick(rng, PODS), rng.randrange(1 << 20), pick(rng, NAMESPACES))


def pipeline(rng):
    parts = [pick(rng, ["cat " + pick(rng, FILES), "ps aux", "journalctl -u nginx --since today",
                        "history", "dmesg", "find . -type f -name '*.py'"])]
    for _ in range(rng.randint(1, 4)):
        parts.append(pick(rng, ["grep -v grep", "grep -i " + pick(rng, SEARCH_TERMS).split()[0],
                                "sort", "uniq -c", "sort -rn", "head -20", "wc -l",
                                "awk '{print $%d}'" % rng.randint(1, 9), "tail -n 50",
                                "sed 's/foo/bar/g'", "xargs -n1 echo", "cut -d: -f1"]))
    return " | ".join(parts)


def simple(rng):
    sub = rng.random()
    if sub < 0.16:
        return "ls" + pick(rng, ["", " -la", " -lh", " -ltr", " src", " ~/Downloads"])
    if sub < 0.28:
        return "cd " + pick(rng, ["..", "-", "~", pick(rng, DIRS), "src", "build"])
    if sub < 0.35:
        return "vim " + pick(rng, FILES)
    if sub < 0.41:
        return "make" + pick(rng, ["", " -j8", " test", " clean", " install", " bench"])
    if sub < 0.46:
        return "grep -rn \"%s\" %s" % (pick(rng, SEARCH_TERMS), pick(rng, ["src", ".", "lib", "tests"]))
    if sub < 0.50:
        return "python3 " + pick(rng, ["app.py", "manage.py runserver", "-m pytest -x", "-m venv .venv", "setup.py sdist"])
    if sub < 0.54:
        return "ssh " + pick(rng, ["deploy@", "root@", ""]) + pick(rng, HOSTS)
    if sub < 0.57:
        return "sudo apt-get install -y " + pick(rng, PACKAGES)
    if sub < 0.60:
        return "npm " + pick(rng, ["install", "run build", "run dev", "test", "ci"])
    if sub < 0.63:
        return "cargo " + pick(rng, ["build --release", "test", "clippy", "run -- --help"])
    if sub < 0.66:
        return "cat " + pick(rng, FILES)
    if sub < 0.69:
        return "tail -f /var/log/" + pick(rng, ["syslog", "nginx/access.log", "nginx/error.log", "auth.log"])
    if sub < 0.72:
        return "curl -s https://api.example.com/v%d/%s?id=%d | jq ." % (
            rng.randint(1, 3), pick(rng, ["users", "orders", "health", "items"]), rng.randint(1, 99999))
    if sub < 0.75:
        return pick(rng, SCRIPTS)
    if sub < 0.78:
        return "export %s=%s" % (pick(rng, ["PATH", "EDITOR", "LOG_LEVEL", "DATABASE_URL", "NODE_ENV"]),
                                 pick(rng, ["debug", "vim", "production", "$HOME/bin:$PATH", "postgres://localhost/app"]))
    if sub < 0.80:
        return "man " + pick(rng, ["tar", "find", "rsync", "ssh_config", "bash", "git-rebase"])
    if sub < 0.82:
        return "tar -xzf " + pick(rng, ["backup", "release", "logs"]) + "-%d.tar.gz" % rng.randint(1, 400)
    if sub < 0.84:
        return "rsync -avz --progress %s/ %s:%s/" % (pick(rng, DIRS), pick(rng, HOSTS), pick(rng, DIRS))
    if sub < 0.86:
        return "echo $" + pick(rng, ["PATH", "HOME", "SHELL", "?", "TERM"])
    if sub < 0.88:
        return pick(rng, ["htop", "clear", "exit", "pwd", "history", "top", "df -h", "free -m", "uptime"])
    if sub < 0.90:
        return "mkdir -p " + pick(rng, ["build", "tmp/out", "src/new_module", "~/backup/%d" % rng.randint(1, 50)])
    if sub < 0.92:
        return "rm -rf " + pick(rng, ["build", "node_modules", "target", "dist", ".venv"])
    if sub < 0.94:
        return "ping -c %d %s" % (rng.randint(1, 5), pick(rng, HOSTS + ["8.8.8.8"]))
    if sub < 0.96:
        return "systemctl %s %s" % (pick(rng, ["status", "restart", "stop"]), pick(rng, ["nginx", "postgresql", "docker", "sshd"]))
    if sub < 0.98:
        return "chmod +x " + pick(rng, SCRIPTS).split()[0]
    return "./a.out %d" % rng.randint(0, 1000)


def command(rng):
    roll = rng.random()
    if roll < 0.00001:
        return "sudo fsck -f /dev/sd%s1" % pick(rng, "abc")
    if roll < 0.22:
        return git(rng)
    if roll < 0.27:
        return docker(rng)
    if roll < 0.31:
        return kubectl(rng)
    if roll < 0.35:
        return pipeline(rng)
    return simple(rng)


def generate(count):
    rng = random.Random(SEED)
    timestamp = 1_500_000_000
    session = None
    host = HOSTS[0]
    left_in_session = 0
    rows = []
    for _ in range(count):
        if left_in_session == 0:
            session = "%08x-%04x-%04x-%04x-%012x" % (rng.getrandbits(32), rng.getrandbits(16), rng.getrandbits(16),
                                                     rng.getrandbits(16), rng.getrandbits(48))
            host = pick(rng, HOSTS) if rng.random() < 0.3 else HOSTS[0]
            shell = pick(rng, ["bash", "bash", "zsh", "fish"])
            left_in_session = rng.randint(20, 400)
            cwd = pick(rng, DIRS)
        left_in_session -= 1
        # Commands typed in quick succession share a second now and then.
        gap = 0 if rng.random() < 0.05 else int(rng.expovariate(1 / 90.0)) + 1
        timestamp += gap
        text = command(rng)
        if text.startswith("cd ") and text[3:].startswith("/"):
            cwd = text[3:]
        exit_code = 0 if rng.random() < 0.9 else pick(rng, [1, 1, 2, 127, 130])
        duration = int(rng.lognormvariate(4.0, 1.6))
        rows.append((text, cwd, exit_code, duration, host, shell, session, timestamp))
    return rows


def sql_text(text):
    return "'" + text.replace("'", "''") + "'"


def main():
    count, directory, user = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    rows = generate(count)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, "commands.txt"), "w") as out:
        out.writelines(row[0] + "\n" for row in rows)
    with open(os.path.join(directory, "bash_history"), "w") as out:
        out.writelines("#%d\n%s\n" % (row[7], row[0]) for row in rows)
    with open(os.path.join(directory, "rows.tsv"), "w") as out:
        out.writelines("\t".join(str(v) for v in row) + "\n" for row in rows)
    with open(os.path.join(directory, "load.sql"), "w") as out:
        out.write("BEGIN TRANSACTION;\n")
        prefix = ("INSERT INTO history (command, cwd, exit_code, duration, hostname, username, shell, session, "
                  "timestamp) VALUES (")
        tail = ", 'unknown', 0, 0, 'localhost', %s, 'bash', 'import', " % sql_text(user)
        out.writelines(prefix + sql_text(row[0]) + tail + "%d);\n" % row[7] for row in rows)
        out.write("COMMIT;\n")


if __name__ == "__main__":
    main()
