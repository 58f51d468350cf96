"""What is shipped around the program: the manual page, the shell completions, `make install`
and `make uninstall`, and the Debian package of `make deb`.

The commands and options that the manual page and the completions must know are read from
the binary's own listing of its command table (`tarvik __commands`), so these tests follow
the program.
"""
import gzip
import os
import pathlib
import re
import shlex
import subprocess

import pytest

from conftest import BIN, PATIENCE, SOURCE_DIR

SOURCE = pathlib.Path(SOURCE_DIR)
MAN_PAGE = SOURCE / "doc/tarvik.1"
PREFIX = "/opt/tarvik-test"


def read_listing():
    """The command table: name -> its fields, options (letter, long name, argument), words, aliases."""
    out = subprocess.run([BIN, "__commands"], capture_output=True, check=True,
                         env={"PATH": "/usr/bin:/bin"}).stdout.decode()
    table = {}
    for fields in (line.split("\t") for line in out.splitlines()):
        kind, name, rest = fields[0], fields[1], fields[2:]
        if kind == "command":
            summary, usage, flags = rest
            table[name] = {"summary": summary, "usage": usage, "flags": set(flags.split(",")) - {""},
                           "options": [], "words": [], "aliases": []}
        elif kind == "option":
            letter, long_name, argument, _ = rest
            table[name]["options"].append((letter, long_name, argument))
        elif kind == "word":
            table[name]["words"].append(rest[0])
        elif kind == "alias":
            table[name]["aliases"].append(rest[0])
    return table


TABLE = read_listing()
VERSION = subprocess.run([BIN, "--version"], capture_output=True, check=True).stdout.decode().split()[1]
# The commands a person sees (the help's, the completions'), and every word that reaches one.
HELP_COMMANDS = [name for name, entry in TABLE.items() if "listed" in entry["flags"]]
COMMANDS = list(TABLE)
DISPATCH_WORDS = COMMANDS + [alias for entry in TABLE.values() for alias in entry["aliases"]]
OPTIONS = {name: ([o[1] for o in entry["options"]], ["-" + o[0][1:] for o in entry["options"] if o[0]])
           for name, entry in TABLE.items() if entry["options"]}
VALUE_OPTIONS = {name: [o for o in entry["options"] if o[2]] for name, entry in TABLE.items()}
INIT_SHELLS = TABLE["init"]["words"]
IMPORT_SOURCES = TABLE["import"]["words"]


def test_the_listing_was_read():
    # Guards the reading above: an empty list would make the checks below pass vacuously.
    assert {"search", "init", "version"} <= set(HELP_COMMANDS)
    assert "record" in COMMANDS and "record" not in HELP_COMMANDS
    assert {"--help", "-v"} <= set(DISPATCH_WORDS)
    assert {"search", "stats", "record"} <= set(OPTIONS)
    assert INIT_SHELLS == ["bash", "zsh", "fish"] and IMPORT_SOURCES == ["bash", "zsh", "fish", "auto"]


def test_the_help_lists_what_the_listing_does():
    help_text = subprocess.run([BIN, "help"], capture_output=True, check=True).stdout.decode()
    commands = re.findall(r"^  (\w+)  ", help_text, re.M)
    assert commands == HELP_COMMANDS
    for name in HELP_COMMANDS:
        for letter, long_name, argument in TABLE[name]["options"]:
            assert re.search(rf"^ +{letter + ', ' if letter else ''}{long_name}{' ' + argument if argument else ''} ",
                             help_text, re.M), long_name


# The manual page

def rendered_manual():
    done = subprocess.run(["mandoc", "-T", "ascii", "-O", "width=100", str(MAN_PAGE)],
                          capture_output=True, check=True)
    return re.sub(r".\x08", "", done.stdout.decode())


def sections(text, indent):
    """Headings at `indent` columns mapped to their text, the heading included."""
    parts, current = {}, None
    for line in text.splitlines():
        if re.match(rf"^ {{{indent}}}\S", line):
            current = line.strip()
            parts[current] = line + "\n"
        elif current is not None:
            parts[current] += line + "\n"
    return parts


MANUAL = rendered_manual()
TOP = sections(MANUAL, 0)
COMMAND_SECTIONS = {heading.split()[0].rstrip(","): body
                    for heading, body in sections(TOP["COMMANDS"], 3).items()}


def words(text):
    return set(re.findall(r"(?<![\w-])-{0,2}[\w][\w-]*", text))


def test_manual_page_is_lint_clean():
    done = subprocess.run(["mandoc", "-T", "lint", str(MAN_PAGE)], capture_output=True)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"", b""), done


def test_manual_page_describes_every_command_word():
    assert set(COMMANDS) <= set(COMMAND_SECTIONS)
    assert set(DISPATCH_WORDS) <= words(MANUAL)
    synopsis = words(TOP["SYNOPSIS"])
    assert set(COMMANDS) <= synopsis


def test_readme_and_manual_name_every_built_in_secret_rule(tmp_path):
    # The rules as `tarvik config` lists them from the table in the code.
    shown = subprocess.run([BIN, "config"], capture_output=True, check=True,
                           env={**os.environ, "HOME": str(tmp_path)}).stdout.decode()
    listing = shown[shown.index("the built-in secret rules:"):].split(":", 1)[1]
    rules = set(re.findall(r"[\w-]+", re.sub(r"^# ", "", listing, flags=re.M)))
    readme = (SOURCE / "README.md").read_text()
    kept_out = readme[readme.index("## What is kept out"):]
    kept_out = kept_out[:kept_out.index("\n## ", 1)]
    table = set(re.findall(r"`([\w-]+)`", "".join(re.findall(r"^\| ([^|]+) \|", kept_out, re.M))))
    assert table - {"Rule"} == rules
    manual_rules = set(re.findall(r"^ {7}(\S.*)$", TOP["SECRETS"], re.M))
    assert rules <= words("\n".join(manual_rules))


@pytest.mark.parametrize("command", sorted(OPTIONS))
def test_manual_page_describes_every_option_under_its_command(command):
    # Each option heads a paragraph of its own: a line of the command's section that begins
    # with options, at the indentation of such headings.
    headings = "\n".join(line for line in COMMAND_SECTIONS[command].splitlines()
                         if re.match(r"^ {7}-", line))
    longs, shorts = OPTIONS[command]
    assert set(longs) | set(shorts) <= words(headings)


@pytest.mark.parametrize("command", [name for name in COMMANDS if TABLE[name]["words"]])
def test_manual_page_names_the_words_after_a_command(command):
    assert set(TABLE[command]["words"]) <= words(COMMAND_SECTIONS[command])


@pytest.mark.parametrize("command", [name for name in COMMANDS if "strict" in TABLE[name]["flags"]])
def test_manual_page_says_which_commands_take_help(command):
    assert "--help" in words(COMMAND_SECTIONS[command])


@pytest.mark.parametrize("section, texts", [
    ("FILES", ["~/.local/share/tarvik/history.db"]),
    ("ENVIRONMENT", ["HOME", "TERM"]),
    ("EXIT STATUS", ["0", "1", "2"]),
    ("PRIVACY", ["0600"]),
    ("EXAMPLES", ["~/.bashrc", "~/.zshrc", "~/.config/fish/config.fish"]),
])
def test_manual_page_sections(section, texts):
    assert section in TOP
    for text in texts:
        assert text in TOP[section]


def test_database_is_as_private_as_the_manual_page_says(tarvik):
    assert tarvik.run("list").status == 0
    assert tarvik.db_path.stat().st_mode & 0o777 == 0o600


def example_after(start_file):
    lines = TOP["EXAMPLES"].splitlines()
    index = next(i for i, line in enumerate(lines) if line.rstrip().endswith(start_file + ":"))
    return next(line.strip() for line in lines[index + 1:] if line.strip())


@pytest.mark.parametrize("start_file, shell, check", [
    ("~/.bashrc", ["bash", "--norc", "--noprofile", "-c"], "declare -F __tarvik_precmd"),
    ("~/.zshrc", ["zsh", "-f", "-c"], "whence -w __tarvik_precmd"),
    ("~/.config/fish/config.fish", ["fish", "--no-config", "-c"], "functions -q __tarvik_postexec; and echo __tarvik_precmd"),
])
def test_set_up_line_of_the_manual_page_hooks_its_shell(installed, start_file, shell, check):
    line = example_after(start_file)
    assert "tarvik init" in line
    done = subprocess.run([*shell, f"{line}\n{check}"], env=installed.env, capture_output=True,
                          cwd=installed.home, timeout=PATIENCE)
    assert b"__tarvik_precmd" in done.stdout, done


# Installing, completions and the package

class Installed:
    def __init__(self, root, home):
        self.root, self.home = root, home
        self.prefix = root / PREFIX.lstrip("/")
        self.share = self.prefix / "share"
        self.env = {
            "HOME": str(home),
            "PATH": f"{self.prefix / 'bin'}:/usr/bin:/bin",
            "XDG_DATA_DIRS": str(self.share),
            "LC_ALL": "C",
        }


def make(*args, **kwargs):
    done = subprocess.run(["make", "-C", str(SOURCE), *args], capture_output=True, timeout=3600,
                          **kwargs)
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-4000:]
    return done.stdout.decode()


@pytest.fixture(scope="module")
def build_dir(tmp_path_factory):
    """A build of the Makefile's own, so the shared build directories stay untouched."""
    return tmp_path_factory.mktemp("package") / "build"


@pytest.fixture(scope="module")
def installed(build_dir, tmp_path_factory):
    base = tmp_path_factory.mktemp("installed")
    root, home = base / "root", base / "home"
    home.mkdir()
    make("install", f"BUILD_DIR={build_dir}", f"PREFIX={PREFIX}", f"DESTDIR={root}")
    return Installed(root, home)


INSTALLED_FILES = {
    "bin/tarvik",
    "share/man/man1/tarvik.1",
    "share/bash-completion/completions/tarvik",
    "share/zsh/site-functions/_tarvik",
    "share/fish/vendor_completions.d/tarvik.fish",
    "share/doc/tarvik/sync.md",
}


def files_below(root):
    return {str(path.relative_to(root)) for path in root.rglob("*") if not path.is_dir()}


def test_make_uninstall_removes_what_make_install_put_in_place(build_dir, installed, tmp_path):
    root = tmp_path / "root"
    out = make("install", f"BUILD_DIR={build_dir}", f"PREFIX={PREFIX}", f"DESTDIR={root}")
    prefix = root / PREFIX.lstrip("/")
    assert files_below(prefix) == INSTALLED_FILES
    assert "man tarvik" in out
    done = subprocess.run([str(prefix / "bin/tarvik"), "--version"], capture_output=True)
    assert done.stdout == b"tarvik 0.1.0\n"

    foreign = prefix / "bin/other-tool"
    foreign.write_text("kept\n")
    make("uninstall", f"BUILD_DIR={build_dir}", f"PREFIX={PREFIX}", f"DESTDIR={root}")
    assert files_below(root) == {f"{PREFIX.lstrip('/')}/bin/other-tool"}
    # The tree that the other tests use is somewhere else and stays.
    assert files_below(installed.prefix) == INSTALLED_FILES


@pytest.mark.parametrize("first_out", [True, False], ids=["first-prefix-first", "second-prefix-first"])
def test_make_uninstall_finds_each_of_two_prefixes(build_dir, tmp_path, first_out):
    # One build installed to two prefixes: each keeps its manifest, whichever goes first.
    root = tmp_path / "root"
    prefixes = ["/opt/tarvik-one", "/opt/tarvik-two"]
    for prefix in prefixes:
        make("install", f"BUILD_DIR={build_dir}", f"PREFIX={prefix}", f"DESTDIR={root}")
    order = prefixes if first_out else prefixes[::-1]
    out = make("uninstall", f"BUILD_DIR={build_dir}", f"PREFIX={order[0]}", f"DESTDIR={root}")
    assert "Nothing of tarvik" not in out
    assert files_below(root / order[0].lstrip("/")) == set()
    assert files_below(root / order[1].lstrip("/")) == INSTALLED_FILES
    make("uninstall", f"BUILD_DIR={build_dir}", f"PREFIX={order[1]}", f"DESTDIR={root}")
    assert files_below(root) == set()


SEARCH_LONG, SEARCH_SHORT = OPTIONS["search"]


# The values offered after an option that takes one of a few words.
ARGUMENT_WORDS = {
    "DIR": {"adir"},
    "SCOPE": {"all", "host", "session", "directory", "tree"},
    "ORDER": {"newest", "context"},
    "MATCH": {"substring", "fuzzy"},
    "VIEW": {"top", "hours", "directories", "hosts", "failures", "all"},
}


def value_cases():
    """After each option that takes a value: nothing, directories for a directory, or the
    words an option takes."""
    cases = []
    for name in HELP_COMMANDS:
        for letter, long_name, argument in VALUE_OPTIONS[name]:
            for typed in ([letter] if letter else []) + [long_name]:
                cases.append((f"tarvik {name} {typed} ", ARGUMENT_WORDS.get(argument)))
    return cases


# Typed line -> what the completion offers. None: nothing at all, in particular no file names.
COMPLETION_CASES = [
    ("tarvik ", set(HELP_COMMANDS)),
    ("tarvik s", {c for c in HELP_COMMANDS if c.startswith("s")}),
    ("tarvik search --", set(SEARCH_LONG)),
    ("tarvik -", set(SEARCH_LONG) | set(SEARCH_SHORT)),
    *[(f"tarvik {name} -", set(OPTIONS[name][0]) | set(OPTIONS[name][1]))
      for name in HELP_COMMANDS if name in OPTIONS],
    ("tarvik init ", set(INIT_SHELLS)),
    ("tarvik import ", set(IMPORT_SOURCES)),
    *value_cases(),
    ("tarvik search ", None),
    ("tarvik init bash ", None),
    ("tarvik list ", None),
    ("tarvik search -c a", {"adir"}),
]
CASE_IDS = [line.strip().replace(" ", "_") or "empty" for line, _ in COMPLETION_CASES]


@pytest.fixture
def work_dir(tmp_path):
    """A directory holding a file and a directory, which completion must not offer as values."""
    work = tmp_path / "work"
    (work / "adir").mkdir(parents=True)
    (work / "afile").write_text("")
    return work


BASH_DRIVER = r"""
source /usr/share/bash-completion/bash_completion
__load_completion tarvik || exit 3
binding=$(complete -p tarvik) || exit 4
case $binding in *"-o default"* | *"-o bashdefault"*) echo "falls back to files: $binding" >&2; exit 5 ;; esac
function=$(sed -n 's/.*-F \([^ ]*\) .*/\1/p' <<<"$binding")
line=$1
COMP_LINE=$line
COMP_POINT=${#line}
read -ra COMP_WORDS <<<"$line"
[[ $line == *" " ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
COMPREPLY=()
"$function" tarvik "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
"""


@pytest.mark.parametrize("line, expected", COMPLETION_CASES, ids=CASE_IDS)
def test_bash_completion(installed, work_dir, line, expected):
    done = subprocess.run(["bash", "--norc", "--noprofile", "-c", BASH_DRIVER, "bash", line],
                          env=installed.env, cwd=work_dir, capture_output=True, timeout=PATIENCE)
    assert done.returncode == 0, done
    offered = {word.rstrip("/") for word in done.stdout.decode().split("\n") if word}
    assert offered == (expected or set())


@pytest.mark.parametrize("line, expected", COMPLETION_CASES, ids=CASE_IDS)
def test_fish_completion(installed, work_dir, line, expected):
    done = subprocess.run(["fish", "-c", f"complete -C {shlex.quote(line)}"], env=installed.env,
                          cwd=work_dir, capture_output=True, timeout=PATIENCE)
    assert done.returncode == 0, done
    offered = {row.split("\t")[0].rstrip("/") for row in done.stdout.decode().split("\n") if row}
    assert offered == (expected or set())


@pytest.mark.parametrize("line, expected", COMPLETION_CASES, ids=CASE_IDS)
def test_zsh_completion(installed, terminal, work_dir, line, expected):
    zdotdir = work_dir.parent / "zdotdir"
    zdotdir.mkdir()
    (zdotdir / ".zshrc").write_text(
        f"fpath=({shlex.quote(str(installed.share / 'zsh/site-functions'))} $fpath)\n"
        "autoload -Uz compinit && compinit -u -D\n"
        "PS1='READY%% '\n")
    term = terminal(160, 40, env=dict(installed.env, ZDOTDIR=str(zdotdir)))
    term.start(["zsh"], cwd=work_dir)
    term.wait_for(lambda rows: rows[0] == "READY%")
    # Ctrl+D lists the choices at the end of the line; the # typed after it shows when
    # the listing is complete, since zsh handles the keys in order.
    term.type_text(line)
    term.send_keys("C-d")
    term.type_text("#")
    rows = term.wait_for(lambda rows: rows[0] == f"READY% {line}#")
    offered = set()
    for row in rows[1:]:
        offered |= {word.rstrip("/") for word in row.split(" -- ")[0].split()}
    assert offered == (expected or set())


# The Debian package

@pytest.fixture(scope="module")
def package(build_dir):
    out = make("deb", f"BUILD_DIR={build_dir}")
    version = VERSION
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                          text=True, check=True).stdout.strip()
    path = build_dir / f"tarvik_{version}_{arch}.deb"
    assert str(path) in out and path.is_file()
    return path


# What the package holds beside what `make install` puts in place: the manual page
# compressed, and the documentation Debian asks every package for.
PACKAGE_FILES = (INSTALLED_FILES - {"share/man/man1/tarvik.1"}) | {
    "share/man/man1/tarvik.1.gz",
    "share/doc/tarvik/copyright",
    "share/doc/tarvik/changelog.gz",
}


def test_package_holds_the_program_manual_page_completions_and_documents(package):
    listing = subprocess.run(["dpkg-deb", "-c", str(package)], capture_output=True, text=True,
                             check=True).stdout
    files = {line.split()[-1].removeprefix("./usr/") for line in listing.splitlines()
             if not line.startswith("d")}
    assert files == PACKAGE_FILES


@pytest.mark.parametrize("field, pattern", [
    ("Package", r"^tarvik$"),
    ("Version", r"^0\.1\.0$"),
    ("Depends", r"\blibc6\b"),
    ("Depends", r"\blibsqlite3-0\b"),
    ("Depends", r"\blibncurses"),
    # What sync needs, named whether or not the binary loads it yet.
    ("Depends", r"\blibsodium\d"),
    ("Depends", r"\blibpq\d"),
    ("Maintainer", r"^The tarvik project <\S+@\S+>$"),
    ("Description", r"\S"),
])
def test_package_control_fields(package, field, pattern):
    value = subprocess.run(["dpkg-deb", "-f", str(package), field], capture_output=True,
                           text=True, check=True).stdout.strip()
    assert re.search(pattern, value), (field, value)


def test_program_unpacked_from_the_package_runs(package, tmp_path):
    root = tmp_path / "root"
    subprocess.run(["dpkg", "-x", str(package), str(root)], check=True)
    done = subprocess.run([str(root / "usr/bin/tarvik"), "--version"], capture_output=True,
                          env={"HOME": str(tmp_path), "PATH": "/usr/bin:/bin"})
    assert (done.returncode, done.stdout) == (0, b"tarvik 0.1.0\n")
    assert gzip.decompress((root / "usr/share/man/man1/tarvik.1.gz").read_bytes()) == MAN_PAGE.read_bytes()
    assert (root / "usr/share/zsh/site-functions/_tarvik").read_bytes() == \
        (SOURCE / "completions/_tarvik").read_bytes()


def test_package_documents_name_the_maintainer_of_the_control_file(package, tmp_path):
    root = tmp_path / "root"
    subprocess.run(["dpkg", "-x", str(package), str(root)], check=True)
    maintainer = subprocess.run(["dpkg-deb", "-f", str(package), "Maintainer"], capture_output=True,
                                text=True, check=True).stdout.strip()
    docs = root / "usr/share/doc/tarvik"
    copyright_text = (docs / "copyright").read_text()
    assert copyright_text.startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
    assert f"Upstream-Contact: {maintainer}\n" in copyright_text
    changelog = docs / "changelog"
    changelog.write_bytes(gzip.decompress((docs / "changelog.gz").read_bytes()))
    parsed = subprocess.run(["dpkg-parsechangelog", "-l", str(changelog)], capture_output=True, text=True,
                            check=True).stdout
    assert re.search(r"^Version: 0\.1\.0$", parsed, re.M)
    assert f"Maintainer: {maintainer}\n" in parsed
