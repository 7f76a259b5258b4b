"""Where each id of an encoding stands in the text: spans in characters, found from the tokens'
bytes and the text's grapheme clusters (every encoder cuts the text into the same clusters, and
an id stands for whole clusters, for one cluster when it is the oov id, or, for a byte token,
for part of one)."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from itertools import accumulate

from .errors import ModelError

__all__ = ["part_spans"]

# Characters of the text looked at, beyond those the ids' bytes need, per oov id among them (an
# oov id stands for a whole cluster, whose length its id does not tell); more are taken when the
# ids reach past them.
_OOV_CHARS = 16


class _Short(Exception):
    """The ids reach past the clusters of the prefix looked at."""


def part_spans(text: str, base: int, ids: Sequence[int], lookup: Mapping[int, bytes],
               oov_id: int | None) -> list[tuple[int, int, int]]:
    """(start, end, cut) in characters, offset by `base`, for each of `ids` (a prefix of the
    encoding of `text`): the span of the clusters the id's bytes touch, and `cut`, the end of the
    last cluster that the ids up to this one cover whole.

    Only as much of the text is segmented as the ids need: the cluster boundaries of a prefix are
    those of the whole text, all but its last, which the next characters may move."""
    needed = 0
    oov_count = 0
    for token_id in ids:
        if token_id == oov_id:
            oov_count += 1
        else:
            raw = lookup.get(token_id)
            if raw is None:
                raise ModelError(f"the model holds no token {token_id}")
            needed += len(raw)
    length = needed + 1 + _OOV_CHARS * oov_count  # a character is one byte or more
    while True:
        whole = length >= len(text)
        try:
            return _spans(text if whole else text[:length], whole, base, ids, lookup, oov_id)
        except _Short:
            length *= 2


def _spans(text: str, whole: bool, base: int, ids: Sequence[int], lookup: Mapping[int, bytes],
           oov_id: int | None) -> list[tuple[int, int, int]]:
    from ._native import cluster_lengths

    char_ends = list(accumulate(cluster_lengths(text)))
    if text.isascii():
        byte_ends = char_ends
    else:
        starts = [0] + char_ends[:-1]
        byte_ends = list(accumulate(len(text[start:end].encode("utf-8"))
                                    for start, end in zip(starts, char_ends)))
    last = len(char_ends) - 1
    # In a prefix, the last cluster may be longer in the whole text: an id that reaches it needs
    # more of the text.
    usable = last if whole else last - 1
    spans = []
    byte = 0
    first = 0  # the cluster holding `byte`: the first whose end lies beyond it
    for token_id in ids:
        while first <= last and byte_ends[first] <= byte:
            first += 1
        if first > usable:
            if not whole:
                raise _Short
            spans.append((base + len(text), base + len(text), base + len(text)))  # past the end
            continue
        # an oov id: a cluster the model has no id for, whole
        end_byte = byte_ends[first] if token_id == oov_id else byte + len(lookup[token_id])
        end_cluster = first  # the cluster holding the id's last byte
        while end_cluster < last and byte_ends[end_cluster] < end_byte:
            end_cluster += 1
        if end_cluster > usable:
            raise _Short
        start = char_ends[first - 1] if first else 0
        covered = end_cluster if byte_ends[end_cluster] > end_byte else end_cluster + 1
        cut = char_ends[covered - 1] if covered else 0
        if end_byte == byte:  # an empty token
            spans.append((base + start, base + start, base + cut))
        else:
            spans.append((base + start, base + char_ends[end_cluster], base + cut))
        byte = end_byte
    return spans
