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
        # The details of the selected row, then the scope, the view and the count.
        status = f"scope: {scope}" + ("  one per command" if unique else "") + f"  {len(expected)} of {len(expected)}"
        run.term.wait_for(lambda screen: screen[run.height - 2].endswith(status) and
                          [row.split("  ")[0] for row in screen[: len(expected)]] == expected and
                          screen[len(expected)] == "")
        # The same list from `tarvik search`, in the same directory and session.
        args = ["search", "--cmd-only", "--scope", scope] + (["--unique"] if unique else [])
        printed = tarvik.run(*args, cwd=str(here), env=dict(env, PWD=str(here)))
        assert printed.status == 0 and printed.out.decode().splitlines() == expected, printed
    # One row per command shows the newest run, which Enter picks.
    run.term.send_keys("Down", "Enter")
    assert run.finish() == (0, b"ls")


def test_the_settings_file_gives_the_pickers_defaults_and_ctrl_o_ctrl_f_toggle_them(tarvik, picker, tmp_path):  # noqa: F811
    here = tmp_path / "pick"
    tarvik.insert([{"command": command, "cwd": str(cwd), "timestamp": 100 - index}
                   for index, (command, cwd) in enumerate([("make test", here), ("ls", tmp_path), ("make test", here),
                                                           ("git status", here)])])
    config = tarvik.home / ".config/tarvik/config.toml"
    config.parent.mkdir(parents=True)
    config.write_text('[picker]\nscope = "directory"\nunique = true\n')
    run = picker()
    run.term.wait_for(lambda screen: screen[run.height - 2].endswith("scope: directory  one per command  2 of 2")
                      and [row.split("  ")[0] for row in screen[:3]] == ["make test", "git status", ""])
    # Each command's runs in the scope stand before its duration.
    assert [row.split()[-2] for row in run.term.screen()[:2]] == ["2x", "1x"]
    run.term.send_keys("C-o")
    run.term.wait_for(lambda screen: screen[run.height - 2].endswith("one per command  by context  2 of 2"))
    # A ranked order looks at the newest matches only, and the help line says how many.
    assert run.term.screen()[run.height - 3].startswith("ranks the newest 300 matches  ^R scope")
    run.term.send_keys("C-f")
    run.term.wait_for(lambda screen: screen[run.height - 3].startswith(
        "ranks the newest 300 matches of the newest 50,000 rows  ^R scope"))
    run.term.type_text("gst")
    run.term.wait_for(lambda screen: screen[run.height - 2].endswith("by context  fuzzy  1 of 1")
                      and screen[0].startswith("git status"))
    run.term.send_keys("Enter")
    assert run.finish() == (0, b"git status")
