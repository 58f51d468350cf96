"""Hostile command texts are stored and printed back byte for byte, never interpreted."""
import os

import pytest

from conftest import BIN

CONTROL_BYTES = [bytes([b]) for b in list(range(1, 32)) + [127]]

TEXTS = {
    **{f"control {ord(c)}": b"a" + c + b"b" for c in CONTROL_BYTES},
    "every control byte": b"x" + b"".join(CONTROL_BYTES) + b"y",
    "trailing line feed": b"echo hi\n",
    "invalid utf-8": b"echo \xff\xfe \xc3\x28 \xe2\x82 \xc0\xaf \xed\xa0\x80 \xf8\x88\x80\x80\x80",
    "lone continuation bytes": b"\x80\x81\xbf",
    "valid utf-8": "echo 'grüße' \u2603 \U0001f600".encode(),
    "100 KB": bytes(range(32, 127)) * (100 * 1024 // 95),
    "quotes": b"echo 'single' \"double\" \\'escaped\\\" \\\\",
    "substitutions": b"echo $(touch pwned) `touch pwned` ${HOME} $HOME $((1+1)) <(ls) !!",
    "printf directives": b"printf %s%n%x%p%999999999s%hhn%ls%lc %1$s %*d %%",
    "sql": b"x'); DROP TABLE history; -- \" OR 1=1 /* ? ?1 :name @v $v",
    "like wildcards": b"grep -E '100%_done' \\%",
    "terminal escapes": b"\x1b[2J\x1b]0;title\x07\x1b[31mred\x9b0m",
}


@pytest.mark.parametrize("text", TEXTS.values(), ids=TEXTS.keys())
def test_record_and_print_back_byte_for_byte(tarvik, text):
    tarvik.record(text, cwd=text, hostname=text)
    assert not (tarvik.home / "pwned").exists()
    assert tarvik.rows("command, cwd, hostname") == [(text, text, text)]

    result = tarvik.run("search", "--cmd-only")
    assert (result.status, result.out, result.err) == (0, text + b"\n", b"")
    result = tarvik.run("search")
    assert result.status == 0 and result.err == b""
    assert result.out.endswith(b" | " + text + b" | " + text + b" | 5ms | " + text + b"\n")
    assert result.out.count(b" | ") == 4 + 3 * text.count(b" | ")


def words_in_order(query, text):
    """Whether each word of `query` is in `text` after the one before, as a search matches."""
    at = 0
    for word in query.lower().split():
        found = text.lower().find(word, at)
        if found < 0:
            return False
        at = found + len(word)
    return True


# No % or _ here: those are the substring match's own wildcards.
@pytest.mark.parametrize("query", [b"DROP TABLE history; --", b"' OR 1=1", b"') OR ('", b"$(touch",
                                   b"`touch", b"?1 :name"])
def test_hostile_queries_only_match(tarvik, query):
    for text in (b"plain", TEXTS["sql"], TEXTS["substitutions"], TEXTS["printf directives"]):
        tarvik.record(text)
    result = tarvik.run("search", "--cmd-only", query)
    assert result.status == 0 and result.err == b""
    assert sorted(result.out.splitlines()) == sorted(
        t for t in (TEXTS["printf directives"], TEXTS["substitutions"], TEXTS["sql"]) if words_in_order(query, t))
    assert len(tarvik.rows("id")) == 4


def test_imported_bash_lines_keep_their_bytes(tarvik):
    # Short lines only: how an overlong line is cut is the reader's own business.
    lines = [t for t in TEXTS.values() if b"\n" not in t and len(t) < 4000]
    (tarvik.home / ".bash_history").write_bytes(b"".join(line + b"\n" for line in lines))
    result = tarvik.run("import", "bash")
    assert result.status == 0 and result.err == b""
    assert [row[0] for row in tarvik.rows()] == lines
    # All imported lines share timestamp 0, so their order in the output is not fixed.
    result = tarvik.run("search", "--cmd-only", "--limit", "1000")
    assert sorted(result.out.split(b"\n")) == sorted(lines + [b""])


def test_a_real_bash_hook_stores_the_typed_line_as_it_was(tarvik, terminal):
    # Single quotes keep bash itself from expanding anything, so what reaches the store
    # must be the typed line exactly; any expansion after that is the hook's fault.
    typed = ": '$(touch pwned1) `touch pwned2` %s%n \"dq\" \\ ${HOME} $((6*7)) *'"
    env = {"PATH": f"{os.path.dirname(BIN)}:{tarvik.env['PATH']}", "PS1": "ready$ ",
           "HISTFILE": str(tarvik.home / ".bash_history_hooked")}
    t = terminal(200, 10, env=env)
    t.start(["bash", "--norc", "--noprofile", "-i"])
    t.wait_for("ready$")
    t.type_text('eval "$(tarvik init bash)"')
    t.send_keys("Enter")
    t.type_text(typed)
    t.send_keys("Enter")
    t.type_text("echo done-$((1+1))")
    t.send_keys("Enter")
    t.wait_for("done-2")
    # Records run in the background, so the two rows may arrive in either order.
    t.wait_for(lambda rows: {(b"echo done-$((1+1))",), (typed.encode(),)} <= set(tarvik.rows()))
    assert not (tarvik.home / "pwned1").exists() and not (tarvik.home / "pwned2").exists()
