"""The folders of src/ are layers: a file includes headers of its own folder or of a layer
below, never one above or beside it (doc/design.md). The check reads the includes as
written, from the source tree the build was made from."""
import os
import pathlib
import re

import pytest

SOURCE = pathlib.Path(os.environ.get("TARVIK_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[2])) / "src"

# Each folder's height; "" is the top of src/ (the utilities). Folders of one height know
# nothing of each other.
LAYERS = {"": 0, "store": 1, "admission": 1, "search": 2, "shell": 2, "sync": 2, "ui": 3, "cli": 4}
INCLUDE = re.compile(r'^#include "([^"]+)"', re.MULTILINE)


def folder(path):
    parts = pathlib.PurePosixPath(path).parts
    return parts[0] if len(parts) > 1 else ""


def wrong_includes(files):
    wrong = []
    for path, text in files:
        if path == "main.cpp":  # the entry point stands above every layer
            continue
        here = folder(path)
        for header in INCLUDE.findall(text):
            there = folder(header)
            if there not in LAYERS or there == here:
                continue
            if LAYERS[there] >= LAYERS[here]:
                wrong.append(f"{path} includes {header}")
    return wrong


def test_no_file_includes_a_layer_above_or_beside_its_own():
    files = [(str(p.relative_to(SOURCE)), p.read_text()) for p in sorted(SOURCE.rglob("*"))
             if p.suffix in (".h", ".cpp")]
    assert files, SOURCE
    assert set(folder(path) for path, _ in files) <= set(LAYERS), "a folder of src/ that has no layer here"
    assert wrong_includes(files) == []


@pytest.mark.parametrize("path, header, wrong", [
    ("store/erase.cpp", "shell/spool.h", True),      # up
    ("sync/sync.cpp", "search/search.h", True),      # beside
    ("store/open.cpp", "admission/admission.h", True),
    ("secrets.cpp", "store/db.h", True),
    ("cli/cmd_sync.cpp", "sync/sync.h", False),      # down
    ("search/search.cpp", "search/search_sql.h", False),
    ("ui/tui.cpp", "utils.h", False),
])
def test_the_check_tells_an_arrow_up_or_beside_from_one_down(path, header, wrong):
    assert bool(wrong_includes([(path, f'#include "{header}"\n')])) == wrong
