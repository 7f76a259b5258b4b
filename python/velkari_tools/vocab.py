"""Starting models and vocabulary sizes: the empty model, the byte-fallback model, and a model cut to
its first N ids.

Byte fallback. Ids 1 to 256 hold the single bytes 0x00 to 0xFF and no cluster or merge maps to
them. Training gives every new cluster the next id after them (the number of tokens so far), so a
byte-fallback model trains as any other. The rank-order encoder writes a cluster that has no id of
its own as the byte tokens of its UTF-8 bytes, so decoding gives the text back exactly.

Cutting. In a trained model ids rise in the order they were learned and a merged id is larger
than both of its halves, so the tokens below N form a model of their own: every merge among them
makes a token among them. A cut keeps exactly the ids below N; a cluster whose id is cut becomes
unseen (bytes under byte fallback, the oov id otherwise).
"""

from __future__ import annotations

import os
from collections import Counter
from dataclasses import dataclass

from .files import write_atomically
from .modelfile import ModelFile, pack_model, read_model_file

__all__ = ["BYTE_TOKENS", "CutResult", "cut_model", "empty_model_bytes", "has_byte_fallback",
           "shared_token_bytes", "write_empty_model"]

BYTE_TOKENS = 256  # ids 1..256: the bytes 0x00..0xFF
OOV_KEY = "oov"


def empty_model_bytes(byte_fallback: bool = False) -> bytes:
    """The bytes of a starting model: 24 zero bytes, or the byte-fallback model (id 0 and "oov" as
    training would insert them, then the 256 byte tokens)."""
    if not byte_fallback:
        return bytes(24)
    lookup = {0: b""}
    lookup.update({byte + 1: bytes([byte]) for byte in range(BYTE_TOKENS)})
    return pack_model(lookup, {}, {OOV_KEY: 0})


def write_empty_model(path: str | os.PathLike[str], byte_fallback: bool = False, *,
                      overwrite: bool = False) -> None:
    """Writes a starting model for training: the empty model, or with `byte_fallback` the model
    whose ids 1 to 256 are the bytes 0x00 to 0xFF, so that the rank-order encoding of a model
    trained from it loses no text. An existing file is kept (FileExistsError) unless `overwrite`."""
    write_atomically(path, empty_model_bytes(byte_fallback), overwrite=overwrite)


def has_byte_fallback(model: ModelFile) -> bool:
    """Whether ids 1 to 256 are the byte tokens 0x00 to 0xFF, with no merge and no cluster mapping
    to one of them, except a one-byte cluster to its own byte token (the whole-corpus learner
    gives ASCII such entries so that the module's `encode` knows it)."""
    if any(model.lookup.get(byte + 1) != bytes([byte]) for byte in range(BYTE_TOKENS)):
        return False
    for key, token_id in model.unicode_lookup.items():
        raw = key.encode("utf-8", "surrogateescape")
        own_byte = len(raw) == 1 and token_id == raw[0] + 1
        if 1 <= token_id <= BYTE_TOKENS and not own_byte:
            return False
    return not any(1 <= token_id <= BYTE_TOKENS for token_id in model.merges.values())


@dataclass(frozen=True)
class CutResult:
    tokens: int  # tokens kept
    merges: int
    keys: int
    removed_tokens: int
    byte_fallback: bool


def cut(model: ModelFile, vocab_size: int) -> tuple[ModelFile, CutResult]:
    """The model of the ids below `vocab_size`. A merge is kept when it and both its halves are
    below the cut, so that even a hand-made model whose merged ids do not exceed their halves
    stays closed."""
    if isinstance(vocab_size, bool) or not isinstance(vocab_size, int):
        raise TypeError(f"the vocabulary size must be an int, not {type(vocab_size).__name__}")
    if vocab_size < 1:
        raise ValueError(f"the vocabulary size must be at least 1, not {vocab_size}")
    fallback = has_byte_fallback(model)
    if fallback and vocab_size <= BYTE_TOKENS:
        raise ValueError(f"a byte-fallback model needs its first {BYTE_TOKENS + 1} ids (the oov "
                         f"id and the {BYTE_TOKENS} byte tokens): the vocabulary size must be at "
                         f"least {BYTE_TOKENS + 1}, not {vocab_size}")
    kept = ModelFile(
        lookup={token_id: raw for token_id, raw in model.lookup.items() if token_id < vocab_size},
        merges={pair: merged for pair, merged in model.merges.items()
                if merged < vocab_size and pair[0] < vocab_size and pair[1] < vocab_size},
        unicode_lookup={key: token_id for key, token_id in model.unicode_lookup.items()
                        if token_id < vocab_size})
    return kept, CutResult(tokens=len(kept.lookup), merges=len(kept.merges),
                           keys=len(kept.unicode_lookup),
                           removed_tokens=len(model.lookup) - len(kept.lookup),
                           byte_fallback=fallback)


def cut_model(source: str | os.PathLike[str], target: str | os.PathLike[str], vocab_size: int,
              *, overwrite: bool = False) -> CutResult:
    """Writes into `target` the model file `source` cut to its ids below `vocab_size`. The file
    written is a model that velkari.load_from_file loads. `target` may be `source` itself with
    `overwrite`; it is replaced atomically."""
    kept, result = cut(read_model_file(source), vocab_size)
    write_atomically(target, pack_model(kept.lookup, kept.merges, kept.unicode_lookup),
                     overwrite=overwrite)
    return result


def shared_token_bytes(model: ModelFile) -> tuple[int, int]:
    """(tokens whose bytes another token also has, distinct byte strings among them). Training on
    several chunks relearns some strings under new ids; under byte fallback a one-byte cluster
    shares its byte with a byte token. The empty token 0 is left out."""
    counts = Counter(raw for token_id, raw in model.lookup.items() if raw or token_id)
    shared = [count for count in counts.values() if count > 1]
    return sum(shared), len(shared)
