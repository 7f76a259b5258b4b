"""The grapheme clusters of a text exactly as the velkari module cuts it.

The module does not hand out its segmentation, but its encoder shows it: with a model whose keys
are candidate clusters, each mapped to its length in code points as its id, and without merges,
`encode` returns the length of every cluster of the text, and 0 for a cluster that is not among the
keys. Candidates are generated liberally from character properties (a wrong candidate costs only a
key); a cluster they miss is found alone, with every prefix of the text from its start as keys.
"""

from __future__ import annotations

import re
import unicodedata

from .model import load_bytes
from .modelfile import pack_model

__all__ = ["ClusterError", "segment"]


class ClusterError(ValueError):
    """A cluster too long to be found, or too many kinds of clusters the candidates missed."""


_PAD = "\x01"  # a control character is a cluster of its own: the text's last cluster ends before it
_CANDIDATE_LENGTH = 64  # code points
_LONE_LENGTH = 512  # code points: a longer cluster cannot be found
_LONE_SEARCHES = 64
_ZWJ = "\u200d"
_EXTENDING = frozenset({"Mn", "Mc", "Me", "Cf", "Lm", "Sk", "Cn"})  # Cn: newer than Python's data
_SPACING_LETTERS = frozenset("\u0e33\u0eb3")
_PREPENDING_LETTERS = frozenset(chr(code) for code in (
    0x0D4E, 0x111C2, 0x111C3, 0x1193F, 0x11941, 0x11A3A, *range(0x11A84, 0x11A8A), 0x11D46, 0x11F02))


def _hangul(char: str) -> bool:
    code = ord(char)
    return (0x1100 <= code <= 0x11FF or 0xA960 <= code <= 0xA97F or 0xAC00 <= code <= 0xD7A3
            or 0xD7B0 <= code <= 0xD7FF)


def _regional_indicator(char: str) -> bool:
    return 0x1F1E6 <= ord(char) <= 0x1F1FF


def _prepends(char: str) -> bool:
    return char >= "\x80" and (unicodedata.category(char) in ("Cf", "Cn")
                                or char in _PREPENDING_LETTERS)


def _may_join(prev: str, char: str, linked: bool) -> bool:
    """Whether `char` may belong to the cluster that `prev` ends; `linked`: a virama stands
    between the cluster's last letter and `char` (Indic conjuncts)."""
    if prev == "\r":
        return char == "\n"
    if char < "\x80":
        return _prepends(prev)
    return (unicodedata.category(char) in _EXTENDING or char in _SPACING_LETTERS
            or prev == _ZWJ or linked or _prepends(prev)
            or (_hangul(prev) and _hangul(char))
            or (_regional_indicator(prev) and _regional_indicator(char)))


def _candidates(text: str) -> dict[str, int]:
    keys = {char: 1 for char in set(text)}
    if "\r\n" in text:
        keys["\r\n"] = 2
    # Clusters of more than one code point hold a character beyond ASCII, or start just before one.
    windows = {text[max(match.start() - 1, 0):match.end() + 1]
               for match in re.finditer(r"[^\x00-\x7f]+", text)}
    for window in windows:
        for start in range(len(window)):
            linked = False
            for end in range(start + 1, min(len(window), start + _CANDIDATE_LENGTH)):
                prev, char = window[end - 1], window[end]
                if unicodedata.combining(prev) == 9 or unicodedata.category(prev) == "Cn":
                    linked = True
                if not _may_join(prev, char, linked):
                    break
                if unicodedata.category(char) not in ("Mn", "Mc", "Me", "Cf", "Cn"):
                    linked = False
                keys[window[start:end + 1]] = end + 1 - start
    return keys


def _cluster_lengths(keys: dict[str, int], text: str) -> list[int]:
    probe = load_bytes(pack_model(unicode_lookup={"oov": 0, **keys}))
    lengths: list[int] = probe.encode(text + _PAD)
    lengths.pop()
    return lengths


def _lone_cluster(text: str, start: int, where: int) -> str:
    piece = text[start:start + _LONE_LENGTH]
    length = _cluster_lengths({piece[:n]: n for n in range(1, len(piece) + 1)}, piece)[0]
    if length == 0 or (length == len(piece) and start + length < len(text)):
        raise ClusterError(f"a grapheme cluster at character {where + start} of the text is "
                           f"longer than {_LONE_LENGTH} characters")
    return piece[:length]


def segment(text: str, where: int = 0) -> list[int]:
    """The lengths in code points of the grapheme clusters of `text`, as the module cuts it;
    `where`: the place of `text` in the whole text, for messages."""
    if not text:
        return []
    keys = _candidates(text)
    lengths: list[int] = []
    start = 0
    for _ in range(_LONE_SEARCHES):
        for length in _cluster_lengths(keys, text[start:]):
            if length == 0:
                break
            lengths.append(length)
            start += length
        else:
            return lengths
        cluster = _lone_cluster(text, start, where)
        keys[cluster] = len(cluster)
    raise ClusterError(f"the text has more than {_LONE_SEARCHES} kinds of grapheme clusters "
                       "that could not be foreseen")


