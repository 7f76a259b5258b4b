"""Where each id of an encoding stands in the text: spans in characters, found from the tokens'
bytes and the text's grapheme clusters (every encoder cuts the text into the same clusters, and
an id stands for whole clusters, for one cluster when it is the oov id, or, for a byte token,
for part of one)."""

from __future__ import annotations

from bisect import bisect_left, bisect_right
from collections.abc import Mapping, Sequence
from itertools import accumulate

from .errors import ModelError

__all__ = ["part_spans"]


def part_spans(text: str, base: int, ids: Sequence[int], lookup: Mapping[int, bytes],
               oov_id: int | None) -> list[tuple[int, int, int]]:
    """(start, end, cut) in characters, offset by `base`, for each of `ids` (a prefix of the
    encoding of `text`): the span of the clusters the id's bytes touch, and `cut`, the end of the
    last cluster that the ids up to this one cover whole."""
    from ._native import cluster_lengths

    char_ends = list(accumulate(cluster_lengths(text)))
    if text.isascii():
        byte_ends = char_ends
    else:
        starts = [0] + char_ends[:-1]
        byte_ends = list(accumulate(len(text[start:end].encode("utf-8"))
                                    for start, end in zip(starts, char_ends)))
    last = len(char_ends) - 1
    spans = []
    byte = 0
    for token_id in ids:
        first = min(bisect_right(byte_ends, byte), last)
        if token_id == oov_id:  # a cluster the model has no id for, whole
            end_byte = byte_ends[first] if last >= 0 else byte
        else:
            raw = lookup.get(token_id)
            if raw is None:
                raise ModelError(f"the model holds no token {token_id}")
            end_byte = byte + len(raw)
        whole = bisect_right(byte_ends, end_byte)
        cut = char_ends[whole - 1] if whole else 0
        if end_byte == byte or last < 0:
            spans.append((base + cut, base + cut, base + cut))
        else:
            end_cluster = min(bisect_left(byte_ends, end_byte), last)
            start = char_ends[first - 1] if first else 0
            spans.append((base + start, base + char_ends[end_cluster], base + cut))
        byte = end_byte
    return spans
