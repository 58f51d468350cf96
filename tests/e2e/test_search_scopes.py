"""`tarvik search --scope`, `--unique` and queries of several words: rows of several hosts,
sessions and directories, a tree beside a sibling of the same prefix and names holding the
wildcards of LIKE."""
import os
import socket

import pytest

HERE_HOST = socket.gethostname()
USAGE = b"Usage: tarvik search [OPTIONS] [QUERY]\n"


@pytest.fixture
def place(tarvik, tmp_path):
    """Directories of a tree, a sibling sharing its prefix, names with % and _, and rows
    recorded in each from this host and another, in two sessions (newest first by name)."""
    root = tmp_path / "w"
    dirs = {name: root / name for name in ("src", "src/db", "src2", "a%b_c", "a%b_c/x", "aXbYc")}
    for path in dirs.values():
        path.mkdir(parents=True)
    rows = [
        ("in src", "src", HERE_HOST, "S1"),
        ("in src/db", "src/db", HERE_HOST, "S1"),
        ("in src2", "src2", HERE_HOST, "S2"),
        ("in a%b_c", "a%b_c", HERE_HOST, "S2"),
        ("in a%b_c/x", "a%b_c/x", "elsewhere", "S3"),
        ("in aXbYc", "aXbYc", HERE_HOST, "S1"),
        ("elsewhere in src", "src", "elsewhere", "S3"),
    ]
    tarvik.insert([{"command": command, "cwd": str(dirs[cwd]), "hostname": host, "session": session,
                    "timestamp": 1000 - index} for index, (command, cwd, host, session) in enumerate(rows)])
    return dirs


def listed(result):
    assert (result.status, result.err) == (0, b""), result
    return [line.decode() for line in result.out.splitlines()]


@pytest.mark.parametrize("scope, where, session, expected", [
    ("all", "src", "S1", ["in src", "in src/db", "in src2", "in a%b_c", "in a%b_c/x", "in aXbYc",
                          "elsewhere in src"]),
    ("host", "src", "S1", ["in src", "in src/db", "in src2", "in a%b_c", "in aXbYc"]),
    ("session", "src", "S2", ["in src2", "in a%b_c"]),
    ("directory", "src", "S1", ["in src", "elsewhere in src"]),
    # The tree takes in what lies below, not the sibling /src2.
    ("tree", "src", "S1", ["in src", "in src/db", "elsewhere in src"]),
    ("tree", "src/db", "S1", ["in src/db"]),
    # % and _ in a name are plain characters: not aXbYc.
    ("directory", "a%b_c", "S1", ["in a%b_c"]),
    ("tree", "a%b_c", "S1", ["in a%b_c", "in a%b_c/x"]),
    ("tree", "aXbYc", "S1", ["in aXbYc"]),
])
def test_each_scope_keeps_the_rows_of_this_place(tarvik, place, scope, where, session, expected):
    result = tarvik.run("search", "--scope", scope, "--cmd-only", cwd=str(place[where]),
                        env={"__tarvik_session": session})
    assert listed(result) == expected


@pytest.mark.parametrize("args, expected", [
    (["--host", "elsewhere"], ["elsewhere in src"]),
    (["--host", HERE_HOST, "in"], ["in src", "in src/db"]),
    (["--cwd", "{src/db}"], ["in src/db"]),
    # A directory outside the tree leaves no row.
    (["--cwd", "{src2}"], []),
    (["-s", "S3"], ["elsewhere in src"]),
    (["-s", "S1", "db"], ["in src/db"]),
])
def test_a_scope_holds_beside_the_other_filters(tarvik, place, args, expected):
    args = [str(place[a[1:-1]]) if a.startswith("{") else a for a in args]
    result = tarvik.run("search", "--scope", "tree", "--cmd-only", *args, cwd=str(place["src"]))
    assert listed(result) == expected


def test_the_directory_is_the_path_the_shell_went_by(tarvik, place, tmp_path):
    link = tmp_path / "link"
    link.symlink_to(place["src"])
    tarvik.insert([{"command": "by the link", "cwd": str(link), "timestamp": 2000}])
    # $PWD names the working directory through the link: it is the directory.
    by_link = tarvik.run("search", "--scope", "directory", "--cmd-only", cwd=str(place["src"]),
                         env={"PWD": str(link)})
    assert listed(by_link) == ["by the link"]
    # A $PWD left over from elsewhere is not the working directory.
    stale = tarvik.run("search", "--scope", "directory", "--cmd-only", cwd=str(place["src"]),
                       env={"PWD": str(place["src2"])})
    assert listed(stale) == ["in src", "elsewhere in src"]


def test_the_session_scope_without_a_session_matches_nothing_and_says_so(tarvik, place):
    result = tarvik.run("search", "--scope", "session", env={"__tarvik_session": None})
    assert result.status == 0 and result.out == b""
    assert b"__tarvik_session is not set" in result.err


@pytest.mark.parametrize("args, message", [
    (["--scope", "cwd"], b"--scope takes all, host, session, directory or tree, not 'cwd'\n"),
    (["--scope="], b"--scope takes all, host, session, directory or tree, not ''\n"),
    (["--order", "oldest"], b"--order takes newest or context, not 'oldest'\n"),
    (["--match", "regex"], b"--match takes substring or fuzzy, not 'regex'\n"),
])
def test_a_value_outside_the_list_is_a_usage_error(tarvik, args, message):
    result = tarvik.run("search", *args)
    assert (result.status, result.out) == (2, b"")
    assert result.err == b"search: " + message + USAGE


def test_unique_gives_each_command_once_with_how_often_it_ran(tarvik):
    tarvik.insert([
        {"command": "git status", "cwd": "/a", "hostname": "h1", "timestamp": 100},
        {"command": "make", "cwd": "/a", "hostname": "h1", "timestamp": 200},
        {"command": "git status", "cwd": "/b", "hostname": "h2", "timestamp": 300},
        {"command": "ls", "cwd": "/b", "hostname": "h2", "timestamp": 400},
        {"command": "git status", "cwd": "/a", "hostname": "h1", "timestamp": 500},
    ])
    # Every row is there as before; one per command, newest run first, with its count.
    assert listed(tarvik.run("search", "--cmd-only")) == ["git status", "ls", "git status", "make", "git status"]
    assert listed(tarvik.run("search", "--unique", "--cmd-only")) == ["git status", "ls", "make"]
    lines = listed(tarvik.run("search", "--unique"))
    assert [line.split(" | ", 1)[1] for line in lines] == [
        "h1 | /a | 0ms | 3x | git status", "h2 | /b | 0ms | 1x | ls", "h1 | /a | 0ms | 1x | make"]
    # Within a filter, the count and the newest run are the filter's.
    lines = listed(tarvik.run("search", "--unique", "--host", "h2", "git"))
    assert [line.split(" | ", 1)[1] for line in lines] == ["h2 | /b | 0ms | 1x | git status"]
    assert listed(tarvik.run("search", "--unique", "--reverse", "--cmd-only")) == ["make", "ls", "git status"]
    # A run recorded later moves its command to the top and counts.
    tarvik.record("make", cwd="/a", hostname="h1")
    assert listed(tarvik.run("search", "--unique", "--cmd-only", "-l", "2")) == ["make", "git status"]
    assert listed(tarvik.run("search", "--unique", "make"))[0].endswith(" | 2x | make")


@pytest.mark.parametrize("args, expected", [
    (["push", "main"], ["git push origin main"]),
    (["push main"], ["git push origin main"]),
    (["main", "push"], ["git merge main; git push"]),
    (["git", "commit"], ["git commit -m fix"]),
    (["GIT", "  ", "fix"], ["git commit -m fix"]),
    (["git m"], ["git push origin main", "git merge main; git push", "git commit -m fix"]),
])
def test_the_words_of_a_query_each_match_in_order(tarvik, args, expected):
    tarvik.insert([{"command": c, "timestamp": 100 - i} for i, c in
                   enumerate(["git push origin main", "git merge main; git push", "git commit -m fix", "ls"])])
    assert listed(tarvik.run("search", "--cmd-only", *args)) == expected


def test_a_file_before_the_table_of_commands_gets_it_with_its_counts(tarvik):
    tarvik.insert([{"command": "ls", "timestamp": t} for t in (1, 2, 3)] + [{"command": "pwd", "timestamp": 4}])
    with tarvik.connect() as connection:
        connection.executescript("DROP TRIGGER command_runs_insert; DROP TRIGGER command_runs_delete;"
                                 " DROP TRIGGER command_runs_update; DROP TABLE command_runs;"
                                 " DROP TRIGGER row_ids_insert; DROP TRIGGER row_ids_delete; DROP TABLE row_ids;"
                                 " DROP TABLE sync_tombstones; DROP TABLE sync_state;"
                                 " PRAGMA user_version = 5;")
    # The first search brings the file up to date, counting what the history holds.
    assert listed(tarvik.run("search", "--unique", "--cmd-only")) == ["pwd", "ls"]
    with tarvik.connect() as connection:
        assert connection.execute("PRAGMA user_version").fetchone() == (8,)
        assert connection.execute("SELECT command, runs FROM command_runs ORDER BY command").fetchall() == [
            (b"ls", 3), (b"pwd", 1)]
    assert [line.rsplit(" | ", 2)[1:] for line in listed(tarvik.run("search", "--unique"))] == [
        ["1x", "pwd"], ["3x", "ls"]]
