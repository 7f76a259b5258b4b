"""`velkari show`: the text token by token, in colour on a real terminal (a pty), as plain text in a
pipe, as the ids alone, or as an HTML page read back with html.parser; unseen clusters shown with
their text; bad input refused with a message."""

import html.parser
import os
import re
import select
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import write_model
from test_text import break_test_cases
from velkari_tools import Model
from velkari_tools._native import cluster_lengths as segment

VELKARI = str(Path(sys.executable).parent / "velkari")

# No merges: one id per cluster whatever the order of ties, and every id known in advance. The
# letters of "abc de", a space, a newline, a tab and the three characters HTML must escape.
KNOWN = ["a", "b", "c", "d", "e", " ", "\n", "\t", "<", "&", ">"]
LETTERS = dict(
    lookup={0: b"", **{i + 1: text for i, text in enumerate(KNOWN)}},
    unicode_lookup={"oov": 0, **{text: i + 1 for i, text in enumerate(KNOWN)}},
)
ZALGO = "a" + "\u0301" * 100  # one cluster of 101 code points
# The same with "ab" learned.
MERGED = dict(LETTERS, lookup={**LETTERS["lookup"], 12: "ab"}, merges={(1, 2): 12})
# In the clusters of this text, (a, b) is the most frequent pair, and (ab, ab) the next one.
TEXT_FOR_PAGE = "the cat <b> & c\n\tthe end \U0001F642\U0001F642 \"x\" a<b&c>d abababababababab"
CORPUS = "the cat sat on the mat; a <b> & c\n\tthe end\n"


@pytest.fixture
def letters(tmp_path):
    return write_model(tmp_path / "letters", **LETTERS)


@pytest.fixture(scope="module")
def trained(tmp_path_factory):
    """A model trained by `velkari train` on a small corpus: merged tokens of several clusters."""
    base = tmp_path_factory.mktemp("trained")
    (base / "corpus.txt").write_text(CORPUS * 300)
    result = subprocess.run([VELKARI, "train", "--chunked", "corpus.txt", "--dir", "run", "--quiet"], cwd=base,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return str(base / "run" / "tokenizer")


def show(*args, stdin=None, cwd=None):
    return subprocess.run([VELKARI, "show", *args], input=stdin, capture_output=True, cwd=cwd,
                          timeout=120)


def ids_of(output: str) -> list[int]:
    (line,) = [line for line in output.splitlines() if line.startswith("ids: ")]
    return [int(token_id) for token_id in line[5:].split()]


def unmark(shown: str) -> str:
    """A token's text from its view: the marks before newlines and tabs taken out."""
    return shown.replace("\u23ce", "").replace("\u21e5", "")


def expected_pieces(model_path, ids, unseen):
    """Each token's text: what the model decodes it to, or the unseen cluster."""
    model = Model(model_path)
    clusters = iter(unseen)
    return [next(clusters) if token_id == 0 else model.decode([token_id]) for token_id in ids]


# --- Unseen clusters: the module's own clusters -------------------------------------------


def test_clusters_are_those_of_the_module():
    # The lengths the tools' native module hands out cut every line of the Unicode conformance
    # file as the file says.
    cases = [param.values for param in break_test_cases()]
    assert len(cases) > 700
    assert [number for number, text, clusters in cases
            if segment(text) != [len(cluster) for cluster in clusters]] == []
    assert segment("x" + ZALGO + "y" + ZALGO * 7) == [1, 101, 1] + [101] * 7
    assert segment("") == []


# --- A real terminal ------------------------------------------------------------------------


def run_in_terminal(args, env_update, timeout=60):
    """Runs the command with a pty as its standard output; returns all it wrote."""
    leader, follower = os.openpty()
    env = {name: value for name, value in os.environ.items() if name != "NO_COLOR"}
    env.update(env_update)
    job = subprocess.Popen([VELKARI, *args], stdin=subprocess.DEVNULL, stdout=follower,
                           stderr=follower, env=env)
    os.close(follower)
    out = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([leader], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(leader, 65536)
            except OSError:  # EIO: the command has closed the terminal
                break
            if not chunk:
                break
            out += chunk
        assert job.wait(timeout=10) == 0, out
    finally:
        os.close(leader)
        if job.poll() is None:
            job.kill()
            job.wait()
    return out.decode("utf-8").replace("\r\n", "\n")


SGR = re.compile(r"\x1b\[([0-9;]*)m(.*?)\x1b\[0m", re.DOTALL)


@pytest.mark.parametrize("term", ["xterm-256color", "xterm"])
def test_terminal_gives_every_token_a_colour_of_its_own_and_marks_unseen_clusters(letters, term):
    text = "abc \U0001F642\U0001F642 de\n\tcab e\u0301 <&>"
    out = run_in_terminal(["show", letters, text, "--encoding", "module"], {"TERM": term})
    view, _, rest = out.partition("\n\nids: ")
    ids = ids_of("ids: " + rest)
    # Neighbouring tokens never share a colour, so runs of one colour are the tokens; a colour
    # stops before each line break and starts again after it.
    segments = [(match.group(1), match.group(2)) for match in SGR.finditer(view)]
    assert SGR.sub("", view).replace("\n", "") == ""
    tokens = []
    for colour, shown in segments:
        if tokens and tokens[-1][0] == colour:
            tokens[-1][1] += "\n" + shown
        else:
            tokens.append([colour, shown])
    assert len(tokens) == len(ids) == 20
    unseen = ["\U0001F642", "\U0001F642", "e\u0301"]
    pieces = expected_pieces(letters, ids, unseen)
    assert [unmark(shown) + ("\n" if shown.endswith("\u23ce") else "") for _, shown in tokens] \
        == pieces
    assert "".join(pieces) == text
    colours = {False: set(), True: set()}
    for token_id, (colour, _) in zip(ids, tokens):
        colours[token_id == 0].add(colour)
    assert len(colours[False]) == 3 and len(colours[True]) >= 2
    assert not colours[False] & colours[True]
    assert (";5;" in tokens[0][0]) == (term == "xterm-256color")
    assert "3 unseen clusters (11 bytes) as the out-of-vocabulary id 0" in rest


def test_no_colour_when_asked(letters):
    out = run_in_terminal(["show", letters, "abc", "--encoding", "module"], {"TERM": "xterm-256color", "NO_COLOR": "1"})
    assert "\x1b" not in out
    assert out.startswith("a|b|c\n\nids: 1 2 3\n")


# --- A pipe ---------------------------------------------------------------------------------


@pytest.mark.parametrize(("text", "view", "unseen"), [
    ("abc de", "a|b|c| |d|e", []),
    ("ab\n\tc", "a|b|\u23ce\n|\u21e5\t|c", []),
    ("a\U0001F642\U0001F642b", "a|\u27e6\U0001F642\u27e7|\u27e6\U0001F642\u27e7|b",
     ["\U0001F642", "\U0001F642"]),
    ("ae\u0301\u0308 \U0001F1EB\U0001F1F7", "a|\u27e6e\u0301\u0308\u27e7| |\u27e6\U0001F1EB\U0001F1F7\u27e7",
     ["e\u0301\u0308", "\U0001F1EB\U0001F1F7"]),
    ("a\u0915\u094d\u0937\u0937", "a|\u27e6\u0915\u094d\u0937\u27e7|\u27e6\u0937\u27e7",
     ["\u0915\u094d\u0937", "\u0937"]),
    ("a\r\n\x1b[31mb", "a|\u27e6\u240d\u23ce\n\u27e7|\u27e6\u241b\u27e7|\u27e6[\u27e7|\u27e63\u27e7|"
     "\u27e61\u27e7|\u27e6m\u27e7|b", ["\r\n", "\x1b", "[", "3", "1", "m"]),
    ("b" + ZALGO + "c", f"b|\u27e6{ZALGO}\u27e7|c", [ZALGO]),
], ids=["letters", "newline-tab", "two-unseen", "marks-and-flag", "conjunct", "controls", "long"])
def test_plain_text_in_a_pipe(letters, text, view, unseen):
    result = show(letters, text, "--encoding", "module")
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    assert "\x1b" not in out
    assert out.startswith(view + ("\n" if view.endswith("\n") else "\n\n") + "ids: ")
    ids = ids_of(out)
    assert [token_id for token_id in ids if token_id == 0] == [0] * len(unseen)
    assert "".join(expected_pieces(letters, ids, unseen)) == text
    assert out.splitlines()[-1].startswith(f"{len(ids)} token")


INVISIBLE = {"zero-width-space": "\u200b", "word-joiner": "\u2060", "byte-order-mark": "\ufeff",
             "soft-hyphen": "\u00ad", "tag-letter": "\U000e0041", "no-break-space": "\u00a0",
             "em-space": "\u2003", "ideographic-space": "\u3000", "thin-space": "\u2009"}


@pytest.mark.parametrize("char", INVISIBLE.values(), ids=INVISIBLE)
def test_format_characters_and_spaces_show_as_code_points(letters, char):
    """A token of nothing but a format character or an unusual space would be invisible, or look
    like a plain space, on the terminal and in the plain view (the two share their runs)."""
    result = show(letters, f"a{char}b")
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    assert char not in out
    assert f"<U+{ord(char):04X}>" in out


def test_partial_characters_show_as_bytes(tmp_path):
    # Clusters whose tokens hold the bytes of "é" split between them: each shows its bytes.
    model = write_model(tmp_path / "split", lookup={0: b"", 5: b"\xc3", 6: b"\xa9x"},
                        unicode_lookup={"oov": 0, "\u00e9": 5, "x": 6})
    result = show(model, "\u00e9x", "--encoding", "module")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().splitlines() == [
        "<0xC3>|<0xA9>x", "", "ids: 5 6",
        "2 tokens, 3 bytes of text, 1.50 bytes per token; 2 tokens holding part of a character, "
        "shown as <0xNN>"]


@pytest.mark.parametrize("source", ["argument", "dash", "absent"])
def test_ids_only_from_an_argument_or_standard_input(letters, source):
    text = "cab \U0001F642d\n"
    args, stdin = {"argument": ([text], None), "dash": (["-"], text), "absent": ([], text)}[source]
    result = show(letters, "--ids", *args, stdin=None if stdin is None else stdin.encode())
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"3 1 2 6 0 4 7\n"


def test_standard_input_that_is_not_utf8(letters):
    result = show(letters, stdin=b"ab\xff\xfec")
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    assert out.startswith("a|b|\u27e6\ufffd\u27e7|\u27e6\ufffd\u27e7|c\n")
    assert out.rstrip().endswith("2 input bytes that were not UTF-8 replaced by U+FFFD")


# --- The page -------------------------------------------------------------------------------


class Page(html.parser.HTMLParser):
    """The token spans of the page: (class, title, text) each; and every tag seen."""

    def __init__(self):
        super().__init__()
        self.spans, self.tags, self.ids_text = [], [], ""
        self.depth, self.where = 0, []

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))
        attrs = dict(attrs)
        self.where.append(attrs.get("class", ""))
        if tag == "span":
            assert self.where[-2] == "text"  # a token span stands directly in the text
            self.spans.append([attrs.get("class"), attrs.get("title"), ""])
            self.depth += 1

    def handle_endtag(self, tag):
        self.where.pop()
        if tag == "span":
            self.depth -= 1

    def handle_data(self, data):
        if self.depth:
            self.spans[-1][2] += data
        elif self.where and self.where[-1] == "ids":
            self.ids_text += data


@pytest.mark.parametrize("which", ["merged", "trained"])
def test_html_page(tmp_path, trained, which):
    merged = write_model(tmp_path / "merged", **MERGED)
    model, known = {"merged": (merged, set(KNOWN)), "trained": (trained, set(CORPUS))}[which]
    page_path = tmp_path / "out" / "page.html"
    page_path.parent.mkdir()
    result = show(model, TEXT_FOR_PAGE, "--html", str(page_path), "--encoding", "module")
    assert result.returncode == 0, result.stderr
    assert result.stdout.decode().endswith(f"page: {page_path}\n")
    assert sorted(os.listdir(page_path.parent)) == ["page.html"]  # no temporary file left
    source = page_path.read_text(encoding="utf-8")
    page = Page()
    page.feed(source)
    page.close()

    ids = ids_of(page.ids_text)
    assert len(page.spans) == len(ids)
    assert "".join(text for _, _, text in page.spans) == TEXT_FOR_PAGE
    decoded = Model(model).decode
    unseen = []
    for index, ((classes, title, text), token_id) in enumerate(zip(page.spans, ids)):
        assert re.fullmatch(r"id (\d+)(, unseen cluster)?", title).group(1) == str(token_id)
        assert classes.split()[0] == f"t{index % 3}"
        if "unseen" in classes.split():
            assert token_id == 0 and title.endswith(", unseen cluster")
            unseen.append(text)
        else:
            assert decoded([token_id]) == text
    # Every character of this text is a cluster of its own.
    assert unseen == [char for char in TEXT_FOR_PAGE if char not in known]
    if which == "merged":
        assert [text for _, _, text in page.spans][-8:] == ["ab"] * 8
    # Escaped, self-contained: no script, nothing fetched.
    assert "&lt;" in source and "&amp;" in source and "<b>" not in source
    assert not [tag for tag, _ in page.tags if tag in ("script", "link", "img", "iframe")]
    assert not re.search(r"(src|href)\s*=|url\(|@import", source)


def test_html_target_that_exists(tmp_path, letters):
    target = tmp_path / "page.html"
    target.write_text("mine")
    result = show(letters, "abc", "--html", str(target))
    assert result.returncode == 1
    assert result.stderr.decode() == f"velkari show: {target} exists; give --force to replace it\n"
    assert target.read_text() == "mine"
    result = show(letters, "abc", "--html", str(target), "--force")
    assert result.returncode == 0, result.stderr
    assert target.read_text().startswith("<!DOCTYPE html>")
    assert sorted(os.listdir(tmp_path)) == ["letters", "page.html"]


TARGETS = {
    "symbolic-link": (lambda d: ((d / "kept.html").write_text("mine"),
                                 os.symlink(d / "kept.html", d / "page.html")), "page.html",
                      "{d}/page.html is a symbolic link: the page is written only as a new or "
                      "regular file"),
    "fifo": (lambda d: os.mkfifo(d / "page.html"), "page.html",
             "{d}/page.html is not a regular file: the page is written only as a new or regular "
             "file"),
    "directory": (lambda d: (d / "page.html").mkdir(), "page.html",
                  "{d}/page.html is not a regular file: the page is written only as a new or "
                  "regular file"),
    "the-model": (lambda d: None, "letters", "{d}/letters is the model being shown"),
}


@pytest.mark.parametrize(("setup", "name", "message"), TARGETS.values(), ids=TARGETS)
def test_html_never_replaces_what_is_not_a_page_of_its_own(tmp_path, letters, setup, name,
                                                          message):
    setup(tmp_path)
    before = {path.name: (path.is_symlink(), path.stat().st_mode,
                          path.read_bytes() if path.is_file() else None)
              for path in tmp_path.iterdir()}
    result = show(letters, "abc", "--html", str(tmp_path / name), "--force")
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == f"velkari show: {message.format(d=tmp_path)}\n"
    assert {path.name: (path.is_symlink(), path.stat().st_mode,
                        path.read_bytes() if path.is_file() else None)
            for path in tmp_path.iterdir()} == before


# --- Bad input ------------------------------------------------------------------------------


@pytest.mark.parametrize(("setup", "args", "message"), [
    (None, ["missing", "ab"], "velkari show: missing: cannot read the model: os error 2 (not found): No such file or directory"),
    (lambda d: (d / "model").write_bytes(b"\x05"), ["model", "ab"],
     "velkari show: model: not a model file: it ends at byte 1, inside the lookup count"),
    (lambda d: (d / "model").mkdir(), ["model", "ab"], "velkari show: model: not a model file: it is a directory"),
    (lambda d: write_model(d / "model", lookup={1: "a"}, unicode_lookup={"a": 1}), ["model", "ax"],
     "velkari show: the model cannot encode this text: required value was absent: no entry for "
     "\"oov\" in unicode_lookup"),
    (lambda d: write_model(d / "model", lookup={1: "a", 2: "c"}, unicode_lookup={"a": 1, "b": 2}),
     ["model", "ab"], "velkari show: the model's tokens do not spell the text: token 2, id 2, "
                      "differs from the text at byte 1"),
    (lambda d: write_model(d / "model", **LETTERS), ["model", "ab", "--html", "no/such/dir/p.html"],
     "velkari show: no/such/dir/p.html: cannot write in no/such/dir: No such file or directory"),
], ids=["missing", "not-a-model", "directory", "no-oov-key", "does-not-spell",
        "html-dir-missing"])
def test_bad_input(tmp_path, setup, args, message):
    if setup is not None:
        setup(tmp_path)
    before = sorted(os.listdir(tmp_path))
    result = show(*args, cwd=tmp_path)
    assert result.returncode == 1
    assert result.stdout == b""
    # The last line: the module writes its own line first when it fails.
    assert result.stderr.decode().splitlines()[-1].startswith(message)
    assert "Traceback" not in result.stderr.decode()
    assert sorted(os.listdir(tmp_path)) == before


def test_standard_input_beyond_the_limit(letters):
    result = show(letters, stdin=b"ab" * (8 << 20) + b"c")
    assert result.returncode == 1
    assert result.stderr.decode().startswith("velkari show: the text is longer than 16 MiB")


def test_ranked_shows_byte_tokens_of_unseen_clusters(tmp_path):
    # Byte tokens 1-256, then "a", "b" and their merge: "\u20ac" is unseen, so it is its bytes.
    lookup = {0: b"", **{byte + 1: bytes([byte]) for byte in range(256)},
              257: b"a", 258: b"b", 259: b"ab"}
    model = write_model(tmp_path / "bytes", lookup=lookup, merges={(257, 258): 259},
                        unicode_lookup={"oov": 0, "a": 257, "b": 258})
    result = show(model, "ab\u20acab", "--ranked")
    assert result.returncode == 0, result.stderr
    out = result.stdout.decode()
    assert out.startswith("ab|<0xE2>|<0x82>|<0xAC>|ab\n\nids (rank-order encoding): "
                          "259 227 131 173 259\n")
    assert Model(model).encode_ranked("ab\u20acab") == [259, 227, 131, 173, 259]


def byte_tokens_model(path):
    """Byte tokens 1-256, then "a", "b" and their merge, and the special token "<eot>" (300)."""
    from velkari_tools import add_special_tokens

    lookup = {0: b"", **{byte + 1: bytes([byte]) for byte in range(256)},
              257: b"a", 258: b"b", 259: b"ab"}
    plain = write_model(path.parent / "plain", lookup=lookup, merges={(257, 258): 259},
                        unicode_lookup={"oov": 0, "a": 257, "b": 258})
    add_special_tokens(plain, path, {"<eot>": 300})
    return str(path)


# name: (options, the text, the plain view, the summary's ending)
SPECIAL_VIEWS = {
    # By default a special token's text is ordinary text, as encode takes it.
    "ordinary-text": ([], "ab<eot>ab", "ab|<|e|o|t|>|ab", "7 tokens, 9 bytes of text, 1.29 "
                      "bytes per token"),
    "special": (["--special"], "ab<eot>ab", "ab|\u27ea<eot>\u27eb|ab", "3 tokens, 9 bytes of "
                "text, 3.00 bytes per token; 1 special token"),
    "special-twice-and-unseen": (["--special"], "<eot>\u20ac<eot>", "\u27ea<eot>\u27eb|<0xE2>|"
                                 "<0x82>|<0xAC>|\u27ea<eot>\u27eb", "5 tokens, 13 bytes of text, "
                                 "2.60 bytes per token; 2 special tokens; 3 tokens holding part "
                                 "of a character, shown as <0xNN>"),
    "module-special": (["--encoding", "module", "--special"], "<eot>ab\u20ac",
                       "\u27ea<eot>\u27eb|ab|\u27e6\u20ac\u27e7", "3 tokens, 10 bytes of text, "
                       "3.33 bytes per token; 1 unseen cluster (3 bytes) as the "
                       "out-of-vocabulary id 0; 1 special token"),
}


@pytest.mark.parametrize(("options", "text", "view", "counts"), SPECIAL_VIEWS.values(),
                         ids=SPECIAL_VIEWS.keys())
def test_special_tokens_show_as_such_only_when_asked(tmp_path, options, text, view, counts):
    model = byte_tokens_model(tmp_path / "special")
    result = show(model, text, *options)
    assert result.returncode == 0, result.stderr
    shown, ids, summary_line = result.stdout.decode().split("\n\n")[0], *result.stdout.decode().split("\n")[-3:-1]
    module = "--encoding" in options
    expected = Model(model).encode(text, encoding="module" if module else "ranked",
                                   allowed_special="all" if "--special" in options else None)
    assert (shown, ids, summary_line) == (
        view, ("ids: " if module else "ids (rank-order encoding): ") + " ".join(map(str, expected)),
        counts)
    page = tmp_path / "page.html"
    assert show(model, text, *options, "--html", str(page)).returncode == 0
    specials = re.findall(r'<span class="t\d special" title="id (\d+), special token">([^<]*)<',
                          page.read_text())
    assert specials == [("300", "&lt;eot&gt;")] * view.count("\u27ea")


@pytest.mark.parametrize("options", [["--ids"], []], ids=["ids", "view"])
def test_an_id_the_model_does_not_hold_is_named_in_one_line(tmp_path, options):
    # A merge into id 70, which has no bytes in the model: the rank-order encoding makes it.
    model = write_model(tmp_path / "holey", lookup={0: b"", 1: b"7", 2: b"0"},
                        merges={(1, 2): 70}, unicode_lookup={"oov": 0, "7": 1, "0": 2})
    result = show(model, *options, "70000")
    assert (result.returncode, result.stdout, result.stderr.decode()) == (
        1, b"", "velkari show: the model cannot encode this text: the model holds no token 70\n")


@pytest.mark.parametrize(("term", "colour"), [("xterm-256color", "1;48;5;90;38;5;231"),
                                              ("xterm", "1;45;37")])
def test_a_special_token_in_a_terminal_is_white_on_purple(tmp_path, term, colour):
    model = byte_tokens_model(tmp_path / "special")
    out = run_in_terminal(["show", model, "ab<eot>ab", "--special"], {"TERM": term})
    view, _, rest = out.partition("\n\nids (rank-order encoding): ")
    assert [(code == colour, text) for code, text in SGR.findall(view)] == [
        (False, "ab"), (True, "<eot>"), (False, "ab")]
    assert rest.startswith("259 300 259\n")
