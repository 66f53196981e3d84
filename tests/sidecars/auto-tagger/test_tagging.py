"""Tag file rows, thresholds, the rating and its adjustment, and the handling of diagnostic output."""

import json

import pytest

import app
from app import TagSet


@pytest.mark.parametrize("base, names, expected", [
    ("pg", ["cleavage", "large_breasts"], "r"),
    ("pg", ["cleavage"], "pg13"),
    ("pg", ["bare_shoulders", "school_uniform"], "pg"),
    ("pg", ["navel", "kimono"], "pg"),
    ("pg", ["navel"], "pg13"),
    ("pg13", ["navel"], "pg13"),
    ("r", ["navel"], "r"),
    ("pg", ["bikini"], "r"),
    ("pg", ["bikini", "school_uniform"], "r"),
    ("x", ["bikini"], "x"),
    ("pg", ["nude"], "x"),
    ("xxx", ["nude"], "xxx"),
    ("r", ["nude", "child"], "x"),
    ("pg", ["sex"], "xxx"),
    ("xxx", ["sex"], "xxx"),
    ("pg", ["Bare Shoulders"], "pg13"),
    ("pg", ["69_(position)"], "xxx"),
    ("pg", ["teddy_(clothing)", "navel"], "r"),
    ("pg", ["solo", "smile"], "pg"),
    ("r", [], "r"),
    ("pg", ["cleavage", "large_breasts", "school_uniform"], "r"),
])
def test_rating_adjustment(base, names, expected):
    assert app.adjust_rating(base, names) == expected


def test_indicator_lists_are_complete_and_disjoint():
    sizes = [len(app.PG13_INDICATORS), len(app.R_INDICATORS), len(app.X_INDICATORS), len(app.XXX_INDICATORS),
             len(app.INNOCENT_CONTEXT)]
    assert sizes == [34, 45, 24, 64, 23]
    everything = [app.PG13_INDICATORS, app.R_INDICATORS, app.X_INDICATORS, app.XXX_INDICATORS]
    assert sum(sizes[:4]) == len(set().union(*everything))


@pytest.mark.parametrize("rows, ratings, general, character", [
    # a two-column row is skipped but still takes its output index
    ([["0", "general", "9"], ["1", "short"], ["2", "red_thing", "0"], ["3", "hero", "4"]],
     [(0, "general")], [(2, "red_thing")], [(3, "hero")]),
    ([["0", "a", "9"], [], ["2", "b", "7"], ["3", "c", "4", "55"]],
     [(0, "a")], [(2, "b")], [(3, "c")]),
    ([["0", "x y", "0"], ["1", "sensitive", "9"]], [(1, "sensitive")], [(0, "x y")], []),
])
def test_tag_file_rows(tmp_path, rows, ratings, general, character):
    path = tmp_path / "selected_tags.csv"
    lines = ["tag_id,name,category,count"] + [",".join(row) for row in rows]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    tags = app.read_tag_file(path)
    assert (tags.ratings, tags.general, tags.character) == (ratings, general, character)


def test_tagging_thresholds_order_and_base_rating():
    tags = TagSet(ratings=[(0, "general"), (1, "sensitive"), (2, "questionable"), (3, "explicit")],
                  general=[(4, "long hair"), (5, "smile"), (6, "navel"), (7, "tie"), (10, "beyond")],
                  character=[(8, "hero"), (9, "villain")])
    probabilities = [0.2, 0.6, 0.6, 0.1, 0.5, 0.9, 0.5, 0.34999, 0.75, 0.7499]
    result = app.tag_probabilities(tags, probabilities, 0.35, 0.75)
    assert result["tags"] == [
        {"name": "smile", "confidence": 0.9, "category": "general"},
        {"name": "long_hair", "confidence": 0.5, "category": "general"},
        {"name": "navel", "confidence": 0.5, "category": "general"},
        {"name": "hero", "confidence": 0.75, "category": "character"},
    ]
    # sensitive and questionable tie: the first in file order wins; navel cannot raise "r"
    assert result["rating"] == "r"
    assert result["rating_scores"] == pytest.approx({"general": 0.2, "sensitive": 0.6, "questionable": 0.6,
                                                     "explicit": 0.1})
    assert (result["general_count"], result["character_count"]) == (3, 1)


@pytest.mark.parametrize("winner, rating", [("general", "pg"), ("sensitive", "r"), ("questionable", "x"),
                                            ("explicit", "xxx"), ("odd", "pg")])
def test_base_rating(winner, rating):
    names = ["general", "sensitive", "questionable", "explicit", "odd"]
    tags = TagSet(ratings=list(enumerate(names)), general=[], character=[])
    probabilities = [0.9 if name == winner else 0.1 for name in names]
    assert app.tag_probabilities(tags, probabilities, 0.35, 0.75)["rating"] == rating


def test_no_rating_tags_gives_pg():
    result = app.tag_probabilities(TagSet([], [(0, "a")], []), [0.9], 0.35, 0.75)
    assert (result["rating"], result["rating_scores"]) == ("pg", {})


@pytest.mark.parametrize("length", [65536, 65537, 70000, 200001])
def test_bounding(length):
    text = "".join(chr(ord("a") + i % 26) for i in range(length))
    bounded = app.bound_text(text)
    if length <= 65536:
        assert bounded == text
        return
    assert len(bounded) == 65536
    marker = "\n... diagnostic output omitted ...\n"
    room = 65536 - len(marker)
    head = room // 2
    assert bounded[:head] == text[:head]
    assert bounded[head:head + len(marker)] == marker
    assert bounded[head + len(marker):] == text[-(room - head):]


@pytest.mark.parametrize("raw, expected", [
    (b"\xff\xfeabc", "abc"),
    (b"\xfe\xffabc", "abc"),
    (b"a\x00b\x00", "ab"),
    (b"ok \xff\xfe", "ok \ufffd\ufffd"),
    ("caf\u00e9".encode(), "caf\u00e9"),
])
def test_normalisation(raw, expected):
    assert app.normalise_output(raw) == expected


REPORT = {"model": {"path": "/m/model.onnx"}, "execution": {"provider_node_counts": {"CPUExecutionProvider": 4}}}


@pytest.mark.parametrize("text, expected", [
    (json.dumps(REPORT, indent=2), REPORT),
    ("2026-01-01 [W:onnxruntime] {not json}\nloading {model}\n" + json.dumps(REPORT, indent=2) + "\n\n", REPORT),
    ('{"inventory_only": true, "runtime": {"ort_import": "pending"}}\n' + json.dumps(REPORT, indent=2), REPORT),
    (json.dumps(REPORT) + "\ntrailing log line", None),
    ("no report at all", None),
    ("[1, 2]", None),
    ("", None),
])
def test_report_is_found_after_log_lines(text, expected):
    assert app.find_report(text) == expected


def test_highlights():
    text = "\n".join([
        "  Loading CUDA provider  ",
        "plain line",
        "",
        "Loading CUDA provider",
        "cuDNN version 9",
        "[ORT ] something",
        "sort order",
        "LoadLibrary failed with error 126",
        "BACKEND_API_FAILED here",
        "lib.dll loaded",
        "onnxruntime::InferenceSession",
        "everything fine",
    ])
    assert app.highlight_lines(text).split("\n") == [
        "Loading CUDA provider", "cuDNN version 9", "[ORT ] something", "sort order",
        "LoadLibrary failed with error 126", "BACKEND_API_FAILED here", "lib.dll loaded",
        "onnxruntime::InferenceSession"]


def test_highlights_are_cut():
    text = "\n".join(f"error number {i:06d}" for i in range(10000))
    highlights = app.highlight_lines(text)
    assert len(highlights) == 16384
    assert highlights.startswith("error number 000000\nerror number 000001")
