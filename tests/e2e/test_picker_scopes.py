"""The picker's scope (Ctrl+R) and one row per command (Ctrl+T): each key searches again,
the status line says what is on, and the rows are the ones `tarvik search --cmd-only`
prints with the same options."""
import socket

from test_picker import picker  # noqa: F401 (fixture)

HOST = socket.gethostname()


def test_ctrl_r_cycles_the_scope_and_ctrl_t_shows_one_row_per_command(tarvik, picker, tmp_path):  # noqa: F811
    # The wrapper runs the picker in tmp_path/pick; "pick2" shares its prefix, "pick/sub" lies below.
    here = tmp_path / "pick"
    rows = [
        ("make", here, HOST, "S1"),
        ("make", here / "sub", "other", "S2"),
        ("ls", tmp_path / "pick2", HOST, "S2"),
        ("git log", here / "sub", HOST, "S1"),
        ("make", tmp_path, "other", "S1"),
        ("vim", here, "other", "S2"),
    ]
    tarvik.insert([{"command": command, "cwd": str(cwd), "hostname": host, "session": session,
                    "timestamp": 100 - index} for index, (command, cwd, host, session) in enumerate(rows)])
    env = {"__tarvik_session": "S1"}
    run = picker(env=env)
    steps = [
        ("all", False, ["make", "make", "ls", "git log", "make", "vim"]),
        ("host", False, ["make", "ls", "git log"]),
        ("session", False, ["make", "git log", "make"]),
        ("directory", False, ["make", "vim"]),
        ("tree", False, ["make", "make", "git log", "vim"]),
        ("tree", True, ["make", "git log", "vim"]),
        ("all", True, ["make", "ls", "git log", "vim"]),
    ]
    previous = ("all", False)
    for scope, unique, expected in steps:
        if scope != previous[0]:
            run.term.send_keys("C-r")
        if unique != previous[1]:
            run.term.send_keys("C-t")
        previous = (scope, unique)
        count = f"{len(expected)} match" + ("es" if len(expected) != 1 else "")
        status = f"scope: {scope}  {count}" + ("  one per command" if unique else "")
        run.term.wait_for(lambda screen: screen[run.height - 2] == status and
                          [row.split("  ")[0] for row in screen[: len(expected)]] == expected and
                          screen[len(expected)] == "")
        # The same list from `tarvik search`, in the same directory and session.
        args = ["search", "--cmd-only", "--scope", scope] + (["--unique"] if unique else [])
        printed = tarvik.run(*args, cwd=str(here), env=dict(env, PWD=str(here)))
        assert printed.status == 0 and printed.out.decode().splitlines() == expected, printed
    # One row per command shows the newest run, which Enter picks.
    run.term.send_keys("Down", "Enter")
    assert run.finish() == (0, b"ls")
