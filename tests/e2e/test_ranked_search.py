"""The orders beyond newest first, as `tarvik search` prints them: the fuzzy match ranks word
starts and adjacent runs first, and the context order puts first what followed this session's
previous command before. Each case is a small history where the right answer is plain."""
import pytest

# (history as (session, command) in the order they ran, options, query, the top rows expected)
CASES = [
    pytest.param(
        [("a", "git status"), ("a", "git add ."), ("a", "git commit -m one"), ("a", "git push"),
         ("b", "ls -la"), ("b", "make"), ("s", "git add src")],
        ["--order", "context"], [],
        [b"git commit -m one"],
        id="what followed the previous command comes first"),
    pytest.param(
        [("a", "make test"), ("a", "vim notes"), ("a", "make test"), ("a", "vim notes"), ("s", "make test")],
        ["--order", "context", "--unique"], [],
        [b"vim notes", b"make test"],
        id="one row per command, in context order"),
    pytest.param(
        [("s", "vim notes.md"), ("s", "ls -la"), ("s", "make test")],
        ["--order", "context"], [],
        [b"ls -la"],
        id="the command before the previous one in this session comes back first"),
    pytest.param(
        [("a", "get_tsv_output"), ("a", "git status"), ("a", "grep -rt pattern")],
        ["--match", "fuzzy"], ["gst"],
        [b"git status"],
        id="word starts rank above scattered letters"),
    pytest.param(
        [("a", "docker compose up"), ("a", "dc"), ("a", "echo done")],
        ["--match", "fuzzy"], ["dcu"],
        [b"docker compose up"],
        id="only texts with the letters in order match"),
    pytest.param(
        [("a", "git push origin main"), ("a", "git pull"), ("a", "main push")],
        ["--match", "fuzzy"], ["pu", "ma"],
        [b"git push origin main"],
        id="fuzzy words match in their order"),
]


@pytest.mark.parametrize("history, options, query, top", CASES)
def test_the_ranked_orders_put_the_plain_answer_first(tarvik, history, options, query, top):
    for session, command in history:
        tarvik.record(command, session=session)
    env = dict(tarvik.env, __tarvik_session="s")
    result = tarvik.run("search", "--cmd-only", *options, *query, env=env)
    assert result.status == 0 and result.err == b"", result
    assert result.out.splitlines()[:len(top)] == top


def test_a_fuzzy_search_lists_only_matches_and_the_unique_view_counts_runs(tarvik):
    for command in ["git status", "git stash", "git status", "ls"]:
        tarvik.record(command)
    result = tarvik.run("search", "--match", "fuzzy", "--unique", "gsta")
    assert result.status == 0, result
    lines = result.out.splitlines()
    assert len(lines) == 2
    assert sorted(line.rsplit(b" | ", 2)[1:] for line in lines) == [[b"1x", b"git stash"], [b"2x", b"git status"]]
