"""The job-report reader's fast YAML load held against PyYAML's safe loader.

Generated documents (plain scalars of every YAML 1.1 kind, quoted text, flow and block
collections, anchors, aliases, merge keys) and hand-written tricky ones must come out of both
loads as the same objects: same types and values, same key order, the same sharing of aliased
objects. What the fast load leaves alone goes to the safe loader, through the reader too: merge
keys among it, which PyYAML's releases resolve differently.
"""

import datetime
import math
import random

import pytest
import yaml

from zerith.log.commands.parser.yaml_results import YamlResultParser, _fast_yaml_load


def safe_load(text):
    return yaml.load(text, Loader=yaml.CSafeLoader)


def same(a, b, pairs=None):
    """Equal types and values, key order included, and aliased objects shared alike."""
    pairs = {} if pairs is None else pairs
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, dict)):
        if id(a) in pairs:
            return pairs[id(a)] is b
        pairs[id(a)] = b
        if isinstance(a, dict):
            return len(a) == len(b) and all(
                same(ka, kb, pairs) and same(va, vb, pairs)
                for (ka, va), (kb, vb) in zip(a.items(), b.items()))
        return len(a) == len(b) and all(same(x, y, pairs) for x, y in zip(a, b))
    if isinstance(a, float):
        if math.isnan(a):
            return math.isnan(b) and math.copysign(1, a) == math.copysign(1, b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, datetime.datetime):
        return a == b and a.tzinfo == b.tzinfo and a.utcoffset() == b.utcoffset()
    return a == b


def held_against(fast, reference, refusals, data, must_be_handled):
    """The fast load gives what the reference load gives, or leaves the document to it; what the
    reference refuses, the fast load never takes."""
    try:
        expected = reference(data)
    except refusals:
        handled, _ = fast(data)
        assert not handled, data
        return
    handled, document = fast(data)
    if must_be_handled:
        assert handled, data
    if handled:
        assert same(document, expected), (data, document, expected)


def check(text, must_be_handled):
    # Bad dates and zones end in ValueError.
    held_against(_fast_yaml_load, safe_load, (yaml.YAMLError, ValueError), text.encode("utf-8"),
                 must_be_handled)


# Plain scalars as they stand in a document: each resolves to some YAML 1.1 type.
WORDS = [
    "yes", "Yes", "YES", "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE",
    "on", "On", "ON", "off", "Off", "OFF", "y", "n", "yES", "tRUE", "null", "Null", "NULL",
    "~", "nULL", "nil", "none", ".inf", "-.inf", "+.Inf", ".INF", ".nan", ".NaN", "-.nan", ".",
    "..", "0", "-0", "+0", "00", "08", "017", "0_7", "0o17", "0b101", "0b_", "-0b1_0", "0x1F",
    "0xff_ff", "-0x_1", "0x", "1_000", "190:20:30", "1:60", "1:5:07", "12:345", "-1:30",
    "1.", "1.5", "-1.5e+3", "1.5e3", "1e3", "1.5E-07", ".5", "._5", "+.5", "1_2.3_4",
    "1:30.5", "-1:30.25", "6.8523015e+5", "685.230_15e+03", "2001-12-14", "2001-1-14",
    "2001-12-14t21:59:43.10-05:00", "2001-12-14 21:59:43.10 -5", "2001-12-15T02:59:43.1Z",
    "2001-12-15 2:59:43.10", "2002-12-14 10:00:00", "2002-12-14 10:00:00.1234567",
    "2002-13-14 10:00:00", "2002-02-30", "2002-12-14 10:00:00 +05:30", "2002-12-14 10:00:00 Z",
    "2002-12-14\t10:00:00", "2002-12-14 25:00:00", "2002-12-14 10:00:00 +24", "<<x", "<",
    "=x", "abc", "a b c", "123abc", "-", "-x", "+", "Ünïcödé", "日本語", "x:y", "1.2.3",
]


def scalar(rng):
    roll = rng.random()
    if roll < 0.7:
        return rng.choice(WORDS)
    if roll < 0.8:
        return repr(str(rng.choice(WORDS)))  # single quotes: always text
    if roll < 0.85:
        return '"%s\\t\\u00e9"' % rng.choice(WORDS)
    if roll < 0.9:
        return str(rng.randint(-10**30, 10**30))
    if roll < 0.95:
        return repr(rng.uniform(-1e6, 1e6))
    return rng.choice(["!!str 12", "! 12", '! "12"', "!!str yes", "!!str"])


class Generator:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.anchors = []  # (name, is_mapping) of finished anchored nodes
        self.count = 0

    def anchor(self):
        if self.rng.random() < 0.15:
            self.count += 1
            return f"&a{self.count} ", f"a{self.count}"
        return "", None

    def node(self, depth):
        rng = self.rng
        if self.anchors and rng.random() < 0.1:
            return "*" + rng.choice(self.anchors)[0]
        if depth > 4 or rng.random() < 0.5:
            mark, name = self.anchor()
            if name:
                self.anchors.append((name, False))
            return mark + scalar(rng)
        mark, name = self.anchor()
        if rng.random() < 0.5:
            text = mark + "[" + ", ".join(self.node(depth + 1)
                                          for _ in range(rng.randint(0, 4))) + "]"
            is_mapping = False
        else:
            entries = []
            for _ in range(rng.randint(0, 4)):
                if rng.random() < 0.1:
                    entries.append("<<: " + self.merge_value(depth))
                else:
                    entries.append(f"{self.key()}: {self.node(depth + 1)}")
            text = mark + "{" + ", ".join(entries) + "}"
            is_mapping = True
        if name:
            self.anchors.append((name, is_mapping))
        return text

    def key(self):
        rng = self.rng
        if self.anchors and rng.random() < 0.05:
            return "*" + rng.choice(self.anchors)[0] + " "  # a blank ends an alias key
        return scalar(rng)

    def merge_value(self, depth):
        mappings = [name for name, is_mapping in self.anchors if is_mapping]
        roll = self.rng.random()
        if mappings and roll < 0.5:
            return "*" + self.rng.choice(mappings)
        if mappings and roll < 0.8:
            return "[" + ", ".join("*" + self.rng.choice(mappings)
                                   for _ in range(self.rng.randint(1, 3))) + "]"
        return "{%s: %s}" % (self.key(), self.node(depth + 1))

    def document(self):
        rng = self.rng
        if rng.random() < 0.5:
            return self.node(0)
        lines = []
        for _ in range(rng.randint(1, 6)):
            if rng.random() < 0.5:
                lines.append(f"{self.key()}: {self.node(1)}")
            else:
                lines.append(f"{self.key()}:")
                for _ in range(rng.randint(1, 3)):
                    lines.append(f"  - {self.node(2)}")
        return "\n".join(lines) + "\n"


def test_generated_documents_load_as_the_safe_loader_loads_them():
    for seed in range(3000):
        text = Generator(seed).document()
        # Everything the generator writes but a few explicit tags and merge keys is the fast
        # load's own.
        check(text, must_be_handled="!!" not in text.replace("!!str", "") and "<<:" not in text)


# Merge keys: PyYAML 6.0.4 and 6.0.5 give these different entries or key orders.
MERGES = [
    "base: &b {a: 1, b: 2}\nother: &o {b: 3, c: 4}\nx: {c: 0, <<: [*b, *o], a: 9}\n",
    "b: &b {x: 1}\nm:\n  <<: *b\n  <<: {y: 2, x: 3}\n  z: 4\n",
    "b: &b {<<: {k: 1}, j: 2}\nm: {<<: *b}\n",
    "a: &a {x: 1, xy: 1, é: 1}\nb: &b {x: 2, xy: 2, é: 2}\nm: {<<: [*a, *b]}\nn: {<<: [*a, *a]}\n",
]

TRICKY = [
    # Aliases share one object; a mapping holding itself.
    "a: &x [1, {k: v}]\nb: *x\nc: [*x, *x]\n",
    "&top {self: *top, list: &l [*top, *l]}\n",
    # Keys: True and 1 are one key; aliased scalar keys; duplicate keys keep the first place.
    "{1: a, true: b, 1.0: c, k: 1, j: 2, k: 3}\n",
    "- &k key\n- {*k : v}\n",
    "{.nan: 1, .nan: 2}\n",
    # Block scalars, quoting and folding keep text as text.
    "a: |\n  12\n  true\nb: >\n  folded\n  text\nc: 'yes'\nd: \"0x1F\"\n",
    "a: multi\n  line plain\n\n  with a break\n",
    "---\nonly: one document\n...\n",
    "# nothing but a comment\n",
    "", "---\n", "~\n", "[]\n", "{}\n",
    # A byte-order mark is read, not kept.
    "\ufeffa: 1\n",
]


@pytest.mark.parametrize("text", TRICKY)
def test_tricky_documents_load_as_the_safe_loader_loads_them(text):
    check(text, must_be_handled=True)


OTHERS = [
    # Explicit tags the safe loader builds: left to it.
    "!!binary aGVsbG8=\n", "!!set {a, b}\n", "!!omap [a: 1, b: 2]\n", "!!pairs [a: 1, a: 2]\n",
    "!!timestamp 2001-12-14\n", "!!int '12'\n", "!!float '1'\n", "!!null ''\n",
    # What the safe loader refuses, it refuses itself.
    "!!python/object/apply:os.system ['true']\n", "!!python/name:os.system\n",
    "a: =\n", "{=: 1}\n", "<<: 1\n", "{<<: [1]}\n", "- <<\n", "{[1]: 2}\n", "{{a: 1}: 2}\n",
    "a: &x 1\nb: &x 2\n", "a: *missing\n", "--- 1\n--- 2\n", "%YAML 1.1\n--- a\n",
    "a: [1\n", "a: b: c\n", "0x_\n", "0b_\n", "&m <<: {a: 1}\n",
    "&top {m: {<<: *top}}\n",
    # Merge keys: the installed safe loader decides.
    *MERGES,
    # Nesting past the fast load's own depth: the safe loader's limit decides.
    "[" * 600 + "]" * 600, "[" * 5000 + "]" * 5000,
]


@pytest.mark.parametrize("text", OTHERS)
def test_documents_outside_the_fast_load_are_left_to_the_safe_loader(text):
    check(text, must_be_handled=False)


class ArchiveDir:
    def __init__(self, directory):
        self.dir = str(directory)
        self.file = str(directory / "job.zip")


@pytest.mark.parametrize("text, expected", [
    ("report: {blob: !!binary aGVsbG8=, s: !!set {a}}\n", {"blob": b"hello", "s": {"a"}}),
    ("report: {when: 2001-12-14 21:59:43.10 -5, n: 0x1f}\n",
     {"when": datetime.datetime(2001, 12, 14, 21, 59, 43, 100000,
                                tzinfo=datetime.timezone(datetime.timedelta(hours=-5))),
      "n": 31}),
])
def test_the_reader_gives_either_loads_document(tmp_path, text, expected):
    (tmp_path / "results.yaml").write_text(text, encoding="utf-8")
    assert YamlResultParser(ArchiveDir(tmp_path)).get_yaml_data() == expected


@pytest.mark.parametrize("text", MERGES)
def test_the_reader_merges_as_the_installed_safe_loader_does(tmp_path, text):
    (tmp_path / "results.yaml").write_text("report:\n" + "".join("  " + line + "\n" for line in text.splitlines()),
                                           encoding="utf-8")
    expected = yaml.safe_load(text)
    read = YamlResultParser(ArchiveDir(tmp_path)).get_yaml_data()
    assert same(read, expected), (read, expected)


@pytest.mark.parametrize("text, error", [
    ("report: !!python/object/apply:os.system ['true']\n", yaml.constructor.ConstructorError),
    ("report: {a: 1\n", yaml.parser.ParserError),
    ("report: " + "[" * 100_000 + "]" * 100_000, yaml.YAMLError),
])
def test_the_reader_refuses_what_the_safe_loader_refuses(tmp_path, text, error):
    (tmp_path / "results.yaml").write_text(text, encoding="utf-8")
    with pytest.raises(error) as caught:
        YamlResultParser(ArchiveDir(tmp_path)).get_yaml_data()
    # The safe loader read the file itself: its message names the file.
    assert "results.yaml" in str(caught.value)


# --- The fast JSON load of results.json, held against json.loads ---------------------------------

import json  # noqa: E402

from zerith.log.commands.parser.yaml_results import _fast_json_load  # noqa: E402


def check_json(text, must_be_handled=True):
    held_against(_fast_json_load, json.loads, (ValueError, RecursionError), text, must_be_handled)


@pytest.mark.parametrize("text", [
    '{}', '[]', ' \t\r\n{ "a" : [ 1 , 2 ] }\n', '0', '-0', '-0.0', '0.0', '12', '-12', '1.5', '-1.5e+3',
    '1E400', '-1e-400', '1e5', '123456789012345678', '1234567890123456789', '-98765432109876543210' * 3,
    '0.1', '2.5e-3', '3.141592653589793238462643383279', 'NaN', 'Infinity', '-Infinity',
    '[NaN, Infinity, -Infinity]', 'true', 'false', 'null', '""', '"plain"', '"a\\"b\\\\c\\/d"',
    '"\\b\\f\\n\\r\\t"', '"\\u0041\\u00e9\\u20ac\\uFFFF"', '"tab\\tand\\u0000nul"', '"\x7f"',
    '{"a": 1, "a": 2}', '{"a": {"a": {"a": []}}}', '[[[[[]]]]]', '[1, "x", null, true, {"k": [0.5]}]',
    '{"report": {"name": "n", "tasks": [{"id": "Task-1", "sections": [{"id": "s", "logs": '
    '{"file": "TaskLog.main", "begin": 40, "size": 40}}]}]}}',
])
def test_json_documents_load_as_json_loads_loads_them(text):
    check_json(text)


@pytest.mark.parametrize("text", [
    '', ' ', '{', '[1,]', '{"a":1,}', '{"a" 1}', '{a: 1}', "{'a': 1}", '[1 2]', '01', '-', '--1', '1.',
    '.5', '1e', '1e+', '+1', '0x10', 'nul', 'tru', 'True', 'nan', 'inf', '-Inf', '"unterminated',
    '"bad \\x escape"', '"\\u12"', '"\\u12G4"', '"raw\nnewline"', '"raw\ttab"', '[1] 2', '{} {}',
    '"\\ud83d\\ude00"', '"\\ud83d"', '"\\udc00x"', '"é"', '\ufeff{}', '{"é": 1}',
    '[' * 100000 + ']' * 100000, '1' * 5000,
])
def test_json_the_fast_load_leaves_to_json_loads(text):
    """Errors, surrogates, text beyond ASCII, very deep nesting, huge numbers: json.loads's."""
    check_json(text, must_be_handled=False)
    if text in ('"é"', '{"é": 1}', '"\\ud83d\\ude00"', '[' * 100000 + ']' * 100000):
        assert _fast_json_load(text) == (False, None)


def json_value(rng, depth=0):
    roll = rng.random()
    if depth < 5 and roll < 0.25:
        return {rng.choice(["id", "name", "type", "logs", "result", f"k{rng.randrange(50)}", "a\tb", "é"]):
                json_value(rng, depth + 1) for _ in range(rng.randrange(6))}
    if depth < 5 and roll < 0.4:
        return [json_value(rng, depth + 1) for _ in range(rng.randrange(6))]
    return rng.choice([
        rng.randrange(-10**6, 10**6), rng.randrange(-10**30, 10**30), rng.uniform(-1e6, 1e6),
        rng.uniform(-1, 1) * 10.0 ** rng.randrange(-300, 300), float("nan"), float("inf"), -0.0,
        True, False, None, "", "text", "quote\" back\\slash / \b\f\n\r\t", "\u00e9\u20ac",
        "".join(chr(rng.randrange(0x20, 0x7f)) for _ in range(rng.randrange(20))),
    ])


@pytest.mark.parametrize("seed", range(40))
def test_json_generated_documents_load_as_json_loads_loads_them(seed):
    rng = random.Random(seed)
    document = {"report": json_value(rng), "more": [json_value(rng) for _ in range(20)]}
    for ensure_ascii, indent in ((True, None), (True, 2), (False, None)):
        text = json.dumps(document, ensure_ascii=ensure_ascii, indent=indent)
        check_json(text, must_be_handled=ensure_ascii and "\\ud" not in text)
